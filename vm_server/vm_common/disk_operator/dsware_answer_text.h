#ifndef DISK_OPERATOR_DSWARE_ANSWER_TEXT_H
#define DISK_OPERATOR_DSWARE_ANSWER_TEXT_H

#include <string>
#include <vector>

// How the answers of the FusionStorage tools and the VBS agent's configuration are taken
// apart, in-process: lines, whole-word tests and fields between separators. No text is ever
// matched as a pattern.
class DswareAnswerText {
public:
    // The lines of text without their line breaks; a final line break starts no line.
    static std::vector<std::string> Lines(const std::string& text);
    // True when word occurs in line with no letter, digit or underscore right before or after.
    static bool HasWord(const std::string& line, const std::string& word);
    // Field n (from 1) of line cut at every sep: "" past the last field. A line without sep is
    // field 1 as a whole.
    static std::string Field(const std::string& line, const std::string& sep, size_t n);
    // The text after the last sep (the whole line when there is none).
    static std::string LastField(const std::string& line, const std::string& sep);
    // Every piece of text cut at sep, empty pieces kept.
    static std::vector<std::string> Cut(const std::string& text, const std::string& sep);
    // The lines in which word stands as a whole word.
    static std::vector<std::string> LinesWithWord(const std::string& text, const std::string& word);
    // Field n cut at sep of each line, joined without separator (empty means absent).
    static std::string JoinFields(const std::vector<std::string>& lines, const std::string& sep, size_t n);
};

#endif
