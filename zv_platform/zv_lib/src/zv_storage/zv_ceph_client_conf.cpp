/*
 * Reduces the text of a Ceph configuration file to the settings a client needs and writes them
 * back in one fixed form. ReadClientFile loads a regular file of limited size; Parse joins
 * continued lines, sorts the options into sections and takes each kept option from the most
 * specific section that has it. Format prints the result as a single [global] section, and Digest
 * turns a text into a hex hash. The order of kKept fixes the order of the settings, so equal
 * settings format to equal text.
 */
#include "zv_storage/zv_ceph_client_conf.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace {

// The settings a client needs from a platform's file, in the order they are handed on.
const char* const kKept[] = {
    "fsid",
    "mon_host",
    "mon_initial_members",
    "auth_cluster_required",
    "auth_service_required",
    "auth_client_required",
    "auth_supported",
    "cephx_require_signatures",
    "cephx_cluster_require_signatures",
    "cephx_service_require_signatures",
    "cephx_sign_messages",
    "cephx_require_version",
    "cephx_cluster_require_version",
    "cephx_service_require_version",
    "ms_bind_ipv4",
    "ms_bind_ipv6",
    "keyring",
};

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string Trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && Blank(s[b])) {
        ++b;
    }
    while (e > b && Blank(s[e - 1])) {
        --e;
    }
    return s.substr(b, e - b);
}

// "mon addr", "mon-addr" and "mon_addr" are one option to Ceph.
std::string OptionName(const std::string& raw) {
    std::string out;
    bool gap = false;
    for (char c : Trim(raw)) {
        if (Blank(c) || c == '_' || c == '-') {
            gap = true;
            continue;
        }
        // A run of blanks, dashes and underscores becomes one underscore, and only between other
        // characters: "mon  -addr_" gives "mon_addr".
        if (gap && !out.empty()) {
            out += '_';
        }
        gap = false;
        out += c;
    }
    return out;
}

// Logical lines: a backslash at the end of a line continues it on the next.
std::vector<std::string> LogicalLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    size_t start = 0;
    // The bound includes text.size(), so a text that ends in a newline yields one more, empty
    // line, which also completes a continuation opened on the line before.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The carriage return goes first, or a backslash before a Windows line end would not be
        // the last character.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line.back() == '\\') {
            line.pop_back();
            current += line;
        } else {
            lines.push_back(current + line);
            current.clear();
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    // A text that ends in a backslash with no newline after it leaves its joined part here.
    if (!current.empty()) {
        lines.push_back(current);
    }
    return lines;
}

// The value after "=": a quoted text with its escapes, or the text up to a comment.
bool ParseValue(const std::string& raw, std::string* value) {
    std::string v = Trim(raw);
    value->clear();
    if (!v.empty() && v[0] == '"') {
        size_t i = 1;
        for (; i < v.size() && v[i] != '"'; ++i) {
            // An escape takes the next character as it is, so an escaped quote does not end the
            // value.
            if (v[i] == '\\' && i + 1 < v.size()) {
                ++i;
            }
            *value += v[i];
        }
        if (i >= v.size()) {
            return false;  // no closing quote
        }
        std::string rest = Trim(v.substr(i + 1));
        // Only a comment may follow the closing quote; after anything else ParseSections drops the
        // option.
        return rest.empty() || rest[0] == '#' || rest[0] == ';';
    }
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '#' || v[i] == ';') {
            break;
        }
        // Outside quotes a backslash escapes only these three characters and otherwise stays: the
        // raw text x\#y #z gives x#y.
        if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '#' || v[i + 1] == ';' || v[i + 1] == '\\')) {
            ++i;
        }
        *value += v[i];
    }
    *value = Trim(*value);
    return true;
}

using Section = std::map<std::string, std::string>;

struct ParsedText {
    std::map<std::string, Section> sections;
    std::vector<std::string> order;  // section names as they first appear
};

ParsedText ParseSections(const std::string& text) {
    ParsedText parsed;
    std::string section;
    bool in_section = false;
    for (const std::string& raw : LogicalLines(text)) {
        std::string line = Trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            size_t close = line.find(']');
            // A header without a closing bracket ends the section before it, so the options that
            // follow are skipped and do not land in the wrong section.
            in_section = close != std::string::npos;
            if (in_section) {
                section = Trim(line.substr(1, close - 1));
                if (parsed.sections.find(section) == parsed.sections.end()) {
                    parsed.order.push_back(section);
                }
                parsed.sections[section];
            }
            continue;
        }
        size_t eq = line.find('=');
        if (!in_section || eq == std::string::npos) {
            continue;  // Ceph reads no option outside a section
        }
        std::string name = OptionName(line.substr(0, eq));
        std::string value;
        if (!name.empty() && ParseValue(line.substr(eq + 1), &value)) {
            parsed.sections[section][name] = value;  // a later line wins
        }
    }
    return parsed;
}

