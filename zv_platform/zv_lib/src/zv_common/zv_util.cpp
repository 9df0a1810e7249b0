/*
 * Collects helpers for sleeping, raw memory, text, paths, hex and URL coding, and shell quoting.
 * They share no state, and the text helpers that return a string leave the caller's input as it
 * was. Common rules sit in small functions: CutTrailingSeparators treats slash and backslash alike
 * for BaseName, DirName and EraseRightSlash, EraseChars does the erasing, and ToHex and FromHex
 * serve the URL pair. Among the status codes, 4 means a refused argument and 6 that no memory was
 * obtained.
 */
#include "zv_common/zv_util.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- strings, numbers, paths, sleeps, memory, shell quoting ----

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

void CutTrailingSeparators(std::string* text) {
    while (!text->empty() && IsSeparator(text->back())) {
        text->pop_back();
    }
}

}  // namespace

int ZvUtil::ZvSleep(unsigned int seconds) {
    sleep(seconds);
    return 0;
}

int ZvUtil::ZvMilliSleep(unsigned int ms) {
    // The product wraps like the 32-bit value it always was.
    usleep(static_cast<useconds_t>(ms * 1000u));
    return 0;
}

int ZvUtil::ZvMilliSleep64(long ms) {
    if (ms <= 0) {
        return 0;
    }
    // usleep may refuse a million microseconds or more, so whole seconds go to sleep: 2500 ms is 2
    // s and then 500000 microseconds.
    long seconds = ms / 1000;
    if (seconds > 0) {
        ZvSleep(static_cast<unsigned int>(seconds));
    }
    usleep(static_cast<useconds_t>((ms % 1000) * 1000));
    return 0;
}

// The block is zero-filled and belongs to the caller, who releases it with Free. A size of 0
// returns 4 and leaves the caller's pointer untouched, while a negative size sets it to null and
// returns 6.
int ZvUtil::Malloc(int size, char** out) {
    if (size == 0 || out == nullptr) {
        return 4;
    }
    if (size < 0) {
        *out = nullptr;
        return 6;
    }
    *out = static_cast<char*>(calloc(static_cast<size_t>(size), 1));
    if (*out == nullptr) {
        return 6;
    }
    return 0;
}

void ZvUtil::Free(void* p) { free(p); }

int ZvUtil::Strncpy(char* dst, const char* src, unsigned int n) {
    if (dst == nullptr || src == nullptr) {
        return 0;
    }
    // strncpy ends dst with a zero byte only if src is shorter than n; it then fills the rest of
    // the n bytes with zeros.
    strncpy(dst, src, n);
    return 0;
}

int ZvUtil::Memcpy(void* dst, const void* src, unsigned int n) {
    if (n > 0 && dst != nullptr && src != nullptr) {
        memcpy(dst, src, n);
    }
    return 0;
}

// Checks eight bytes at a time, then the remainder: 19 bytes are two words and bytes 16 to 18.
// Copying into w avoids reading an unaligned address as a 64-bit value. An empty range counts as
// zero.
bool ZvUtil::IsZero(const unsigned char* buf, int len) {
    if (len <= 0) {
        return true;
    }
    size_t words = static_cast<size_t>(len) / 8;
    for (size_t i = 0; i < words; ++i) {
        uint64_t w;
        memcpy(&w, buf + i * 8, sizeof(w));
        if (w != 0) {
            return false;
        }
    }
    for (size_t i = words * 8; i < static_cast<size_t>(len); ++i) {
        if (buf[i] != 0) {
            return false;
        }
    }
    return true;
}

