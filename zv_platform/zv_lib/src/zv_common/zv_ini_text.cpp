/*
 * Looks up and edits sections and keys in an ini text held as one string, text_. Every query cuts
 * the string into lines again. An edit cuts it, changes the list of lines and joins it back, so
 * lines it does not touch keep their comments and spacing. Lookups go through ReaderLines, without
 * comments and blanks, while edits use the raw lines. Lines are compared without blanks but
 * section names are taken as given, so a name with a blank in it matches no header. Where a
 * section name occurs twice, lookups by name and edits use the first.
 */
#include "zv_common/zv_ini_text.h"

namespace {

// Lines with their line feeds; the last one may have none.
std::vector<std::string> RawLines(const std::string& content) {
    // "a\nb" gives "a\n" and "b". No character is lost, so Join restores exactly the same text.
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

// Characters are dropped wherever they stand, not just at the ends, so inner blanks of a value go
// too: "x = a b" becomes "x=ab".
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

// The opening bracket is enough, so a line such as "[x" ends the section before it even though it
// is no complete header.
bool BeginsSection(const std::string& compact) { return !compact.empty() && compact[0] == '['; }

// Key and value of a compact line: split at "=", an empty piece before or between two "=" is one
// blank, an empty last piece is dropped; the first two pieces are key and value.
bool KeyValueOf(const std::string& compact, std::string* key, std::string* value) {
    // "a=b=c" gives a and b, "=b" gives a blank and b, "a==b" gives a and a blank. "a=" has one
    // piece only and is not a pair, so the answer is false and the outputs stay as they were.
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

// A line break inside a name or a value would add lines of its own to the text, so the setters
// refuse it.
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

// Index of the header line of the section, or -1; and the index of the section's last line.
long FindSection(const std::vector<std::string>& lines, const std::string& section, long* last) {
    const std::string header = "[" + section + "]";
    long n = static_cast<long>(lines.size());
    for (long h = 0; h < n; ++h) {
        if (Compact(lines[h]) != header) {
            continue;
        }
        // The section runs up to the next header and so takes in the blank lines and comments
        // before it. With no lines of its own, last equals the header's index. last is written
        // only when the section is found.
        long end = h + 1;
        while (end < n && !BeginsSection(Compact(lines[end]))) {
            ++end;
        }
        *last = end - 1;
        return h;
    }
    return -1;
}

// Needed before another line is put behind this one, or the two would run together.
void EndWithLineBreak(std::string* line) {
    if (line->empty() || line->back() != '\n') {
        *line += '\n';
    }
}

}  // namespace

std::vector<std::string> ZvIniText::ReaderLines() const {
    std::vector<std::string> out;
    for (const std::string& raw : RawLines(text_)) {
        std::string kept = Without(raw, " \t\n");
        // Only a "#" at the start makes a comment; one further along stays part of the line.
        if (kept.empty() || kept[0] == '#') {
            continue;
        }
        // A line of blanks ending in a carriage return stays, as an empty text.
        out.push_back(Without(kept, "\r"));
    }
    return out;
}

std::vector<std::string> ZvIniText::Sections() const {
    std::vector<std::string> sections;
    for (const std::string& raw : RawLines(text_)) {
        // Only a header that is the whole line counts: one followed by a carriage return does not.
        std::string line = Without(raw, " \t\n");
        if (line.size() < 2 || line.find('#') != std::string::npos || line.front() != '[' || line.back() != ']') {
            continue;
        }
        // Names come in text order and a repeated section is listed again. Every bracket is
        // removed, inner ones too.
        sections.push_back(Without(line, "[]"));
    }
    return sections;
}

bool ZvIniText::HasSection(const std::string& section) const {
    long last = 0;
    return FindSection(RawLines(text_), section, &last) >= 0;
}

// Appends to lines without clearing it, so the caller passes an empty list if it wants this
// section alone. False means there is no such header; a section without lines gives true.
bool ZvIniText::SectionLines(const std::string& section, std::vector<std::string>* lines) const {
    const std::vector<std::string> all = ReaderLines();
    const std::string header = "[" + section + "]";
    size_t i = 0;
    while (i < all.size() && all[i] != header) {
        ++i;
    }
    if (i == all.size()) {
        return false;
    }
    for (++i; i < all.size() && !BeginsSection(all[i]); ++i) {
        lines->push_back(all[i]);
    }
    return true;
}

// Expects a line as ReaderLines gives it, since blanks are not removed here: "a = b" would give
// the key "a " with its blank.
bool ZvIniText::KeyOf(const std::string& line, std::string* key) { return KeyValueOf(line, key, nullptr); }

int ZvIniText::Value(const std::string& section, const std::string& key, std::string* value) const {
    std::vector<std::string> lines;
    // The answer can be ignored: a missing section leaves lines empty, and the result is 1, just
    // as for a missing key.
    SectionLines(section, &lines);
    for (const std::string& line : lines) {
        std::string k;
        std::string v;
        // The first usable line wins. "a=" is not a pair, so a later "a=1" in the same section is
        // still found. On 1 the caller's value is left unchanged.
        if (KeyValueOf(line, &k, &v) && k == key) {
            *value = v;
            return 0;
        }
    }
    return 1;
}

std::map<std::string, std::vector<std::pair<std::string, std::string>>> ZvIniText::KeyValuesOfSections(
    const std::set<std::string>& wanted) const {
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> found;
    // Points into found. A std::map does not move its elements when others are added, so the
    // pointer stays good.
    std::vector<std::pair<std::string, std::string>>* current = nullptr;
    std::map<std::string, std::string> first;  // the current section's first value of each key
    auto finish = [&]() {
        if (current != nullptr) {
            for (auto& pair : *current) {
                // Each repeat of a key gets the first value, as Value would give it: a=1, b=2, a=3
                // becomes (a,1), (b,2), (a,1), in the order of the lines.
                pair.second = first[pair.first];
            }
        }
        first.clear();
        current = nullptr;
    };
    for (const std::string& line : ReaderLines()) {
        if (BeginsSection(line)) {
            finish();
            // As SectionLines: the whole line is the header, and the first of a name counts.
            if (line.size() >= 2 && line.back() == ']') {
                const std::string name = line.substr(1, line.size() - 2);
                // Once a name is in found, a later section of that name leaves current null and
                // its lines are passed over. found[name] creates the entry at once, so a wanted
                // section without pairs appears with an empty list and an absent one does not
                // appear.
                if (wanted.count(name) != 0 && found.count(name) == 0) {
                    current = &found[name];
                }
            }
            continue;
        }
        std::string key;
        std::string value;
        if (current != nullptr && KeyValueOf(line, &key, &value)) {
            // emplace does nothing when the key is already there, which is what keeps the first
            // value.
            first.emplace(key, value);
            current->emplace_back(key, value);
        }
    }
    // No header follows the last section, so its values have to be settled here.
    finish();
    return found;
}

// Looks at the whole text whatever the section, and the last matching line decides. The key on its
// own without "=" resets the result: "a=1" followed by "a" gives an empty text. A line such as
// "#a=1" has "#a" before the "=" and does not match a.
std::string ZvIniText::LastValueOfKey(const std::string& key) const {
    // The value is the text between the line's first and second "=".
    std::string found;
    for (const std::string& raw : RawLines(text_)) {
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
    return found;
}

// Returns 4 for an unusable name and 0 otherwise. An existing section is left as it is; a new one
// goes to the end of the text.
int ZvIniText::SetSection(const std::string& section) {
    if (section.empty() || HasLineBreak(section)) {
        return 4;
    }
    if (HasSection(section)) {
        return 0;
    }
    if (!text_.empty() && text_.back() != '\n') {
        text_ += '\n';  // never glue the header onto a last line without a line break
    }
    text_ += "[" + section + "]\n";
    return 0;
}

// The section must exist, or the answer is 1; SetSection can add it first. The first line with the
// key is replaced whole, losing its old spacing, and later repeats of the key stay.
int ZvIniText::SetValue(const std::string& section, const std::string& key, const std::string& value) {
    if (section.empty() || key.empty() || HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) {
        return 4;
    }
    std::vector<std::string> lines = RawLines(text_);
    long last = 0;
    long header = FindSection(lines, section, &last);
    if (header < 0) {
        return 1;
    }
    const std::string key_line = key + " = " + value + "\n";
    for (long i = header + 1; i <= last; ++i) {
        // Exact key: volume_backend must not take over volume_backend_name.
        std::string line = Compact(lines[i]);
        size_t eq = line.find('=');
        if (eq != std::string::npos && line.compare(0, eq, key) == 0 && eq == key.size()) {
            lines[i] = key_line;
            text_ = Join(lines);
            return 0;
        }
    }
    // A new key goes behind the section's last line, which may be a blank line or a comment
    // standing before the next header.
    EndWithLineBreak(&lines[last]);
    lines.insert(lines.begin() + last + 1, key_line);
    text_ = Join(lines);
    return 0;
}

// Removes the header with everything up to the next one, comments included. A section that does
// not exist also gives 0.
int ZvIniText::DelSection(const std::string& section) {
    if (section.empty()) {
        return 4;
    }
    std::vector<std::string> lines = RawLines(text_);
    long last = 0;
    long header = FindSection(lines, section, &last);
    if (header >= 0) {
        lines.erase(lines.begin() + header, lines.begin() + last + 1);
        text_ = Join(lines);
    }
    return 0;
}

// Makes this text's section equal to the other's: replaced where it stands, added at the end if it
// is new here, removed if the other has none.
void ZvIniText::TakeSection(const ZvIniText& other, const std::string& section) {
    std::vector<std::string> theirs = RawLines(other.text_);
    long their_last = 0;
    long their_header = FindSection(theirs, section, &their_last);
    std::vector<std::string> lines = RawLines(text_);
    long last = 0;
    long header = FindSection(lines, section, &last);
    std::vector<std::string> block;
    if (their_header >= 0) {
        block.assign(theirs.begin() + their_header, theirs.begin() + their_last + 1);
    }
    if (header < 0) {
        if (block.empty()) {
            return;
        }
        if (!lines.empty()) {
            EndWithLineBreak(&lines.back());
        }
        header = static_cast<long>(lines.size());
    } else {
        // After the erase, header is the index where the old block began, so the new one goes into
        // the same place.
        lines.erase(lines.begin() + header, lines.begin() + last + 1);
    }
    // A block from the end of the other text may lack its line break. It gets one only when lines
    // follow it here, or the next header would be glued to it.
    if (!block.empty() && header < static_cast<long>(lines.size())) {
        EndWithLineBreak(&block.back());
    }
    lines.insert(lines.begin() + header, block.begin(), block.end());
    text_ = Join(lines);
}
