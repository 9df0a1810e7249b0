/*
 * Splits tool output and configuration text into lines, fields and whole words by plain string
 * search. Cut does the splitting for the other methods, and its result always holds at least one
 * piece. The methods keep no state.
 */
#include "disk_operator/dsware_answer_text.h"

#include <cctype>

namespace {

// The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

}  // namespace

std::vector<std::string> DswareAnswerText::Lines(const std::string& text) {
    std::vector<std::string> lines = Cut(text, "\n");
    // Only one empty piece is dropped: "a\n\n" gives "a" and "", and empty text gives no lines.
    if (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

bool DswareAnswerText::HasWord(const std::string& line, const std::string& word) {
    if (word.empty()) {
        return false;
    }
    // A rejected hit does not end the search: for "vol1" in "vol12 vol1" the hit at 0 fails on the
    // "2", and the one at 6 matches.
    for (size_t pos = line.find(word); pos != std::string::npos; pos = line.find(word, pos + 1)) {
        size_t end = pos + word.size();
        bool left = pos == 0 || !IsWordChar(line[pos - 1]);
        bool right = end == line.size() || !IsWordChar(line[end]);
        if (left && right) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> DswareAnswerText::Cut(const std::string& text, const std::string& sep) {
    std::vector<std::string> pieces;
    // An empty separator would be found at start each time without moving on, so the loop below
    // would never end.
    if (sep.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    size_t start = 0;
    for (size_t pos = text.find(sep); pos != std::string::npos; pos = text.find(sep, start)) {
        pieces.push_back(text.substr(start, pos - start));
        start = pos + sep.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string DswareAnswerText::Field(const std::string& line, const std::string& sep, size_t n) {
    std::vector<std::string> pieces = Cut(line, sep);
    // Testing n >= 1 first keeps n - 1 from wrapping around for 0.
    return n >= 1 && n <= pieces.size() ? pieces[n - 1] : std::string();
}

std::string DswareAnswerText::LastField(const std::string& line, const std::string& sep) {
    return Cut(line, sep).back();
}

std::vector<std::string> DswareAnswerText::LinesWithWord(const std::string& text, const std::string& word) {
    std::vector<std::string> found;
    for (const auto& line : Lines(text)) {
        if (HasWord(line, word)) {
            found.push_back(line);
        }
    }
    return found;
}

std::string DswareAnswerText::JoinFields(const std::vector<std::string>& lines, const std::string& sep, size_t n) {
    std::string joined;
    for (const auto& line : lines) {
        joined += Field(line, sep, n);
    }
    return joined;
}
