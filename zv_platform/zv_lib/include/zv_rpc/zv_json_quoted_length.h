#ifndef ZV_RPC_ZV_JSON_QUOTED_LENGTH_H
#define ZV_RPC_ZV_JSON_QUOTED_LENGTH_H

// The length of a text as the JSON writer writes it (quotes, escapes, \u forms of bytes past
// ASCII), counted piece by piece while the text is read, so an answer that holds the text can
// be checked against its bound before the text is kept. An escape can take up to three bytes
// after its first one: a step not yet whole waits for the next piece or for Finish.

#include <cstddef>
#include <cstdint>

class ZvJsonQuotedLength {
public:
    void Add(const char* data, size_t length);
    // The text is whole: a waiting step ends at its end.
    void Finish();
    // Never more than the length of the whole text, and exactly it after Finish.
    uint64_t Length() const { return written_ + waiting_ + 2; }

private:
    // One step of the writer over a lead byte and the bytes after it (have of them present).
    void Step(const unsigned char* bytes, size_t have);

    uint64_t written_ = 0;
    unsigned char wait_[4] = {0, 0, 0, 0};
    size_t waiting_ = 0;
};

#endif
