#ifndef ZV_COMMON_ZV_ARG_PARSER_H
#define ZV_COMMON_ZV_ARG_PARSER_H

#include <string>
#include <vector>

enum ZvArgKind { ZV_ARG_NONE = 0, ZV_ARG_REQUIRED = 1 };

// One entry of an option table; a table ends with an entry whose code is 0.
// A code from 1 to 255 is also the short option's character; the long name may be null.
struct ZvArgOption {
    int code;
    const char* long_name;
    ZvArgKind kind;
};

// The command line split into records: one per option (its code and its argument, empty when it
// takes none) and one per non-option argument (code 0, the word as argument). With in_order false
// the non-option arguments come after every option. On a command-line error Error() tells what
// went wrong and no records are kept. The caller's argv is neither reordered nor changed.
class ZvArgParser {
public:
    ZvArgParser(int argc, char* const* argv, const ZvArgOption* options, bool in_order = false);

    const std::string& Error() const { return error_; }
    int Arguments() const { return static_cast<int>(records_.size()); }
    // Code of record i, 0 for a non-option argument; 0 too when i is out of range.
    int Code(int i) const;
    // Argument text of record i; empty when i is out of range.
    const std::string& Argument(int i) const;

private:
    struct Record {
        int code;
        std::string argument;
    };

    void Parse(int argc, char* const* argv, const ZvArgOption* options, bool in_order);
    static std::string OptionName(const ZvArgOption* options, int code);

    std::string error_;
    std::vector<Record> records_;
    std::string empty_;
};

#endif
