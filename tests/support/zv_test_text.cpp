/*
 * Turns text and bytes into forms that tests can compare, with no state kept between calls.
 */
#include "support/zv_test_text.h"

#include <sstream>

namespace zvtest {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Unsigned, so a byte such as 0xe9 indexes digits 14 and 9 instead of going below zero.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace zvtest
