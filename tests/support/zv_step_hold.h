#ifndef TESTS_SUPPORT_ZV_STEP_HOLD_H
#define TESTS_SUPPORT_ZV_STEP_HOLD_H

// A process started while a RenameHold lives has the step-hold library preloaded: its first
// rename onto a file whose last name is `name` creates `marker` and then blocks for good, so
// a test can kill it exactly between writing a replacement and putting it in place.

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zv_platform/zv_lib/src/zv_rpc/zv_rpc_test_peer.h"

namespace zvtest {

class RenameHold {
public:
    RenameHold(const std::string& name, const std::string& marker) {
        Set("LD_PRELOAD", ZV_STEP_HOLD_LIB);
        Set("ZV_HOLD_RENAME_TO", name);
        Set("ZV_HOLD_MARKER", marker);
        // The sanitizer runtime then is not the first library loaded, which it accepts when told.
        const char* asan = getenv("ASAN_OPTIONS");
        Set("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    }
    ~RenameHold() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had) {
                setenv(it->key.c_str(), it->value.c_str(), 1);
            } else {
                unsetenv(it->key.c_str());
            }
        }
    }
    RenameHold(const RenameHold&) = delete;
    RenameHold& operator=(const RenameHold&) = delete;

    // Waits until a held process has reached the rename.
    static bool Reached(const std::string& marker, int timeout_ms) {
        return rpctest::WaitFor(
            [&] {
                struct stat st;
                return stat(marker.c_str(), &st) == 0;
            },
            timeout_ms);
    }

private:
    struct Saved {
        std::string key;
        bool had;
        std::string value;
    };
    void Set(const std::string& key, const std::string& value) {
        const char* old = getenv(key.c_str());
        saved_.push_back({key, old != nullptr, old != nullptr ? old : ""});
        setenv(key.c_str(), value.c_str(), 1);
    }
    std::vector<Saved> saved_;
};

}  // namespace zvtest

#endif
