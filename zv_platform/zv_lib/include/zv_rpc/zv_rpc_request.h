#ifndef ZV_RPC_ZV_RPC_REQUEST_H
#define ZV_RPC_ZV_RPC_REQUEST_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zv_rpc/zv_rpc_record.h"

// Declared requests: each private request of a service is described once (its body's fields
// by name and width, the bounds they must keep, the opcode and layout of its answer), and one
// decoder checks every body against that description before a handler sees it. Handlers read
// decoded, bounded values by field name and never touch the raw bytes.

enum class ZvRpcBodyKind {
    kNone,    // the request has no body; whatever arrives is ignored
    kUnread,  // a body may come but the handler does not read it
    kText,    // a text: the bytes up to the first NUL, never beyond the body's length
    kRecord,  // fixed fields, optionally followed by count items of fixed fields
};

enum class ZvRpcFieldType {
    kText,  // up to the field's first NUL, or the whole field when it holds none
    kU32,
    kI32,
    kU64,  // refused above INT64_MAX, so every number reads as int64_t
    kI64,
    kSkip,  // on the wire but not read
};


struct ZvRpcField {
    const char* name;
    ZvRpcFieldType type;
    // Bytes on the wire; numbers take their own size. A text of width 0 is the last field of a
    // record's fixed part and takes the rest of the body.
    int width;
};

struct ZvRpcBodyDecl {
    ZvRpcBodyKind kind = ZvRpcBodyKind::kUnread;
    std::vector<ZvRpcField> fields;       // a record's fixed part, in wire order
    const char* count_field = nullptr;    // the fixed field that counts the items, if any
    std::vector<ZvRpcField> item_fields;  // one item; items follow the fixed part back to back

    static ZvRpcBodyDecl None();
    static ZvRpcBodyDecl Unread();
    static ZvRpcBodyDecl Text();
    static ZvRpcBodyDecl Record(std::vector<ZvRpcField> fields);
    static ZvRpcBodyDecl RecordList(std::vector<ZvRpcField> fields, const char* count_field,
                                    std::vector<ZvRpcField> item_fields);

    int FixedSize() const;
    int ItemSize() const;
};

// One request of a service's table.
struct ZvRpcRequestDecl {
    int opcode;
    const char* name;  // the handler's name, for log lines
    ZvRpcBodyDecl body;
    int reply_opcode;
    ZvRpcReplyLayout reply;
    int failure_opcode;  // opcode of failure acknowledgements; 0 means reply_opcode

    int FailureOpcode() const { return failure_opcode != 0 ? failure_opcode : reply_opcode; }
};

// Decoded fields of one record or item.
class ZvRpcRecord {
public:
    // A declared field's value; empty text or 0 for a name the declaration lacks.
    const std::string& Text(const std::string& name) const;
    int64_t Number(const std::string& name) const;

    void SetText(const std::string& name, std::string value) { texts_[name] = std::move(value); }
    void SetNumber(const std::string& name, int64_t value) { numbers_[name] = value; }

private:
    std::map<std::string, std::string> texts_;
    std::map<std::string, int64_t> numbers_;
};

// A request body checked against its declaration. The raw body stays the caller's and is
// valid only while the handler runs.
class ZvRpcRequest {
public:
    // 0, or 4 when the body does not fit the declaration (too short for the fixed part, a count
    // larger than the body holds, a number out of range). Nothing is allocated before the
    // sizes are checked against the bytes that arrived.
    int Decode(const ZvRpcRequestDecl& decl, const char* body, int length);

    const ZvRpcRequestDecl& Decl() const { return *decl_; }
    const char* Body() const { return body_; }
    int Length() const { return length_; }
    // The body of a text request.
    const std::string& Text() const { return text_; }
    // Fields of a record's fixed part.
    const std::string& Text(const std::string& name) const { return fields_.Text(name); }
    int64_t Number(const std::string& name) const { return fields_.Number(name); }
    // Items of a record list.
    size_t ItemCount() const { return items_.size(); }
    const ZvRpcRecord& Item(size_t i) const { return items_[i]; }

private:
    const ZvRpcRequestDecl* decl_ = nullptr;
    const char* body_ = nullptr;
    int length_ = 0;
    std::string text_;
    ZvRpcRecord fields_;
    std::vector<ZvRpcRecord> items_;
};

#endif
