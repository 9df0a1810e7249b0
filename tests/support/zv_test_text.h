#ifndef TESTS_SUPPORT_ZV_TEST_TEXT_H
#define TESTS_SUPPORT_ZV_TEST_TEXT_H

#include <string>
#include <vector>

namespace zvtest {

// The lines of text, without their line feeds.
std::vector<std::string> Lines(const std::string& text);
// Lower-case hexadecimal of the bytes.
std::string Hex(const std::string& bytes);

}  // namespace zvtest

#endif
