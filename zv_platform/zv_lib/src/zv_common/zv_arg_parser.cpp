#include "zv_common/zv_arg_parser.h"

#include <getopt.h>

#include <cstring>
#include <mutex>

namespace {

// getopt_long keeps its scan state in globals.
std::mutex g_getopt_mutex;

bool IsShortCode(int code) {
    // 1 is how non-options come back; ':', '?' and '-' mean something to getopt itself.
    return code > 1 && code < 256 && code != ':' && code != '?' && code != '-';
}

bool IsKnown(const ZvArgOption* options, int code) {
    for (const ZvArgOption* o = options; o != nullptr && o->code != 0; ++o) {
        if (o->code == code) {
            return true;
        }
    }
    return false;
}

}  // namespace

ZvArgParser::ZvArgParser(int argc, char* const* argv, const ZvArgOption* options, bool in_order) {
    Parse(argc, argv, options, in_order);
}

int ZvArgParser::Code(int i) const {
    if (i < 0 || i >= Arguments()) {
        return 0;
    }
    return records_[static_cast<size_t>(i)].code;
}

const std::string& ZvArgParser::Argument(int i) const {
    if (i < 0 || i >= Arguments()) {
        return empty_;
    }
    return records_[static_cast<size_t>(i)].argument;
}

std::string ZvArgParser::OptionName(const ZvArgOption* options, int code) {
    for (const ZvArgOption* o = options; o != nullptr && o->code != 0; ++o) {
        if (o->code == code && o->long_name != nullptr) {
            return std::string("--") + o->long_name;
        }
    }
    if (IsShortCode(code)) {
        return std::string("-") + static_cast<char>(code);
    }
    return std::string();
}

void ZvArgParser::Parse(int argc, char* const* argv, const ZvArgOption* options, bool in_order) {
    if (argv == nullptr || argc < 1) {
        return;
    }
    // Our own copy of the word list: the scan must not reorder the caller's argv.
    std::vector<char*> words;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
        words.push_back(argv[i]);
    }
    int count = static_cast<int>(words.size());
    words.push_back(nullptr);
    if (count < 1) {
        return;
    }

    // "-" returns non-options in place (no dependence on POSIXLY_CORRECT), ":" keeps getopt quiet
    // and tells a missing argument apart from an unknown option.
    std::string shorts = "-:";
    std::vector<struct option> longs;
    for (const ZvArgOption* o = options; o != nullptr && o->code != 0; ++o) {
        bool has_arg = o->kind == ZV_ARG_REQUIRED;
        if (IsShortCode(o->code)) {
            shorts += static_cast<char>(o->code);
            if (has_arg) {
                shorts += ':';
            }
        }
        if (o->long_name != nullptr && o->long_name[0] != '\0') {
            struct option lo;
            lo.name = o->long_name;
            lo.has_arg = has_arg ? required_argument : no_argument;
            lo.flag = nullptr;
            lo.val = o->code;
            longs.push_back(lo);
        }
    }
    struct option end_of_table = {nullptr, 0, nullptr, 0};
    longs.push_back(end_of_table);

    std::vector<Record> opts;
    std::vector<Record> non_opts;
    std::lock_guard<std::mutex> guard(g_getopt_mutex);
    optind = 0;  // full re-initialisation of getopt's state
    for (;;) {
        int c = getopt_long(count, words.data(), shorts.c_str(), longs.data(), nullptr);
        if (c == -1) {
            break;
        }
        // The word just consumed, when getopt moved past it.
        const char* word = (optind >= 1 && optind - 1 < count) ? words[static_cast<size_t>(optind - 1)] : "";
        if (c == 1) {
            Record r = {0, optarg != nullptr ? optarg : ""};
            (in_order ? opts : non_opts).push_back(r);
        } else if (c == ':') {
            std::string name = (strncmp(word, "--", 2) == 0) ? OptionName(options, optopt)
                                                             : std::string("-") + static_cast<char>(optopt);
            error_ = "option '" + name + "' requires an argument";
            break;
        } else if (c == '?') {
            if (optopt == 0) {
                std::string text(word);
                error_ = "unrecognized option '" + text + "'";
            } else if (IsKnown(options, optopt)) {
                // A known option written in its long form with "=value" though it takes none.
                error_ = "option '" + OptionName(options, optopt) + "' doesn't allow an argument";
            } else {
                error_ = std::string("invalid option -- '") + static_cast<char>(optopt) + "'";
            }
            break;
        } else {
            Record r = {c, optarg != nullptr ? optarg : ""};
            opts.push_back(r);
        }
    }
    if (error_.empty()) {
        // Words after "--" are non-options whatever they look like.
        for (int i = optind; i > 0 && i < count; ++i) {
            Record r = {0, words[static_cast<size_t>(i)]};
            (in_order ? opts : non_opts).push_back(r);
        }
    }
    optind = 0;
    if (!error_.empty()) {
        return;
    }
    records_ = opts;
    records_.insert(records_.end(), non_opts.begin(), non_opts.end());
}
