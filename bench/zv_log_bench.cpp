// The logger under a steady error storm: 8 threads offering 20,000 lines a second in all, with
// the writer as it is ("after") next to one that also reads the log folder for old files after
// every line while holding the write lock ("before", the cost this writer no longer pays).
//
// Build (any build type; a release build gives the figures worth quoting):
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF
//   cmake --build build/release -j6 --target zv_log_bench
//   build/release/bench/zv_log_bench [seconds] [lines per second] [threads] [files in the folder]
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zv_common/vm_server_error.h"
#include "zv_common/zv_log.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    double rate = 0;     // lines handled per second
    double mean_us = 0;  // time of one call
    double p99_us = 0;
    double late_p99_us = 0;  // how far behind its schedule a line was handed over
};

std::mutex g_old_writer;

Result Run(bool per_line_scan, int seconds, int rate, int threads) {
    std::vector<std::vector<double>> call_us(threads);
    std::vector<std::vector<double>> late_us(threads);
    std::atomic<long> lines{0};
    Clock::time_point start = Clock::now() + std::chrono::milliseconds(50);
    Clock::time_point end = start + std::chrono::seconds(seconds);
    std::chrono::nanoseconds gap(1000000000LL * threads / rate);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            Clock::time_point next = start + gap * t / threads;
            std::string message = "open disk error, thread " + std::to_string(t) + ", a line of usual length";
            while (next < end) {
                std::this_thread::sleep_until(next);
                Clock::time_point begin = Clock::now();
                if (per_line_scan) {
                    std::lock_guard<std::mutex> hold(g_old_writer);
                    ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, message, 86, "src/bench", __LINE__, "Run");
                    ZvLog::GetLogger()->ArchiveLog();
                } else {
                    ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_ERROR, message, 86, "src/bench", __LINE__, "Run");
                }
                Clock::time_point done = Clock::now();
                call_us[t].push_back(std::chrono::duration<double, std::micro>(done - begin).count());
                late_us[t].push_back(std::chrono::duration<double, std::micro>(done - next).count());
                lines.fetch_add(1, std::memory_order_relaxed);
                next += gap;
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> calls;
    std::vector<double> late;
    for (int t = 0; t < threads; ++t) {
        calls.insert(calls.end(), call_us[t].begin(), call_us[t].end());
        late.insert(late.end(), late_us[t].begin(), late_us[t].end());
    }
    Result r;
    if (calls.empty()) {
        return r;
    }
    std::sort(calls.begin(), calls.end());
    std::sort(late.begin(), late.end());
    double sum = 0;
    for (double v : calls) {
        sum += v;
    }
    r.rate = static_cast<double>(lines.load()) / wall;
    r.mean_us = sum / static_cast<double>(calls.size());
    r.p99_us = calls[calls.size() * 99 / 100];
    r.late_p99_us = late[late.size() * 99 / 100];
    return r;
}

void Print(const char* name, const Result& r) {
    std::printf("%-7s %9.0f lines/s   call mean %8.1f us   call p99 %8.1f us   behind schedule p99 %10.1f us\n",
                name, r.rate, r.mean_us, r.p99_us, r.late_p99_us);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    int rate = argc > 2 ? std::atoi(argv[2]) : 20000;
    int threads = argc > 3 ? std::atoi(argv[3]) : 8;
    int files = argc > 4 ? std::atoi(argv[4]) : 60;
    if (seconds <= 0 || rate <= 0 || threads <= 0 || files < 0) {
        std::fprintf(stderr, "usage: %s [seconds] [lines per second] [threads] [files in the folder]\n", argv[0]);
        return 2;
    }
    char root[] = "/tmp/zv_log_bench.XXXXXX";
    if (mkdtemp(root) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = std::string(root) + "/bench/";
    mkdir(dir.c_str(), 0755);
    // A folder as a daemon keeps it: one file a day, all younger than the days kept.
    time_t now = time(nullptr);
    for (int back = 1; back <= files; ++back) {
        time_t day = now - static_cast<time_t>(back) * 86400;
        struct tm tm_day;
        localtime_r(&day, &tm_day);
        char name[64];
        strftime(name, sizeof(name), "bench-%Y-%m-%d.log", &tm_day);
        FILE* f = std::fopen((dir + name).c_str(), "w");
        if (f != nullptr) {
            std::fclose(f);
        }
    }
    VmServerError describer;
    if (!ZvLog::GetLogger()->Init("bench", root, &describer, true, files + 30, "debug")) {
        std::fprintf(stderr, "logger init failed in %s\n", root);
        return 1;
    }
    std::printf("%d threads offering %d lines/s for %d s each, %d files in the log folder\n", threads, rate,
                seconds, files + 1);
    Result before = Run(true, seconds, rate, threads);
    Print("before", before);
    Result after = Run(false, seconds, rate, threads);
    Print("after", after);
    if (after.mean_us > 0 && after.late_p99_us > 0) {
        std::printf("ratio before/after: call mean %.1fx, behind schedule p99 %.1fx, handled %.2fx\n",
                    before.mean_us / after.mean_us, before.late_p99_us / after.late_p99_us,
                    after.rate / (before.rate > 0 ? before.rate : 1));
    }
    ZvLog::GetLogger()->Destroy();
    std::string cleanup = std::string("rm -rf '") + root + "'";
    if (std::system(cleanup.c_str()) != 0) {
        std::fprintf(stderr, "could not remove %s\n", root);
    }
    return 0;
}
