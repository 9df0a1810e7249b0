#include "zv_rpc/zv_json_quoted_length.h"

namespace {

// How many bytes a step over a lead byte takes when they are all there.
size_t StepBytes(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead < 0xE0) {
        return 2;
    }
    if (lead < 0xF0) {
        return 3;
    }
    if (lead < 0xF8) {
        return 4;
    }
    return 1;
}

// An ASCII byte: itself, a two-byte escape, or \u00XX for the other control bytes.
uint64_t AsciiLength(unsigned char c) {
    switch (c) {
        case '"':
        case '\\':
        case '\b':
        case '\f':
        case '\n':
        case '\r':
        case '\t':
            return 2;
        default:
            return c < 0x20 ? 6 : 1;
    }
}

}  // namespace

void ZvJsonQuotedLength::Step(const unsigned char* bytes, size_t have) {
    const size_t need = StepBytes(bytes[0]);
    if (need == 1) {
        written_ += bytes[0] < 0x80 ? AsciiLength(bytes[0]) : 6;
        return;
    }
    if (have < need) {
        // Cut short by the text's end: a replacement character for the lead alone.
        written_ += 6;
        return;
    }
    // Two and three bytes give one \u form (or the replacement character's); four give a
    // surrogate pair when they code a point past the basic plane.
    if (need == 4 && ((bytes[0] & 0x07) != 0 || (bytes[1] & 0x30) != 0)) {
        written_ += 12;
        return;
    }
    written_ += 6;
}

void ZvJsonQuotedLength::Add(const char* data, size_t length) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    size_t at = 0;
    if (waiting_ > 0) {
        const size_t need = StepBytes(wait_[0]);
        while (waiting_ < need && at < length) {
            wait_[waiting_++] = p[at++];
        }
        if (waiting_ < need) {
            return;
        }
        Step(wait_, waiting_);
        waiting_ = 0;
    }
    while (at < length) {
        const size_t need = StepBytes(p[at]);
        if (length - at < need) {
            while (at < length) {
                wait_[waiting_++] = p[at++];
            }
            return;
        }
        Step(p + at, need);
        at += need;
    }
}

void ZvJsonQuotedLength::Finish() {
    // The lead of a step cut short stands alone; the bytes after it are steps of their own.
    size_t from = 0;
    while (from < waiting_) {
        const size_t need = StepBytes(wait_[from]);
        const size_t have = waiting_ - from;
        Step(wait_ + from, have);
        from += have < need ? 1 : need;
    }
    waiting_ = 0;
}