// True means equal, unlike memcmp, where equality is 0. An empty range is equal.
bool ZvUtil::MemCmp(const unsigned char* a, const unsigned char* b, int len) {
    if (len <= 0) {
        return true;
    }
    size_t words = static_cast<size_t>(len) / 8;
    for (size_t i = 0; i < words; ++i) {
        uint64_t wa;
        uint64_t wb;
        memcpy(&wa, a + i * 8, sizeof(wa));
        memcpy(&wb, b + i * 8, sizeof(wb));
        if (wa != wb) {
            return false;
        }
    }
    for (size_t i = words * 8; i < static_cast<size_t>(len); ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

int ZvUtil::Snprintf(char* buf, int size, const char* format, ...) {
    if (buf == nullptr || size <= 0 || format == nullptr) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, static_cast<size_t>(size), format, args);
    va_end(args);
    // Text cut to fit size still counts as success; only a formatting error gives -1.
    return n < 0 ? -1 : 0;
}

std::string ZvUtil::FormatString(const char* format, ...) {
    if (format == nullptr) {
        return std::string();
    }
    // Longer results are cut to 1023 characters.
    char buf[1024] = {0};
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    if (n < 0) {
        return std::string();
    }
    return std::string(buf);
}

std::string ZvUtil::GetCapacityFromBytes(long bytes) {
    static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
    double x = static_cast<double>(bytes);
    size_t unit = 0;
    // Stops at EB, the last unit. 1536 gives "1.50 KB"; negative values are below 1024 and stay in
    // bytes.
    while (x >= 1024.0 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
        x /= 1024.0;
        ++unit;
    }
    char buf[64];
    snprintf(buf, sizeof(buf), "%.2f %s", x, kUnits[unit]);
    return std::string(buf);
}

std::string ZvUtil::ValueToAddress(const void* p) {
    if (p == nullptr) {
        return "0";
    }
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return std::string(buf);
}

// Adds to pieces without clearing it. An empty piece becomes a single space, but nothing is added
// after a closing pattern: "a,,b," split at "," gives "a", " " and "b".
bool ZvUtil::SplitStringByPattern(std::string text, std::string pattern, std::vector<std::string>& pieces) {
    if (text.empty() || pattern.empty()) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(pattern, start);
        if (pos == std::string::npos) {
            break;
        }
        if (pos == start) {
            pieces.emplace_back(" ");
        } else {
            pieces.push_back(text.substr(start, pos - start));
        }
        start = pos + pattern.size();
    }
    if (start < text.size()) {
        pieces.push_back(text.substr(start));
    }
    return true;
}

// Unlike the narrow version, this one drops empty pieces: "a,,b" gives only "a" and "b".
bool ZvUtil::SplitStringByPattern(std::wstring text, std::wstring pattern, std::vector<std::wstring>& pieces) {
    if (text.empty() || pattern.empty()) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(pattern, start);
        if (pos == std::wstring::npos) {
            break;
        }
        if (pos > start) {
            pieces.push_back(text.substr(start, pos - start));
        }
        start = pos + pattern.size();
    }
    if (start < text.size()) {
        pieces.push_back(text.substr(start));
    }
    return true;
}

int ZvUtil::GetPatternNum(const std::string& text, const std::string& pattern, int* count) {
    if (count == nullptr) {
        return 4;
    }
    *count = 0;
    if (text.empty() || pattern.empty()) {
        return 4;
    }
    size_t pos = text.find(pattern);
    while (pos != std::string::npos) {
        ++*count;
        // Moving on by one character counts overlapping matches too, so "aa" occurs three times in
        // "aaaa".
        pos = text.find(pattern, pos + 1);
    }
    return 0;
}

std::string ZvUtil::BaseName(const std::string& path) {
    if (path.empty()) {
        return std::string();
    }
    // The added slash guarantees a separator before the last component, so "abc" needs no special
    // case. "a/b/" becomes "/a/b" and yields "b"; a path of separators only is cut to nothing and
    // yields "/".
    std::string work = "/" + path;
    CutTrailingSeparators(&work);
    size_t last = work.find_last_of("/\\");
    std::string tail = last == std::string::npos ? work : work.substr(last + 1);
    if (tail.empty()) {
        return "/";
    }
    return tail;
}

// Trailing separators are cut before and after the last component is removed: "a/b//" becomes
// "a/b", then "a/", then "a". For "/usr" nothing remains, so the path's own first separator is
// returned; "abc" gives ".".
std::string ZvUtil::DirName(const std::string& path) {
    if (path.empty()) {
        return std::string();
    }
    std::string work = path;
    CutTrailingSeparators(&work);
    size_t last = work.find_last_of("/\\");
    if (last == std::string::npos) {
        // No separator before the last component, or separators only.
        if (IsSeparator(path[0])) {
            return std::string(1, path[0]);
        }
        return ".";
    }
    work.erase(last + 1);
    CutTrailingSeparators(&work);
    if (work.empty()) {
        return std::string(1, path[0]);
    }
    return work;
}

