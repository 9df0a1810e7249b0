// INI-style files (nova.conf, cinder.conf, Ceph files): read in process and matched exactly.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "zv_common/zv_file.h"
#include "zv_common/zv_mutex.h"
#include "zv_common/zv_util.h"

namespace {

// Writers of this process take turns, so two changes to one file never lose each other.
ZvMutex g_ini_write_mutex;

class WriteLock {
public:
    WriteLock() { g_ini_write_mutex.Lock(); }
    ~WriteLock() { g_ini_write_mutex.Unlock(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
};

// 0 with the content; a missing file reads as empty. 86 when the file exists but cannot be read:
// treating that as empty would let a writer replace the whole file with one line.
int ReadWhole(const std::string& path, std::string* content) {
    content->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? 0 : 86;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            close(fd);
            content->clear();
            return 86;
        }
        if (n == 0) {
            break;
        }
        content->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

// Lines with their line feeds; the last one may have none.
std::vector<std::string> RawLines(const std::string& content) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, end + 1 - start));
        start = end + 1;
    }
    return lines;
}

std::string Without(const std::string& text, const char* drop) {
    std::string out;
    for (char c : text) {
        bool skip = false;
        for (const char* d = drop; *d != '\0'; ++d) {
            skip = skip || c == *d;
        }
        if (!skip) {
            out += c;
        }
    }
    return out;
}

// The form every comparison uses: no blanks, tabs or line breaks ("[ DEFAULT ]" is "[DEFAULT]").
std::string Compact(const std::string& line) { return Without(line, " \t\r\n"); }

bool BeginsSection(const std::string& compact) { return !compact.empty() && compact[0] == '['; }

// Key and value of a compact line: split at "=", an empty piece before or between two "=" is one
// blank, an empty last piece is dropped; the first two pieces are key and value.
bool KeyValueOf(const std::string& compact, std::string* key, std::string* value) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= compact.size() && pieces.size() < 2) {
        size_t pos = compact.find('=', start);
        if (pos == std::string::npos) {
            if (start < compact.size()) {
                pieces.push_back(compact.substr(start));
            }
            break;
        }
        std::string piece = compact.substr(start, pos - start);
        pieces.push_back(piece.empty() ? " " : piece);
        start = pos + 1;
    }
    if (pieces.size() < 2) {
        return false;
    }
    *key = pieces[0];
    if (value != nullptr) {
        *value = pieces[1];
    }
    return true;
}

// The reader's list: compact lines, without comments and lines that held only blanks and tabs.
// A line of blanks ending in a carriage return stays, as an empty text.
int ReaderLines(const std::string& path, std::vector<std::string>* out) {
    std::string content;
    int ret = ReadWhole(path, &content);
    if (ret != 0) {
        return ret;
    }
    for (const std::string& raw : RawLines(content)) {
        std::string kept = Without(raw, " \t\n");
        if (kept.empty() || kept[0] == '#') {
            continue;
        }
        out->push_back(Without(kept, "\r"));
    }
    return 0;
}

// The section's lines from the reader's list; false when it has no header.
bool SectionLines(const std::vector<std::string>& lines, const std::string& section,
                  std::vector<std::string>* out) {
    const std::string header = "[" + section + "]";
    size_t i = 0;
    while (i < lines.size() && lines[i] != header) {
        ++i;
    }
    if (i == lines.size()) {
        return false;
    }
    for (++i; i < lines.size() && !BeginsSection(lines[i]); ++i) {
        out->push_back(lines[i]);
    }
    return true;
}

bool HasLineBreak(const std::string& text) {
    return text.find('\r') != std::string::npos || text.find('\n') != std::string::npos;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string content;
    for (const std::string& l : lines) {
        content += l;
    }
    return content;
}

// The whole file replaced atomically (a temporary file renamed over it, mode and owner kept), so a
// failed write leaves the old file whole.
int Rewrite(const std::string& path, const std::string& content) {
    if (content.empty()) {
        // Nothing is left to lose: emptying in place is as safe.
        return truncate(path.c_str(), 0) == 0 ? 0 : 88;
    }
    return ZvFile::SaveFileContent(path, content);
}

// Index of the header line of the section, or -1; and the index of the section's last line.
long FindSection(const std::vector<std::string>& lines, const std::string& section, long* last) {
    const std::string header = "[" + section + "]";
    long n = static_cast<long>(lines.size());
    for (long h = 0; h < n; ++h) {
        if (Compact(lines[h]) != header) {
            continue;
        }
        long end = h + 1;
        while (end < n && !BeginsSection(Compact(lines[end]))) {
            ++end;
        }
        *last = end - 1;
        return h;
    }
    return -1;
}

// A writer's view of the file: its content, its lines, and the section's header (-1 when it has
// none) and last line.
struct SectionEdit {
    std::string content;
    std::vector<std::string> lines;
    long header = -1;
    long last = 0;
};

// Read while the caller holds the write lock.
int ReadSectionForEdit(const std::string& path, const std::string& section, SectionEdit* edit) {
    int ret = ReadWhole(path, &edit->content);
    if (ret != 0) {
        return ret;
    }
    edit->lines = RawLines(edit->content);
    edit->header = FindSection(edit->lines, section, &edit->last);
    return 0;
}

}  // namespace

int ZvUtil::GetConfigLineList(const std::string& path, std::vector<std::string>* lines) {
    if (path.empty() || lines == nullptr) {
        return 4;
    }
    return ReaderLines(path, lines);
}

