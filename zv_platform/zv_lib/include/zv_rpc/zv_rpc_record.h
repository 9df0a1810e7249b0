#ifndef ZV_RPC_ZV_RPC_RECORD_H
#define ZV_RPC_ZV_RPC_RECORD_H

// Requests declared once. A service describes each request in one table row: its body's
// fields by name (a codec per field, offsets and widths fixed at compile time, so a misspelt
// field does not compile), the body's bounds (a fixed part, optionally entries counted by one
// of its fields, and the largest body the request takes), the checks that come before the
// handler and in which order, and the opcodes and layout of its answers. One validator runs
// the checks for every row; a handler sees the body only through its record's names, already
// bounded. A failure found below a handler travels up as one ZvRpcError and is logged once,
// where the request is answered (zv_record_rpc_server.h). JSON bodies are declared as
// messages in zv_rpc_json.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zv_common/zv_log.h"
#include "zv_rpc/zv_base_rpc_server.h"

// ---- field codecs ----

template <typename T>
struct ZvWireCodec;
template <>
struct ZvWireCodec<uint32_t> {
    static const size_t kSize = 4;
    static uint32_t Get(const char* p) { return zv_wire::GetU32(p); }
    static void Put(char* p, uint32_t v) { zv_wire::PutU32(p, v); }
};
template <>
struct ZvWireCodec<int32_t> {
    static const size_t kSize = 4;
    static int32_t Get(const char* p) { return static_cast<int32_t>(zv_wire::GetU32(p)); }
    static void Put(char* p, int32_t v) { zv_wire::PutU32(p, static_cast<uint32_t>(v)); }
};
template <>
struct ZvWireCodec<uint64_t> {
    static const size_t kSize = 8;
    static uint64_t Get(const char* p) { return zv_wire::GetU64(p); }
    static void Put(char* p, uint64_t v) { zv_wire::PutU64(p, v); }
};
template <>
struct ZvWireCodec<int64_t> {
    static const size_t kSize = 8;
    static int64_t Get(const char* p) { return static_cast<int64_t>(zv_wire::GetU64(p)); }
    static void Put(char* p, int64_t v) { zv_wire::PutU64(p, static_cast<uint64_t>(v)); }
};

// A little-endian number at a fixed offset of a record.
template <typename T, size_t Offset>
struct ZvField {
    typedef T Type;
    static const size_t kOffset = Offset;
    static const size_t kEnd = Offset + ZvWireCodec<T>::kSize;
    static T Get(const char* record) { return ZvWireCodec<T>::Get(record + Offset); }
    static void Put(char* record, T value) { ZvWireCodec<T>::Put(record + Offset, value); }
};

// A fixed-width text: up to its first NUL, never past its width.
template <size_t Offset, size_t Width>
struct ZvTextField {
    static const size_t kOffset = Offset;
    static const size_t kEnd = Offset + Width;
    static std::string Get(const char* record) {
        return std::string(record + Offset, strnlen(record + Offset, Width));
    }
};

// ---- body bounds ----

// What a body must hold: `fixed` bytes, then, when entry_size is not 0, as many entries of
// entry_size bytes from list_offset as the u32 at count_offset says. `max` is the most the
// request takes: the request loop holds no more of a body, and reads past the rest.
struct ZvRpcBodyShape {
    size_t fixed;
    size_t count_offset;
    size_t list_offset;
    size_t entry_size;
    uint64_t max;
};

// Exactly a record of Record::kFixed bytes: a shorter body is refused, a longer one is cut.
template <typename Record>
constexpr ZvRpcBodyShape ZvRpcFixedBody() {
    return ZvRpcBodyShape{Record::kFixed, 0, 0, 0, Record::kFixed};
}
// Record::kFixed bytes, then what the handler reads behind them (data, a text).
template <typename Record>
constexpr ZvRpcBodyShape ZvRpcRecordAndTail() {
    return ZvRpcBodyShape{Record::kFixed, 0, 0, 0, ZV_RPC_MAX_BODY_LEN};
}
// Record::kFixed bytes, then Record::Count entries of Record::kEntrySize bytes at kFixed.
template <typename Record>
constexpr ZvRpcBodyShape ZvRpcCountedBody() {
    static_assert(Record::Count::kEnd <= Record::kFixed, "the count lies in the fixed part");
    return ZvRpcBodyShape{Record::kFixed, Record::Count::kOffset, Record::kFixed, Record::kEntrySize,
                          ZV_RPC_MAX_BODY_LEN};
}
// Record::kFixed bytes, then a list at kFixed whose count the handler checks itself (its own
// logged count check); the validator tests only the fixed part.
template <typename Record>
constexpr ZvRpcBodyShape ZvRpcListHeadBody() {
    return ZvRpcBodyShape{Record::kFixed, Record::Count::kOffset, Record::kFixed, 0, ZV_RPC_MAX_BODY_LEN};
}
// A text up to its first NUL or the body's end, or no body at all.
constexpr ZvRpcBodyShape ZvRpcTextBody() { return ZvRpcBodyShape{0, 0, 0, 0, ZV_RPC_MAX_BODY_LEN}; }
// No body is read.
constexpr ZvRpcBodyShape ZvRpcNoBody() { return ZvRpcBodyShape{0, 0, 0, 0, 0}; }

