#ifndef ZV_COMMON_ZV_UTIL_H
#define ZV_COMMON_ZV_UTIL_H

#include <cstddef>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

// General static functions used everywhere; no state, no instances.
class ZvUtil {
public:
    // ---- strings, numbers, paths, sleeps, memory, shell quoting ----

    // Sleeps; each returns 0.
    static int ZvSleep(unsigned int seconds);
    static int ZvMilliSleep(unsigned int ms);
    static int ZvMilliSleep64(long ms);

    // A zero-filled block of size bytes: 4 for size 0 or a null out, 6 when none is had.
    static int Malloc(int size, char** out);
    static void Free(void* p);
    static int Strncpy(char* dst, const char* src, unsigned int n);
    static int Memcpy(void* dst, const void* src, unsigned int n);
    // Eight bytes at a time; a length of 0 or less is true.
    static bool IsZero(const unsigned char* buf, int len);
    // Equality only, no ordering; a length of 0 or less is true.
    static bool MemCmp(const unsigned char* a, const unsigned char* b, int len);

    // -1 when formatting fails, else 0 (also when the text was cut to fit).
    static int Snprintf(char* buf, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // At most 1023 characters; "" when formatting fails.
    static std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // "%.2f B" .. "%.2f EB" in powers of 1024.
    static std::string GetCapacityFromBytes(long bytes);
    // "0x" and lower-case hex digits; "0" for null.
    static std::string ValueToAddress(const void* p);

    // Plain decimal text of any number (enumerations print as their integer).
    template <typename T>
    static std::string NumToStr(T value) {
        std::ostringstream out;
        out << value;
        return out.str();
    }

    // One number read from the start of text (after white space); the rest is ignored. No number
    // gives 0; out of range gives the type's largest (or smallest) value.
    template <typename T>
    static T StrToNum(const std::string& text) {
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        T value{};
        in >> value;
        return value;
    }

    // Appends the pieces between occurrences of pattern; an empty piece becomes " ", an empty
    // rest is dropped. False (nothing appended) for an empty text or pattern.
    static bool SplitStringByPattern(std::string text, std::string pattern, std::vector<std::string>& pieces);
    // The same over wide strings, except that empty pieces are skipped.
    static bool SplitStringByPattern(std::wstring text, std::wstring pattern, std::vector<std::wstring>& pieces);
    // Overlapping occurrences count. 4 for an empty text or pattern or a null count.
    static int GetPatternNum(const std::string& text, const std::string& pattern, int* count);

    // Both '/' and '\\' separate components.
    static std::string BaseName(const std::string& path);
    static std::string DirName(const std::string& path);
    static std::string EraseRightSlash(std::string path);
    static std::string EraseRepeatSlash(const std::string& path);
    static std::string BackslashToSlash(const std::string& text);
    static std::string SlashToBackslash(const std::string& text);

    static std::string EraseLineBreak(const std::string& text);
    static std::string EraseSpace(const std::string& text);
    static std::string EraseLineBreakAndSpace(const std::string& text);
    static std::string EraseBrackets(const std::string& text);
    static std::string Trim(const std::string& text);
    static std::string ToUpper(const std::string& text);
    static std::string ToLower(const std::string& text);

    // Inserted text is never searched again; an empty from leaves text as it is.
    static std::string ReplaceStringAllDistinct(const std::string& text, const std::string& from,
                                                const std::string& to);
    // Removes every blank, ':' and '-'; always 0.
    static int HandleTimepointTime(const std::string& text, std::string* out);

    static unsigned char ToHex(unsigned char v);
    static unsigned char FromHex(unsigned char c);
    static std::string UrlEncode(const std::string& text);
    // "" when a '%' has fewer than two characters after it.
    static std::string UrlDecode(const std::string& text);

    // The one quoting form for values spliced into a /bin/sh command line: the value in single
    // quotes, each ' inside written as '\''. The shell reads the result back as exactly the value.
    static std::string ShellQuote(const std::string& value);

    // ---- end strings ----

    // ---- shell execution and host facts ----

    // ---- end shell ----

    // ---- identifiers and digests ----

    // ---- end identifiers ----

    // ---- addresses, JSON getters, text encodings ----

    // ---- end addresses ----

    // ---- bitmap conversion and the zero-cluster digest ----

    // ---- end bitmap conversion ----

    // ---- INI-style files ----

    // ---- end INI ----

    // ---- mounts, exports, downloads, certificate fingerprints, web data ----

    // ---- end mounts ----
};

#endif
