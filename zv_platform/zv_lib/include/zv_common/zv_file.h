#ifndef ZV_COMMON_ZV_FILE_H
#define ZV_COMMON_ZV_FILE_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Static file and directory functions. A descriptor is valid only when greater than 0.
class ZvFile {
public:
    // ---- open modes, opening, creating, closing, basic writes ----

    // ---- end basic ----

    // ---- read loops, positioned transfers, whole files, status, sizes ----

    // ---- end transfers ----

    // ---- directory trees, file-system sizes, file locks ----

    // ---- end directories ----
};

#endif
