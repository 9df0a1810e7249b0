/*
 * Decodes a request body according to a declaration of its fields. The ZvRpcBodyDecl factories
 * describe the shape: no body, unread, a single text, a record, or a record followed by a counted
 * list of items. Decode checks the sizes first, then DecodeFields walks the bytes and stores each
 * value by name in a ZvRpcRecord, from which Text and Number read it back. A body that does not
 * fit its declaration gives 4.
 */
#include "zv_rpc/zv_rpc_request.h"

#include <cstring>
#include <limits>

#include "zv_rpc/zv_base_rpc_server.h"

namespace {

const int kBadBody = 4;

int FieldSize(const ZvRpcField& f) {
    switch (f.type) {
        case ZvRpcFieldType::kU32:
        case ZvRpcFieldType::kI32:
            return 4;
        case ZvRpcFieldType::kU64:
        case ZvRpcFieldType::kI64:
            return 8;
        case ZvRpcFieldType::kText:
        case ZvRpcFieldType::kSkip:
            break;
    }
    // Text and skipped fields take their declared width. An open-ended text has width 0 and so
    // adds nothing to the required size.
    return f.width;
}

int SumSizes(const std::vector<ZvRpcField>& fields) {
    int total = 0;
    for (const ZvRpcField& f : fields) {
        total += FieldSize(f);
    }
    return total;
}

// Decodes fields laid out back to back from p up to end; the caller checked that the sized
// fields fit. A text of width 0 takes the rest of the body.
bool DecodeFields(const std::vector<ZvRpcField>& fields, const char* p, const char* end, ZvRpcRecord* out) {
    for (const ZvRpcField& f : fields) {
        switch (f.type) {
            case ZvRpcFieldType::kText: {
                // With 100 bytes left in the body, a text of width 0 may take all 100. It stops at
                // the first NUL, and strnlen keeps to the width when there is none.
                size_t width = f.width > 0 ? static_cast<size_t>(f.width) : static_cast<size_t>(end - p);
                out->SetText(f.name, std::string(p, strnlen(p, width)));
                break;
            }
            case ZvRpcFieldType::kU32:
                out->SetNumber(f.name, static_cast<int64_t>(zv_wire::GetU32(p)));
                break;
            case ZvRpcFieldType::kI32:
                out->SetNumber(f.name, static_cast<int32_t>(zv_wire::GetU32(p)));
                break;
            case ZvRpcFieldType::kU64: {
                uint64_t v = zv_wire::GetU64(p);
                // Numbers are held as int64_t, so an unsigned value above 2^63 - 1 would turn
                // negative; the body is refused instead.
                if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                    return false;
                }
                out->SetNumber(f.name, static_cast<int64_t>(v));
                break;
            }
            case ZvRpcFieldType::kI64:
                out->SetNumber(f.name, static_cast<int64_t>(zv_wire::GetU64(p)));
                break;
            case ZvRpcFieldType::kSkip:
                break;
        }
        // An open-ended text does not move p, so it belongs last in the list.
        p += FieldSize(f);
    }
    return true;
}

// Lives for the whole program, so Text can return a reference even for a name that was not
// decoded.
const std::string& EmptyText() {
    static const std::string empty;
    return empty;
}

}  // namespace

ZvRpcBodyDecl ZvRpcBodyDecl::None() {
    ZvRpcBodyDecl d;
    d.kind = ZvRpcBodyKind::kNone;
    return d;
}

ZvRpcBodyDecl ZvRpcBodyDecl::Unread() { return ZvRpcBodyDecl(); }

ZvRpcBodyDecl ZvRpcBodyDecl::Text() {
    ZvRpcBodyDecl d;
    d.kind = ZvRpcBodyKind::kText;
    return d;
}

ZvRpcBodyDecl ZvRpcBodyDecl::Record(std::vector<ZvRpcField> fields) {
    ZvRpcBodyDecl d;
    d.kind = ZvRpcBodyKind::kRecord;
    d.fields = std::move(fields);
    return d;
}

// The named count field must be one of the number fields in the fixed part: Decode looks it up
// there, and a name not found counts as 0 items.
ZvRpcBodyDecl ZvRpcBodyDecl::RecordList(std::vector<ZvRpcField> fields, const char* count_field,
                                        std::vector<ZvRpcField> item_fields) {
    ZvRpcBodyDecl d = Record(std::move(fields));
    d.count_field = count_field;
    d.item_fields = std::move(item_fields);
    return d;
}

int ZvRpcBodyDecl::FixedSize() const { return SumSizes(fields); }

int ZvRpcBodyDecl::ItemSize() const { return SumSizes(item_fields); }

const std::string& ZvRpcRecord::Text(const std::string& name) const {
    auto it = texts_.find(name);
    return it != texts_.end() ? it->second : EmptyText();
}

// A name that was never set reads as 0, the same as a decoded zero.
int64_t ZvRpcRecord::Number(const std::string& name) const {
    auto it = numbers_.find(name);
    return it != numbers_.end() ? it->second : 0;
}

// Keeps pointers to the declaration and the body without copying them, so both must outlive their
// use through this request. Earlier results are cleared first, which lets one object decode
// several bodies in turn.
int ZvRpcRequest::Decode(const ZvRpcRequestDecl& decl, const char* body, int length) {
    decl_ = &decl;
    body_ = length > 0 ? body : nullptr;
    length_ = body_ != nullptr ? length : 0;
    text_.clear();
    fields_ = ZvRpcRecord();
    items_.clear();
    switch (decl.body.kind) {
        case ZvRpcBodyKind::kNone:
        case ZvRpcBodyKind::kUnread:
            return 0;
        case ZvRpcBodyKind::kText:
            if (body_ != nullptr) {
                text_.assign(body_, strnlen(body_, static_cast<size_t>(length_)));
            }
            return 0;
        case ZvRpcBodyKind::kRecord:
            break;
    }
    const int fixed = decl.body.FixedSize();
    // Extra bytes are allowed, since an open-ended text or the items may follow.
    if (body_ == nullptr || length_ < fixed) {
        return kBadBody;
    }
    if (!DecodeFields(decl.body.fields, body_, body_ + length_, &fields_)) {
        return kBadBody;
    }
    if (decl.body.count_field == nullptr) {
        return 0;
    }
    const int64_t count = fields_.Number(decl.body.count_field);
    const int item_size = decl.body.ItemSize();
    // With a fixed part of 8, items of 12 and a body of 44 bytes, room is 36 and the count may be
    // at most 3. Items of size 0 would fit in unlimited number, so their count is held to the
    // number of bytes left.
    const int64_t room = length_ - fixed;
    // The count is checked against the bytes that arrived before anything is sized by it.
    if (count < 0 || (item_size > 0 && count > room / item_size) || (item_size == 0 && count > room)) {
        return kBadBody;
    }
    items_.resize(static_cast<size_t>(count));
    const char* p = body_ + fixed;
    for (ZvRpcRecord& item : items_) {
        if (!DecodeFields(decl.body.item_fields, p, p + item_size, &item)) {
            // Items decoded before the bad one are dropped too, so no partial list remains.
            items_.clear();
            return kBadBody;
        }
        p += item_size;
    }
    return 0;
}
