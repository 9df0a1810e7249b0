/*
 * Starts the process logger in a temporary folder, reads its files back and generates repeatable
 * test bytes.
 */
#include "support/zv_test_log.h"

#include <random>

#include "zv_common/zv_log.h"
#include "zv_common/zv_util.h"

namespace zvtest {

LogFolder::LogFolder(const std::string& name) : name_(name) {
    ZvLog::GetLogger()->Init(name_, dir_.Path(), &describer_, true, 7, "debug");
}

std::string LogFolder::Text() const {
    // The glob stays outside the quotes so that the shell expands it.
    return RunShell("cat " + ZvUtil::ShellQuote(dir_.Path()) + "/" + name_ + "/*.log").out;
}

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string v(n, '\0');
    for (auto& b : v) {
        b = static_cast<char>(gen());
    }
    return v;
}

}  // namespace zvtest