// A body whose bounds were checked against its shape: the fixed part is there, and so are
// Count() entries when the shape has a list.
class ZvRpcBody {
public:
    ZvRpcBody() : data_(nullptr), length_(0), count_(0), shape_(ZvRpcNoBody()) {}
    ZvRpcBody(const char* data, size_t length, const ZvRpcBodyShape& shape)
        : data_(data), length_(length), count_(0), shape_(shape) {}

    // True when the body holds the fixed part and the counted entries (never overflowing).
    bool Holds() {
        if (shape_.fixed == 0) {
            return true;
        }
        if (data_ == nullptr || length_ < shape_.fixed) {
            return false;
        }
        if (shape_.entry_size == 0) {
            return true;
        }
        count_ = zv_wire::GetU32(data_ + shape_.count_offset);
        return count_ <= (length_ - shape_.list_offset) / shape_.entry_size;
    }

    template <typename Field>
    typename Field::Type Get() const {
        static_assert(Field::kEnd > 0, "a field of the record");
        return Field::Get(data_);
    }
    template <typename Field>
    std::string Text() const {
        return Field::Get(data_);
    }
    // The bytes from offset to the end of the body, up to the first NUL.
    std::string TrailingText(size_t offset) const {
        if (data_ == nullptr || offset >= length_) {
            return std::string();
        }
        return std::string(data_ + offset, strnlen(data_ + offset, length_ - offset));
    }
    uint64_t Count() const { return count_; }
    // Entry i of the list (i below Count(), or below what the handler checked), as a u64.
    uint64_t U64Entry(uint64_t i) const { return zv_wire::GetU64(data_ + shape_.list_offset + 8 * i); }
    const char* List() const { return data_ + shape_.list_offset; }
    // Entry i of a counted list (i below Count()), to be read through its record's fields.
    const char* Entry(uint64_t i) const { return data_ + shape_.list_offset + shape_.entry_size * i; }
    const char* Data() const { return data_; }
    size_t Length() const { return length_; }

private:
    const char* data_;
    size_t length_;
    uint64_t count_;
    ZvRpcBodyShape shape_;
};

// ---- checks before a handler ----

// The checks a row may ask for, run in the row's order until one fails.
enum ZvRpcCheck : uint8_t {
    ZV_RPC_CHECK_END = 0,
    ZV_RPC_CHECK_INIT,          // server not initialised: 2 returned, nothing sent
    ZV_RPC_CHECK_INIT_ANSWERED, // server not initialised: 4 acknowledged
    ZV_RPC_CHECK_OPEN,          // no resource open: the service's closed code acknowledged
    ZV_RPC_CHECK_BODY,          // body out of its shape: 4 acknowledged
    ZV_RPC_CHECK_BODY_SILENT,   // body out of its shape: 4 returned, nothing sent
    ZV_RPC_CHECK_BODY_WARNED,   // body out of its shape: a warning logged, 4 acknowledged
};

// The outcome of a row's checks: go on, or what to answer.
struct ZvRpcVerdict {
    bool go_on = true;
    bool answer = false;  // acknowledge `code` under the row's error opcode
    bool warn = false;    // after a warning that the body does not fit
    int code = 0;         // else returned as it is
};

