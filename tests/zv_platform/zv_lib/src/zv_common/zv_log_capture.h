/*
 * Lets tests check what the process logger has written. The first Get() points the logger at a
 * temp folder; a test then takes Mark() before an action and calls LinesSince() after it. Both
 * read the log file afresh, so nothing is cached between calls.
 */
#ifndef TESTS_ZV_COMMON_ZV_LOG_CAPTURE_H
#define TESTS_ZV_COMMON_ZV_LOG_CAPTURE_H

#include <dirent.h>

#include <string>
#include <vector>

#include "support/zv_test_support.h"
#include "zv_common/vm_server_error.h"
#include "zv_common/zv_log.h"

namespace zvtest {

// Sends the process logger to a temp folder once, and reads back the lines written since a mark.
class LogCapture {
public:
    static LogCapture& Get() {
        static LogCapture capture;
        return capture;
    }
    // Byte offset of the end of the log right now.
    size_t Mark() const { return ReadFile(Path()).size(); }
    std::vector<std::string> LinesSince(size_t mark) const {
        std::string text = ReadFile(Path());
        std::vector<std::string> lines;
        // A mark beyond the end is clamped and yields no lines.
        size_t pos = mark < text.size() ? mark : text.size();
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) {
                end = text.size();
            }
            lines.push_back(text.substr(pos, end - pos));
            // Skips the newline, so "a\nb\n" gives "a" and "b" with no empty last line.
            pos = end + 1;
        }
        return lines;
    }

private:
    LogCapture() {
        ZvLog::GetLogger()->Init("zvtest", dir_.Path(), &describer_, true, 7, "debug");
    }
    // Looks the name up on each call; if several .log files exist, the last one listed wins, and
    // with none the result is empty.
    std::string Path() const {
        std::string folder = dir_.Path() + "/zvtest";
        DIR* d = opendir(folder.c_str());
        std::string found;
        if (d != nullptr) {
            while (struct dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
                    found = folder + "/" + name;
                }
            }
            closedir(d);
        }
        return found;
    }

    TempDir dir_;
    VmServerError describer_;
};

}  // namespace zvtest

#endif
