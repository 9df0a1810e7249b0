// The host service's steps on a compute node (a node's Nova and Ceph configuration and keyrings,
// a VM's XML), whose node, paths and names come from the request and from what the node says,
// up to the ssh and scp argument vectors. On a private host (fuzz_host.h) with only loopback,
// the library's own SSH connection fails at once, and each step falls back to /usr/bin/ssh and
// /usr/bin/scp: stand-ins that record their argument vector, print what the input says and copy
// the input's next file. After each request every recorded vector is checked: the fixed options,
// one target after "--", a target that is no option, a remote command whose shell syntax is the
// service's own (values only as quoted words), a copy that reads and writes only this service's
// temporary folder, and the node password on no command line.
// Input: byte 0 bit 0 the request (36 Nova back end, 41 VM XML), bit 1 Cinder and Nova in
// containers, bit 2 a root password for the nodes, bit 3 ssh failing, bit 4 scp failing; then
// the JSON body; then, cut at the bytes FF FE, what ssh prints and the files scp copies, in
// order (the last again for later copies).
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "fuzz_velmora_host.h"
#include "zv_ssh/zv_ssh.h"

namespace {

const char kPassword[] = "node-secret-7f3a";
const char kTmpDir[] = "/var/lib/velmora/tmp/";

fuzzvel::Served* g_served = nullptr;
VelmoraConfig g_settings[4];

std::string Calls() { return fuzzhost::Scratch() + "/calls"; }

// ssh and scp write their argument vector to a file of their own (NUL after each argument);
// scp copies copy.N (N counts its runs) to its last argument; sshpass runs what follows -e.
void MakeStandIns() {
    const std::string dir = fuzzhost::Scratch();
    const std::string record = "printf '%s\\0' \"$0\" \"$@\" > '" + Calls() + "'/$$\n";
    fuzzhost::WriteOrFail("/usr/bin/ssh", "#!/bin/sh\n" + record + "cat '" + dir + "/answer.ssh'\nread rc < '" + dir +
                                              "/answer.ssh.rc'\nexit $rc\n",
                          0755);
    fuzzhost::WriteOrFail("/usr/bin/scp",
                          "#!/bin/sh\n" + record + "n=0\nread n < '" + dir + "/copies'\necho $((n + 1)) > '" + dir +
                              "/copies'\nf='" + dir + "/copy.'$n\n[ -f \"$f\" ] || f='" + dir +
                              "/copy.last'\nfor last; do :; done\ncat \"$f\" > \"$last\"\nread rc < '" + dir +
                              "/answer.scp.rc'\nexit $rc\n",
                          0755);
    fuzzhost::WriteOrFail("/usr/bin/sshpass", "#!/bin/sh\n[ \"$1\" = -e ] || exit 3\nshift\nexec \"$@\"\n", 0755);
}

bool StartsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

[[noreturn]] void Wrong(const std::string& what, const std::vector<std::string>& argv) {
    fprintf(stderr, "bad command line: %s:", what.c_str());
    for (const std::string& a : argv) {
        fprintf(stderr, " [%s]", a.c_str());
    }
    fprintf(stderr, "\n");
    abort();
}

// A file of this service's temporary folder, named by it alone.
bool OwnTmpFile(const std::string& path) {
    if (!StartsWith(path, kTmpDir)) {
        return false;
    }
    std::string name = path.substr(sizeof(kTmpDir) - 1);
    while (!name.empty() && name[0] == '/') {
        name.erase(0, 1);
    }
    return !name.empty() && name[0] != '-' && name[0] != '.' && name.find('/') == std::string::npos;
}

// A command line as the node's shell reads it: its words (quotes removed) and, in order, every
// character the shell acts on outside quotes (operators, redirections, expansions, globs,
// comments). Values built in with ShellQuote add words, never such characters.
struct Parsed {
    std::vector<std::string> words;
    std::string acted;
};

Parsed Parse(const std::string& cmd) {
    Parsed p;
    std::string word;
    bool in_word = false;
    auto end_word = [&] {
        if (in_word) {
            p.words.push_back(word);
        }
        word.clear();
        in_word = false;
    };
    for (size_t i = 0; i < cmd.size(); ++i) {
        const char c = cmd[i];
        if (c == '\'') {
            const size_t close = cmd.find('\'', i + 1);
            if (close == std::string::npos) {
                p.acted += "'";
                break;
            }
            word += cmd.substr(i + 1, close - i - 1);
            in_word = true;
            i = close;
        } else if (c == '\\' && i + 1 < cmd.size()) {
            word += cmd[++i];
            in_word = true;
        } else if (c == '"' || c == '\\' || c == '$' || c == '`' || c == '*' || c == '?' || c == '[' ||
                   (c == '#' && !in_word) || (c == '~' && !in_word)) {
            p.acted += c;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            end_word();
        } else if (strchr(";&|<>()\n", c) != nullptr) {
            end_word();
            p.acted += c;
        } else {
            word += c;
            in_word = true;
        }
    }
    end_word();
    return p;
}

// The remote command, and the script a container runs, are one of the service's own forms.
void CheckRemoteCommand(const std::string& cmd, const std::vector<std::string>& argv) {
    const Parsed p = Parse(cmd);
    if (p.acted != "" && p.acted != ";&&" && p.acted != ";>&&") {
        Wrong("shell syntax from a value (" + p.acted + ")", argv);
    }
    for (size_t i = 0; i + 1 < p.words.size(); ++i) {
        if (p.words[i] == "-c" && Parse(p.words[i + 1]).acted != "") {
            Wrong("shell syntax in the container's script", argv);
        }
    }
    for (size_t i = 0; i + 1 < p.words.size(); ++i) {
        if ((p.words[i] == "cat" || p.words[i] == "mkdir" || p.words[i] == "rm") && p.words[i + 1] != "--" &&
            p.words[i + 1] != "-p" && p.words[i + 1] != "-rf") {
            Wrong("a path read as an option", argv);
        }
    }
}

// Whether the input itself holds the password: then a path or name may lawfully carry it.
bool g_input_holds_password = false;

void Check(const std::vector<std::string>& argv) {
    for (const std::string& a : argv) {
        if (g_input_holds_password) {
            break;
        }
        if (a.find(kPassword) != std::string::npos) {
            Wrong("password on the command line", argv);
        }
    }
    const bool scp = argv[0] == "/usr/bin/scp";
    if (!scp && argv[0] != "/usr/bin/ssh") {
        Wrong("program", argv);
    }
    size_t dashes = 0;
    while (dashes < argv.size() && argv[dashes] != "--") {
        ++dashes;
    }
    const std::vector<std::string> options(argv.begin() + 1, argv.begin() + static_cast<long>(dashes));
    for (size_t i = 0; i < options.size(); i += 2) {
        const std::string& o = options[i];
        if (i + 1 >= options.size() || (o != "-o" && o != "-p" && o != "-P" && o != "-i")) {
            Wrong("option", argv);
        }
        const std::string& v = options[i + 1];
        if (o == "-o" && v != "StrictHostKeyChecking=yes" && !StartsWith(v, "UserKnownHostsFile=/") &&
            v != "GlobalKnownHostsFile=/dev/null" && !StartsWith(v, "ConnectTimeout=") && v != "BatchMode=yes") {
            Wrong("option value", argv);
        }
        if ((o == "-p" || o == "-P") && v != "22") {
            Wrong("port", argv);
        }
    }
    if (argv.size() != dashes + 3) {
        Wrong("arguments after --", argv);
    }
    const std::string& target = argv[dashes + 1];
    if (!StartsWith(target, "root@") || target.size() == 5 || target[5] == '-') {
        Wrong("target", argv);
    }
    if (!scp) {
        CheckRemoteCommand(argv[dashes + 2], argv);
    }
    if (scp) {
        const size_t colon = target.find(scp && target[5] == '[' ? "]:" : ":", 5);
        if (colon == std::string::npos ||
            !OwnTmpFile(target.substr(colon + (target[5] == '[' ? 2 : 1))) || !OwnTmpFile(argv[dashes + 2])) {
            Wrong("copied file", argv);
        }
    }
}

// Reads, checks and removes every recorded vector.
void CheckCalls() {
    DIR* dir = opendir(Calls().c_str());
    if (dir == nullptr) {
        fuzzhost::Fail("cannot read the calls");
    }
    std::vector<std::string> files;
    for (struct dirent* e; (e = readdir(dir)) != nullptr;) {
        if (e->d_name[0] != '.') {
            files.push_back(Calls() + "/" + e->d_name);
        }
    }
    closedir(dir);
    for (const std::string& file : files) {
        FILE* f = fopen(file.c_str(), "rb");
        std::string bytes;
        char chunk[4096];
        for (size_t n; f != nullptr && (n = fread(chunk, 1, sizeof(chunk), f)) > 0;) {
            bytes.append(chunk, n);
        }
        if (f != nullptr) {
            fclose(f);
        }
        unlink(file.c_str());
        std::vector<std::string> argv;
        for (size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
            argv.push_back(bytes.substr(start, end - start));
        }
        if (argv.empty()) {
            fuzzhost::Fail("empty call record " + file);
        }
        Check(argv);
    }
}

}  // namespace