int ZvUtil::GetConfigSectionList(const std::string& path, std::vector<std::string>* sections) {
    if (path.empty() || sections == nullptr) {
        return 4;
    }
    std::string content;
    int ret = ReadWhole(path, &content);
    if (ret != 0) {
        return ret;
    }
    for (const std::string& raw : RawLines(content)) {
        // Only a header that is the whole line counts: one followed by a carriage return does not.
        std::string line = Without(raw, " \t\n");
        if (line.size() < 2 || line.find('#') != std::string::npos || line.front() != '[' || line.back() != ']') {
            continue;
        }
        sections->push_back(Without(line, "[]"));
    }
    return 0;
}

int ZvUtil::GetConfigKeyValueListOfSection(const std::string& path, const std::string& section,
                                           std::vector<std::string>* lines) {
    if (path.empty() || lines == nullptr) {
        return 4;
    }
    std::vector<std::string> all;
    int ret = ReaderLines(path, &all);
    if (ret != 0) {
        return ret;
    }
    SectionLines(all, section, lines);
    return 0;
}

int ZvUtil::GetConfigKeyListOfSection(const std::string& path, const std::string& section,
                                      std::vector<std::string>* keys) {
    if (path.empty() || keys == nullptr) {
        return 4;
    }
    std::vector<std::string> lines;
    int ret = GetConfigKeyValueListOfSection(path, section, &lines);
    if (ret != 0) {
        return ret;
    }
    for (const std::string& line : lines) {
        std::string key;
        if (KeyValueOf(line, &key, nullptr)) {
            keys->push_back(key);
        }
    }
    return 0;
}

int ZvUtil::GetConfigValueOfKeyInSection(const std::string& path, const std::string& section,
                                         const std::string& key, std::string* value) {
    if (path.empty() || key.empty() || value == nullptr) {
        return 4;
    }
    std::vector<std::string> lines;
    int ret = GetConfigKeyValueListOfSection(path, section, &lines);
    if (ret != 0) {
        return ret;
    }
    for (const std::string& line : lines) {
        std::string k;
        std::string v;
        if (KeyValueOf(line, &k, &v) && k == key) {
            *value = v;
            return 0;
        }
    }
    return 1;
}

int ZvUtil::GetConfigValueOfKey(const std::string& path, const std::string& key, std::string* value) {
    if (path.empty() || key.empty() || value == nullptr) {
        return 4;
    }
    std::string content;
    int ret = ReadWhole(path, &content);
    if (ret != 0) {
        return ret;
    }
    // The last line of the whole file whose key is exactly this one; the value is the text between
    // its first and second "=".
    std::string found;
    for (const std::string& raw : RawLines(content)) {
        std::string line = Compact(raw);
        size_t eq = line.find('=');
        if (line.substr(0, eq) != key) {
            continue;
        }
        if (eq == std::string::npos) {
            found.clear();
            continue;
        }
        size_t next = line.find('=', eq + 1);
        found = line.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
    }
    *value = found;
    return 0;
}

int ZvUtil::SetConfigSection(const std::string& path, const std::string& section) {
    if (path.empty() || section.empty() || HasLineBreak(section)) {
        return 4;
    }
    WriteLock lock;
    SectionEdit edit;
    int ret = ReadSectionForEdit(path, section, &edit);
    if (ret != 0) {
        return ret;
    }
    if (edit.header >= 0) {
        return 0;
    }
    if (!edit.content.empty() && edit.content.back() != '\n') {
        edit.content += '\n';  // never glue the header onto a last line without a line break
    }
    edit.content += "[" + section + "]\n";
    return Rewrite(path, edit.content);
}

int ZvUtil::SetConfigValueOfKeyInSection(const std::string& path, const std::string& section,
                                         const std::string& key, const std::string& value) {
    if (path.empty() || section.empty() || key.empty() || HasLineBreak(section) || HasLineBreak(key) ||
        HasLineBreak(value)) {
        return 4;
    }
    WriteLock lock;
    SectionEdit edit;
    int ret = ReadSectionForEdit(path, section, &edit);
    if (ret != 0) {
        return ret;
    }
    if (edit.header < 0) {
        return 1;
    }
    const std::string key_line = key + " = " + value + "\n";
    for (long i = edit.header + 1; i <= edit.last; ++i) {
        // Exact key: volume_backend must not take over volume_backend_name.
        std::string line = Compact(edit.lines[i]);
        size_t eq = line.find('=');
        if (eq != std::string::npos && line.compare(0, eq, key) == 0 && eq == key.size()) {
            edit.lines[i] = key_line;
            return Rewrite(path, Join(edit.lines));
        }
    }
    if (edit.lines[edit.last].empty() || edit.lines[edit.last].back() != '\n') {
        edit.lines[edit.last] += '\n';
    }
    edit.lines.insert(edit.lines.begin() + edit.last + 1, key_line);
    return Rewrite(path, Join(edit.lines));
}

int ZvUtil::DelConfigSection(const std::string& path, const std::string& section) {
    if (path.empty() || section.empty()) {
        return 4;
    }
    WriteLock lock;
    SectionEdit edit;
    int ret = ReadSectionForEdit(path, section, &edit);
    if (ret != 0) {
        return ret;
    }
    if (edit.header < 0) {
        return 0;
    }
    edit.lines.erase(edit.lines.begin() + edit.header, edit.lines.begin() + edit.last + 1);
    return Rewrite(path, Join(edit.lines));
}
