#ifndef ZV_COMMON_ZV_INI_TEXT_H
#define ZV_COMMON_ZV_INI_TEXT_H

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// One INI-style text in memory (cinder.conf, nova.conf, Ceph files), so that a caller can read,
// check and change it whole and write it once. The file forms of ZvUtil work through it.
//
// Readers see each line with every blank and tab removed ("[ DEFAULT ]" is "[DEFAULT]") and skip
// "#" comments; the first section of a name counts; keys match exactly. Editors keep every other
// byte of the text.
class ZvIniText {
public:
    ZvIniText() = default;
    explicit ZvIniText(const std::string& text) : text_(text) {}

    const std::string& Text() const { return text_; }

    // The reader's lines: compact, without comments and lines of blanks and tabs only.
    std::vector<std::string> ReaderLines() const;
    // The names of the headers that are whole lines.
    std::vector<std::string> Sections() const;
    bool HasSection(const std::string& section) const;
    // The reader's lines of the section, appended; false when it has no header.
    bool SectionLines(const std::string& section, std::vector<std::string>* lines) const;
    // The key of one reader's line (an empty key reads as one blank); false for a line without one.
    static bool KeyOf(const std::string& line, std::string* key);
    // 0, or 1 when the section or the key is missing.
    int Value(const std::string& section, const std::string& key, std::string* value) const;
    // The value on the last line of the whole text with this key; empty when there is none.
    std::string LastValueOfKey(const std::string& key) const;
    // For each wanted section that has a header: the keys of its keyed lines in order, each with
    // the value Value() gives for it. One pass over the text, however many keys and sections a
    // file holds.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> KeyValuesOfSections(
        const std::set<std::string>& wanted) const;

    // 0, or 4 for an empty name or a line break in a name or value; SetValue gives 1 when the
    // section is missing (nothing changed).
    int SetSection(const std::string& section);
    int SetValue(const std::string& section, const std::string& key, const std::string& value);
    int DelSection(const std::string& section);
    // The section made as other has it, lines and all: replaced, added at the end, or removed
    // when other has none.
    void TakeSection(const ZvIniText& other, const std::string& section);

private:
    std::string text_;
};

#endif
