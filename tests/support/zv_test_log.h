#ifndef TESTS_SUPPORT_ZV_TEST_LOG_H
#define TESTS_SUPPORT_ZV_TEST_LOG_H

#include <cstddef>
#include <string>

#include "support/zv_test_support.h"
#include "zv_common/zv_error.h"

namespace zvtest {

// The process logger, started once per test program under name in a folder of its own, so a
// test can read back what the code under test logged.
class LogFolder {
public:
    explicit LogFolder(const std::string& name);
    LogFolder(const LogFolder&) = delete;
    LogFolder& operator=(const LogFolder&) = delete;

    // Everything logged so far.
    std::string Text() const;

private:
    TempDir dir_;
    ZvError describer_;
    std::string name_;
};

// n bytes of the fixed pseudo-random sequence of seed.
std::string RandomBytes(size_t n, unsigned seed);

}  // namespace zvtest

#endif