bool NeedsQuotes(const std::string& v) {
    if (v.empty()) {
        return false;
    }
    // These are the values ParseValue would change if they stood bare: outer blanks would be
    // trimmed, a leading quote would open a quoted text, and the characters below would start a
    // comment or an escape.
    if (Blank(v.front()) || Blank(v.back()) || v.front() == '"') {
        return true;
    }
    return v.find_first_of("#;\\") != std::string::npos;
}

std::string Quoted(const std::string& v) {
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::vector<ZvCephClientConf::Setting> ZvCephClientConf::Parse(const std::string& text, const std::string& id) {
    std::vector<Setting> settings;
    if (text.size() > kMaxTextBytes) {
        return settings;
    }
    ParsedText parsed = ParseSections(text);
    // For the id "backup" the search goes through client.backup, client and global, in that order.
    const std::string own = "client." + (id.empty() ? std::string("admin") : id);
    const char* const lookup[] = {own.c_str(), "client", "global"};
    for (const char* name : kKept) {
        for (const char* section : lookup) {
            auto s = parsed.sections.find(section);
            if (s == parsed.sections.end()) {
                continue;
            }
            auto v = s->second.find(name);
            if (v != s->second.end()) {
                // A section that names the option ends the search even with an empty value, so an
                // empty entry in the client's own section hides one in global and the setting is
                // left out.
                if (!v->second.empty()) {
                    settings.emplace_back(name, v->second);
                }
                break;
            }
        }
    }
    if (Value(settings, "mon_host").empty()) {
        // Older files name each monitor in a section of its own.
        std::string hosts;
        // Goes through the sections in file order, not in the map's sorted order: [mon.b] with X
        // before [mon.a] with Y gives "X,Y".
        for (const std::string& section : parsed.order) {
            if (section.compare(0, 4, "mon.") != 0 || section.size() == 4) {
                continue;
            }
            const Section& s = parsed.sections[section];
            auto addr = s.find("mon_addr");
            if (addr != s.end() && !addr->second.empty()) {
                hosts += (hosts.empty() ? "" : ",") + addr->second;
            }
        }
        if (!hosts.empty()) {
            Remove(&settings, "mon_host");
            // Goes right behind fsid when there is one, the place kKept gives mon_host, so both
            // ways of naming the monitors lead to the same Format text.
            settings.insert(settings.begin() + (Value(settings, "fsid").empty() ? 0 : 1), Setting("mon_host", hosts));
        }
    }
    return settings;
}

std::string ZvCephClientConf::Format(const std::vector<Setting>& settings) {
    std::string text = "[global]\n";
    for (const Setting& s : settings) {
        text += "\t" + s.first + " = " + (NeedsQuotes(s.second) ? Quoted(s.second) : s.second) + "\n";
    }
    return text;
}

std::string ZvCephClientConf::Value(const std::vector<Setting>& settings, const std::string& name) {
    for (const Setting& s : settings) {
        if (s.first == name) {
            return s.second;
        }
    }
    return std::string();
}

void ZvCephClientConf::Remove(std::vector<Setting>* settings, const std::string& name) {
    for (auto it = settings->begin(); it != settings->end();) {
        // erase returns the element after the removed one, so the loop must not step as well, or
        // it would skip that element.
        it = it->first == name ? settings->erase(it) : it + 1;
    }
}

std::string ZvCephClientConf::Digest(const std::string& text) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : md) {
        // Two hex digits for each byte, high half first: 0xA5 gives "a5", and the 32 bytes give 64
        // characters.
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

int ZvCephClientConf::ReadClientFile(const std::string& path, std::string* text) {
    text->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 86;
    }
    struct stat st;
    // The type is checked on the open descriptor, so it is the type of the very file that is read
    // below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // Set after close, which may change errno itself.
        errno = EINVAL;
        return 86;
    }
    char buf[8192];
    int ret = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ret = 86;
            break;
        }
        if (n == 0) {
            break;
        }
        // Checked before appending, so the text never grows past kMaxTextBytes; a file that is too
        // large gives 4, a failed read 86, and both leave the text empty.
        if (text->size() + static_cast<size_t>(n) > kMaxTextBytes) {
            ret = 4;
            break;
        }
        text->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (ret != 0) {
        text->clear();
    }
    return ret;
}
