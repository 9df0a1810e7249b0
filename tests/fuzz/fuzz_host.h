// A private host for fuzz targets whose code runs host tools or uses the system's fixed folders,
// entered at start-up before any thread: a mount namespace of the fuzzer's own and a network
// namespace with only loopback, so no peer outside the process is reached. In it the host's
// file system is read-only; /run and /mnt are empty memory file systems; /tmp, /var/tmp, /etc,
// /var/lib and the tool folders are overlays whose changes stay in memory; /dev holds only
// null, zero, random and urandom; and each named tool is a stand-in. Nothing the fuzzed code
// does reaches a file or device of the host, and nothing is left behind.
// Every stand-in prints the file Scratch()/answer and exits with the number in answer.rc (0 when
// there is none): the input decides what the host says. A failed step aborts: a fuzzer must
// never run on the real host.
#ifndef TESTS_FUZZ_FUZZ_HOST_H
#define TESTS_FUZZ_FUZZ_HOST_H

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace fuzzhost {

inline void Fail(const std::string& what) {
    fprintf(stderr, "fuzz host: %s: %s\n", what.c_str(), strerror(errno));
    abort();
}

inline void WriteOrFail(const std::string& path, const std::string& data, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        Fail("cannot write " + path);
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            Fail("cannot write " + path);
        }
        done += static_cast<size_t>(n);
    }
    fchmod(fd, mode);
    close(fd);
}

// The fuzzer's own folder, in memory.
inline std::string Scratch() { return "/mnt/zvfuzz"; }

inline void MakeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        Fail("cannot make " + path);
    }
}

inline void Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
                  const std::string& options) {
    if (mount(source, target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) != 0) {
        Fail("cannot mount " + target);
    }
}

inline void Overlay(const std::string& target) {
    std::string name = target;
    for (char& c : name) {
        c = c == '/' ? '_' : c;
    }
    const std::string base = "/mnt/layers/" + name;
    MakeDir(base);
    MakeDir(base + "/upper");
    MakeDir(base + "/work");
    Mount("overlay", target, "overlay", 0, "lowerdir=" + target + ",upperdir=" + base + "/upper,workdir=" + base + "/work");
}

// Puts the stand-in at tool_path (inside an overlaid folder). It answers with answer.NAME when
// that exists (NAME: the name it was run by), else with answer.
inline void StandIn(const std::string& tool_path) {
    const std::string dir = Scratch();
    const std::string script = "#!/bin/sh\nf='" + dir + "/answer.'\"${0##*/}\"\n[ -f \"$f\" ] || f='" + dir +
                               "/answer'\ncat \"$f\" 2>/dev/null\nrc=0\nread rc < \"$f.rc\" 2>/dev/null\nexit $rc\n";
    unlink(tool_path.c_str());  // a link (lvs -> lvm) is replaced, not written through
    WriteOrFail(tool_path, script, 0755);
}

// tools: absolute paths inside the overlaid folders.
inline void Enter(const std::vector<std::string>& tools) {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        Fail("cannot enter private namespaces (needs root and a single thread)");
    }
    Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, "");
    // /dev first: its nodes are kept aside on the memory file system of /mnt.
    Mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755,size=2g");
    MakeDir("/mnt/layers");
    MakeDir("/mnt/dev");
    Mount("/dev", "/mnt/dev", nullptr, MS_BIND | MS_REC, "");
    Mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755,size=1m");
    for (const char* node : {"null", "zero", "random", "urandom"}) {
        const std::string path = std::string("/dev/") + node;
        WriteOrFail(path, "");
        Mount(("/mnt/dev/" + std::string(node)).c_str(), path, nullptr, MS_BIND, "");
    }
    // ZV_FUZZ_KEEP names one folder (a long run's corpus and crash files) that stays the host's
    // and writable; it is kept aside here and put back over the overlays below.
    const char* keep = getenv("ZV_FUZZ_KEEP");
    if (keep != nullptr && keep[0] == '/') {
        MakeDir("/mnt/keep");
        Mount(keep, "/mnt/keep", nullptr, MS_BIND, "");
    }
    Mount("none", "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, "");
    Mount("none", "/sys", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, "");
    Mount("tmpfs", "/run", "tmpfs", 0, "mode=1777");
    // /tmp and /var/tmp are overlays, not empty: the fuzzer's own corpus and build folders may
    // lie under them (a checkout in /tmp) and are read after this.
    for (const char* folder : {"/tmp", "/var/tmp", "/etc", "/var/lib", "/usr/bin", "/usr/sbin", "/usr/local/bin"}) {
        Overlay(folder);
    }
    if (keep != nullptr && keep[0] == '/') {
        Mount("/mnt/keep", keep, nullptr, MS_BIND, "");
    }
    MakeDir("/etc/backup_system");
    MakeDir(Scratch());
    for (const std::string& tool : tools) {
        StandIn(tool);
    }
    WriteOrFail(Scratch() + "/answer", "");
    if (system("ip link set lo up >/dev/null 2>&1") != 0) {
        fprintf(stderr, "fuzz host: loopback stays down\n");
    }
}

// Reads and drops what the served side sends until the peer closes; a signal (a stand-in's exit,
// libFuzzer's own timer) must not end it, or the next long answer blocks its sender for good.
inline void Drain(int fd) {
    char sink[1 << 16];
    for (;;) {
        const ssize_t n = recv(fd, sink, sizeof(sink), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
    }
}

// A wait of more than a millisecond cut to one: a target that stands in for a host's tools
// defines nanosleep through this, so drivers and handlers never wait seconds for a real host.
inline int ShortSleep(const struct timespec* request, struct timespec* remaining) {
    static const struct timespec kShort = {0, 1000000};
    if (request != nullptr && (request->tv_sec > 0 || request->tv_nsec > kShort.tv_nsec)) {
        request = &kShort;
    }
    return clock_nanosleep(CLOCK_MONOTONIC, 0, request, remaining);
}

// What every stand-in says next, and its exit code.
inline void Answer(const std::string& text, int rc = 0) {
    WriteOrFail(Scratch() + "/answer", text);
    WriteOrFail(Scratch() + "/answer.rc", std::to_string(rc) + "\n");
}

// What the stand-in run as name says next (before the common answer), and its exit code.
inline void AnswerOf(const std::string& name, const std::string& text, int rc = 0) {
    WriteOrFail(Scratch() + "/answer." + name, text);
    WriteOrFail(Scratch() + "/answer." + name + ".rc", std::to_string(rc) + "\n");
}

// The input's texts, split at each two-byte mark \xff\xfe (which no text the targets build holds).
inline std::vector<std::string> Cut(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t at = text.find("\xff\xfe"); at != std::string::npos; at = text.find("\xff\xfe", start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + 2;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace fuzzhost

#endif