// A path made only of separators, such as "/", comes back empty.
std::string ZvUtil::EraseRightSlash(std::string path) {
    CutTrailingSeparators(&path);
    return path;
}

// Only forward slashes are merged, at the start as well: "//a///b" becomes "/a/b".
std::string ZvUtil::EraseRepeatSlash(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') {
            continue;
        }
        out += c;
    }
    return out;
}

std::string ZvUtil::BackslashToSlash(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c == '\\') {
            c = '/';
        }
    }
    return out;
}

std::string ZvUtil::SlashToBackslash(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c == '/') {
            c = '\\';
        }
    }
    return out;
}

namespace {

std::string EraseChars(const std::string& text, const char* chars) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // strchr also finds the terminator of chars, so without the second test zero bytes inside
        // the text would be erased.
        if (strchr(chars, c) == nullptr || c == '\0') {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string ZvUtil::EraseLineBreak(const std::string& text) { return EraseChars(text, "\n\r"); }

std::string ZvUtil::EraseSpace(const std::string& text) { return EraseChars(text, " "); }

std::string ZvUtil::EraseLineBreakAndSpace(const std::string& text) { return EraseChars(text, " \n\r"); }

std::string ZvUtil::EraseBrackets(const std::string& text) { return EraseChars(text, "[]"); }

// Only spaces are cut; tabs and line breaks at the ends stay.
std::string ZvUtil::Trim(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return std::string();
    }
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string ZvUtil::ToUpper(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

std::string ZvUtil::ToLower(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Searches the source text only, so inserted text is never replaced again, even when to contains
// from. Matches do not overlap: replacing "aa" with "b" in "aaa" gives "ba".
std::string ZvUtil::ReplaceStringAllDistinct(const std::string& text, const std::string& from,
                                             const std::string& to) {
    if (from.empty()) {
        return text;
    }
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(from, start);
        if (pos == std::string::npos) {
            break;
        }
        out.append(text, start, pos - start);
        out += to;
        start = pos + from.size();
    }
    out.append(text, start, std::string::npos);
    return out;
}

int ZvUtil::HandleTimepointTime(const std::string& text, std::string* out) {
    if (out != nullptr) {
        *out = EraseChars(text, " :-");
    }
    return 0;
}

// Expects 0 to 15 and gives capital letters: 10 + 55 is 65, the code of 'A'.
unsigned char ZvUtil::ToHex(unsigned char v) {
    return static_cast<unsigned char>(v > 9 ? v + 55 : v + 48);
}

unsigned char ZvUtil::FromHex(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned char>(c - '0');
    }
    if (c >= 'A' && c <= 'Z') {
        return static_cast<unsigned char>(c - 'A' + 10);
    }
    if (c >= 'a' && c <= 'z') {
        return static_cast<unsigned char>(c - 'a' + 10);
    }
    return 0;
}

std::string ZvUtil::UrlEncode(const std::string& text) {
    std::string out;
    // Reading bytes as unsigned keeps the shift below correct for values above 127. A slash, 0x2F,
    // splits into 2 and 15 and becomes "%2F".
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += static_cast<char>(ToHex(static_cast<unsigned char>(c >> 4)));
            out += static_cast<char>(ToHex(static_cast<unsigned char>(c & 0x0F)));
        }
    }
    return out;
}

std::string ZvUtil::UrlDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // An escape cut off at the end empties the whole result: in "a%2" the sign is at 1,
            // and 1 + 2 reaches the length 3. The complete "%41" gives 4 * 16 + 1 = 65, 'A'.
            if (i + 2 >= text.size()) {
                return std::string();
            }
            unsigned int high = FromHex(static_cast<unsigned char>(text[i + 1]));
            unsigned int low = FromHex(static_cast<unsigned char>(text[i + 2]));
            out += static_cast<char>((high * 16 + low) % 256);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string ZvUtil::ShellQuote(const std::string& value) {
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'') {
            // A single quote cannot stand inside a single-quoted shell word, so the word is
            // closed, an escaped quote added and the word reopened: it's becomes 'it'\''s'. An
            // empty value gives '', which the shell still passes as an argument.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    return quoted;
}

// ---- end strings ----