// Steps wait for a node; the stand-ins answer at once.
extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
    return fuzzhost::ShortSleep(request, remaining);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::Enter({"/usr/bin/timeout", "/usr/bin/docker", "/usr/bin/virsh", "/usr/bin/ssh", "/usr/bin/scp",
                     "/usr/bin/sshpass"});
    MakeStandIns();
    fuzzhost::Answer("");
    fuzzhost::MakeDir(Calls());
    for (const char* folder : {"/etc/nova", "/etc/ceph", "/var/lib/velmora"}) {
        fuzzhost::MakeDir(folder);
    }
    // The node is vouched for by a file of the fuzzer's own, never the host's.
    const std::string known = fuzzhost::Scratch() + "/known_hosts";
    fuzzhost::WriteOrFail(known, "");
    ZvSsh::SetKnownHostsFile(known);
    for (int i = 0; i < 4; ++i) {
        g_settings[i] = fuzzvel::Settings((i & 1) != 0, (i & 2) != 0 ? kPassword : "");
    }
    g_served = fuzzvel::NewServed();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) {
        return 0;
    }
    const int opcode = (data[0] & 1) != 0 ? 41 : 36;
    g_input_holds_password =
        std::string(reinterpret_cast<const char*>(data), size).find(kPassword) != std::string::npos;
    g_velmora_conf = g_settings[(data[0] >> 1) & 3];
    const std::vector<std::string> pieces =
        fuzzhost::Cut(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    fuzzhost::AnswerOf("ssh", pieces.size() > 1 ? pieces[1] : std::string(), (data[0] & 8) != 0 ? 255 : 0);
    fuzzhost::AnswerOf("scp", "", (data[0] & 16) != 0 ? 1 : 0);
    fuzzhost::WriteOrFail(fuzzhost::Scratch() + "/copies", "0\n");
    for (size_t i = 2; i < 8; ++i) {
        const std::string copy = fuzzhost::Scratch() + "/copy." + std::to_string(i - 2);
        if (i < pieces.size()) {
            fuzzhost::WriteOrFail(copy, pieces[i]);
        } else {
            unlink(copy.c_str());
        }
    }
    fuzzhost::WriteOrFail(fuzzhost::Scratch() + "/copy.last", pieces.size() > 2 ? pieces.back() : std::string());
    // Bodies are exact-size copies, so reading past one is caught.
    std::vector<char> body(pieces[0].begin(), pieces[0].end());
    g_served->server.HandleRpcPrivatePacket(opcode, body.empty() ? nullptr : body.data(), static_cast<int>(body.size()));
    CheckCalls();
    return 0;
}
