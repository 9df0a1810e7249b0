#ifndef ZV_COMMON_ZV_UTIL_H
#define ZV_COMMON_ZV_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// General static functions used everywhere; no state, no instances.
class ZvUtil {
public:
    // ---- strings, numbers, paths, sleeps, memory, shell quoting ----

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
