// INI-style files (nova.conf, cinder.conf, Ceph files): read in process and matched exactly, by
// the rules of ZvIniText.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "zv_common/zv_file.h"
#include "zv_common/zv_ini_text.h"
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

int ReadIni(const std::string& path, ZvIniText* ini) {
    std::string content;
    int ret = ReadWhole(path, &content);
    *ini = ZvIniText(content);
    return ret;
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

// Reads the file while the caller holds the write lock, applies edit, and writes the file back
// only when the edit changed it.
template <typename Edit>
int EditFile(const std::string& path, Edit edit) {
    WriteLock lock;
    ZvIniText ini;
    int ret = ReadIni(path, &ini);
    if (ret != 0) {
        return ret;
    }
    const std::string before = ini.Text();
    ret = edit(&ini);
    if (ret != 0 || ini.Text() == before) {
        return ret;
    }
    return Rewrite(path, ini.Text());
}

}  // namespace

int ZvUtil::GetConfigLineList(const std::string& path, std::vector<std::string>* lines) {
    if (path.empty() || lines == nullptr) {
        return 4;
    }
    ZvIniText ini;
    int ret = ReadIni(path, &ini);
    if (ret != 0) {
        return ret;
    }
    for (const std::string& line : ini.ReaderLines()) {
        lines->push_back(line);
    }
    return 0;
}

int ZvUtil::GetConfigSectionList(const std::string& path, std::vector<std::string>* sections) {
    if (path.empty() || sections == nullptr) {
        return 4;
    }
    ZvIniText ini;
    int ret = ReadIni(path, &ini);
    if (ret != 0) {
        return ret;
    }
    for (const std::string& section : ini.Sections()) {
        sections->push_back(section);
    }
    return 0;
}

int ZvUtil::GetConfigKeyValueListOfSection(const std::string& path, const std::string& section,
                                           std::vector<std::string>* lines) {
    if (path.empty() || lines == nullptr) {
        return 4;
    }
    ZvIniText ini;
    int ret = ReadIni(path, &ini);
    if (ret != 0) {
        return ret;
    }
    ini.SectionLines(section, lines);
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
        if (ZvIniText::KeyOf(line, &key)) {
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
    ZvIniText ini;
    int ret = ReadIni(path, &ini);
    if (ret != 0) {
        return ret;
    }
    return ini.Value(section, key, value);
}

int ZvUtil::GetConfigValueOfKey(const std::string& path, const std::string& key, std::string* value) {
    if (path.empty() || key.empty() || value == nullptr) {
        return 4;
    }
    ZvIniText ini;
    int ret = ReadIni(path, &ini);
    if (ret != 0) {
        return ret;
    }
    *value = ini.LastValueOfKey(key);
    return 0;
}

int ZvUtil::SetConfigSection(const std::string& path, const std::string& section) {
    if (path.empty()) {
        return 4;
    }
    return EditFile(path, [&section](ZvIniText* ini) { return ini->SetSection(section); });
}

int ZvUtil::SetConfigValueOfKeyInSection(const std::string& path, const std::string& section,
                                         const std::string& key, const std::string& value) {
    if (path.empty()) {
        return 4;
    }
    return EditFile(path, [&](ZvIniText* ini) { return ini->SetValue(section, key, value); });
}

int ZvUtil::DelConfigSection(const std::string& path, const std::string& section) {
    if (path.empty()) {
        return 4;
    }
    return EditFile(path, [&section](ZvIniText* ini) { return ini->DelSection(section); });
}
