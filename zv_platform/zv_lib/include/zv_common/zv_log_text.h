#ifndef ZV_COMMON_ZV_LOG_TEXT_H
#define ZV_COMMON_ZV_LOG_TEXT_H

#include <string>

// A text from a request, a peer, a tool or an image as it may appear in a log line: control
// characters, DEL and the backslash become \xNN, so no text can break a line, forge one or
// pass for an escape. Other bytes (UTF-8 names among them) are kept.
std::string ZvLogText(const std::string& text);

#endif