// Runs the checks of `checks` (ended by ZV_RPC_CHECK_END) over the state and the body.
inline ZvRpcVerdict ZvRpcRunChecks(const ZvRpcCheck* checks, size_t max_checks, bool initialized,
                                   bool open, int closed_code, ZvRpcBody* body) {
    ZvRpcVerdict v;
    for (size_t i = 0; i < max_checks && checks[i] != ZV_RPC_CHECK_END; ++i) {
        switch (checks[i]) {
            case ZV_RPC_CHECK_INIT:
                if (!initialized) {
                    v.go_on = false;
                    v.code = 2;
                }
                break;
            case ZV_RPC_CHECK_INIT_ANSWERED:
                if (!initialized) {
                    v.go_on = false;
                    v.answer = true;
                    v.code = 4;
                }
                break;
            case ZV_RPC_CHECK_OPEN:
                if (!open) {
                    v.go_on = false;
                    v.answer = true;
                    v.code = closed_code;
                }
                break;
            case ZV_RPC_CHECK_BODY:
            case ZV_RPC_CHECK_BODY_SILENT:
            case ZV_RPC_CHECK_BODY_WARNED:
                if (!body->Holds()) {
                    v.go_on = false;
                    v.answer = checks[i] != ZV_RPC_CHECK_BODY_SILENT;
                    v.warn = checks[i] == ZV_RPC_CHECK_BODY_WARNED;
                    v.code = 4;
                }
                break;
            default:
                break;
        }
        if (!v.go_on) {
            return v;
        }
    }
    return v;
}

// ---- answers ----

// How a data answer is laid out behind the 24-byte answer header (type 2).
enum class ZvRpcReplyLayout {
    kAck,        // header only; the result carries the outcome
    kText,       // the text, then one NUL
    kNameList,   // u32 count, count slots of 1024 bytes, then one NUL
    kSharePair,  // two slots of 1024 bytes: server, then path
};

// What a data answer carries; the row's layout says which member is sent.
struct ZvRpcReplyData {
    std::string text;                // kText
    std::vector<std::string> names;  // kNameList; kSharePair: exactly server and path
};

const int ZV_RPC_REPLY_SLOT_LEN = 1024;

// One request of a service's table. Server is the derived server class; its handler takes
// the checked body.
template <typename Server>
struct ZvRpcRecordRequest {
    static const size_t kMaxChecks = 4;
    int opcode;
    const char* name;  // the function name of its log lines
    int (Server::*handler)(const ZvRpcBody& body);
    ZvRpcBodyShape body;
    ZvRpcCheck checks[kMaxChecks];
    int error_opcode;      // failures are acknowledged under it
    int reply_opcode = 0;  // successes, when it differs from error_opcode
    ZvRpcReplyLayout reply = ZvRpcReplyLayout::kAck;  // the layout of the request's data answer

    constexpr int ReplyOpcode() const { return reply_opcode != 0 ? reply_opcode : error_opcode; }
};

// A service's rows, for walking the whole table.
template <typename Row>
struct ZvRpcRows {
    const Row* first;
    size_t count;
    const Row* begin() const { return first; }
    const Row* end() const { return first + count; }
};

// A table's rows by request code, for codes 1..N-1; null where a code has none.
template <typename Row, size_t N>
struct ZvRpcIndex {
    std::array<const Row*, N> rows;
    const Row* Find(int opcode) const {
        return opcode > 0 && static_cast<size_t>(opcode) < N ? rows[static_cast<size_t>(opcode)] : nullptr;
    }
};

// Built at compile time; a row whose code is outside 1..N-1 is left out.
template <size_t N, typename Row, size_t M>
constexpr ZvRpcIndex<Row, N> ZvRpcIndexByCode(const Row (&table)[M]) {
    ZvRpcIndex<Row, N> index = {};
    for (const Row& row : table) {
        if (row.opcode > 0 && static_cast<size_t>(row.opcode) < N) {
            index.rows[static_cast<size_t>(row.opcode)] = &row;
        }
    }
    return index;
}

// ---- errors carried up ----

// A failure found below a handler: its code and its message with the values spliced in, to
// be logged once where the request is answered (with the request's name).
struct ZvRpcError {
    int code = 0;
    int line = 0;
    std::string message;
    const char* source = nullptr;  // the log source of its line; null: the service's

    template <typename... Args>
    static ZvRpcError Make(int code, int line, const std::string& format, const Args&... args) {
        ZvRpcError e;
        e.code = code;
        e.line = line;
        e.message = ZvLog::CreateLogStr(format, args...);
        return e;
    }
    // Logs the failure once, at ERROR, under the request's name: the finished message as it is.
    void Log(const char* source, const char* request_name) const {
        zv_log::Line(ZV_LOG_ERROR, code, source, line, request_name, ZvLogPiece(message));
    }
};

#endif
