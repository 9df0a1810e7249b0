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
