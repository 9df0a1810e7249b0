/*
 * Wraps a pugixml document in a cursor for reading and editing XML. parent_ is the node whose
 * children are being walked and current_ the selected child, null when none is selected. FindElem
 * moves forward among siblings, IntoElem and OutOfElem change the level, and the data and
 * attribute methods act on current_. SetDoc and Load accept only a document with one root and no
 * repeated attributes, and leave the object empty otherwise.
 */
#include "zv_common/zv_markup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

namespace {

// Everything kept so that GetDoc writes back what it was given; blank text is kept as text.
// Fragment mode keeps text outside the root as nodes, so that it can be refused.
const unsigned int kParseOptions = pugi::parse_full | pugi::parse_ws_pcdata | pugi::parse_fragment;

// Tests for the four white space characters of XML. Empty text counts as blank.
bool IsBlank(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') {
            return false;
        }
    }
    return true;
}

bool IsNameStart(unsigned char c) {
    // Bytes from 0x80 up are let through, so UTF-8 names pass without being decoded. The parameter
    // is unsigned because a plain char may be negative there.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool IsNameChar(unsigned char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool HasDuplicateAttribute(const pugi::xml_node& element) {
    pugi::xml_attribute first = element.first_attribute();
    // Fewer than two attributes cannot clash, which spares building the set for such elements.
    if (!first || !first.next_attribute()) {
        return false;
    }
    std::set<std::string> names;
    for (pugi::xml_attribute a = first; a; a = a.next_attribute()) {
        if (!names.insert(a.name()).second) {
            return true;
        }
    }
    return false;
}

bool ReadWholeFile(const std::string& path, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    // Directories, pipes and devices are refused; only a regular file is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            out->append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            // A signal interrupted the read before any data came, so it is simply repeated.
            continue;
        } else if (n < 0) {
            close(fd);
            return false;
        } else {
            break;
        }
    }
    close(fd);
    return true;
}

}  // namespace

ZvMarkup::ZvMarkup() {
    ResetPos();
}

void ZvMarkup::Clear() {
    doc_.reset();
    ResetPos();
}

bool ZvMarkup::IsXmlName(const std::string& name) {
    if (name.empty() || !IsNameStart(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    for (char c : name) {
        if (!IsNameChar(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Makes up for what fragment mode lets through: no root, several roots, or text beside the root.
// Blank text, comments and declarations at the top level are fine and are not counted.
bool ZvMarkup::CheckWellFormed() const {
    int roots = 0;
    for (pugi::xml_node n = doc_.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element) {
            ++roots;
        } else if ((n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) && !IsBlank(n.value())) {
            return false;
        }
    }
    if (roots != 1) {
        return false;
    }
    // The parser does not refuse a repeated attribute; walk the tree without recursion.
    pugi::xml_node root = doc_.document_element();
    pugi::xml_node n = root;
    // Goes down to the first child where there is one, otherwise climbs until a node has a next
    // sibling, and stops on return to the root. For <a><b/><c/></a> the order is a, b, c. Deep
    // nesting costs no stack this way.
    while (n) {
        if (n.type() == pugi::node_element && HasDuplicateAttribute(n)) {
            return false;
        }
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n && n != root && !n.next_sibling()) {
            n = n.parent();
        }
        if (!n || n == root) {
            break;
        }
        n = n.next_sibling();
    }
    return true;
}

bool ZvMarkup::SetDoc(const std::string& text) {
    // Clearing first means that a refused text leaves an empty document, not the former one.
    Clear();
    // pugixml works with zero-terminated strings, so a NUL byte inside would cut the content
    // short.
    if (text.empty() || memchr(text.data(), '\0', text.size()) != nullptr) {
        return false;
    }
    pugi::xml_parse_result result = doc_.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
    if (!result || !CheckWellFormed()) {
        Clear();
        return false;
    }
    return true;
}

bool ZvMarkup::Load(const std::string& path) {
    std::string text;
    if (path.empty() || !ReadWholeFile(path, &text)) {
        // A file that cannot be read empties the document too, just as a refused text does.
        Clear();
        return false;
    }
    return SetDoc(text);
}

std::string ZvMarkup::GetDoc() const {
    if (!doc_.first_child()) {
        return std::string();
    }
    std::ostringstream out;
    // Raw format adds no indentation or line breaks. The second flag only stops pugixml from
    // adding a declaration; one that was parsed is a node of the tree and is written.
    doc_.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

void ZvMarkup::ResetPos() {
    // Old node handles are dead after doc_.reset(), so Clear has to come through here.
    parent_ = doc_;
    current_ = pugi::xml_node();
}

void ZvMarkup::ResetMainPos() {
    // The level stays the same; the next FindElem starts again at the first child of parent_.
    current_ = pugi::xml_node();
}

// Searches after current_, or from the first child when nothing is selected. An empty name matches
// any element. A failed search leaves the cursor in place, so elements before it are found only
// after ResetMainPos.
bool ZvMarkup::FindElem(const std::string& name) {
    pugi::xml_node n = current_ ? current_.next_sibling() : parent_.first_child();
    for (; n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element && (name.empty() || name == n.name())) {
            current_ = n;
            return true;
        }
    }
    return false;
}

bool ZvMarkup::IntoElem() {
    if (!current_) {
        return false;
    }
    parent_ = current_;
    current_ = pugi::xml_node();
    return true;
}

bool ZvMarkup::OutOfElem() {
    // At the top level parent_ is the document, and there is nothing to leave.
    if (parent_.type() != pugi::node_element) {
        return false;
    }
    // The element just left becomes current_, so the next FindElem goes on with its following
    // siblings.
    current_ = parent_;
    parent_ = parent_.parent();
    return true;
}

std::string ZvMarkup::GetTagName() const {
    return current_ ? std::string(current_.name()) : std::string();
}

// Joins text and CDATA and skips comments: <a>x<!--c-->y</a> gives "xy". An element with a child
// element gives an empty string, even when it also holds text.
std::string ZvMarkup::GetData() const {
    if (!current_) {
        return std::string();
    }
    std::string text;
    for (pugi::xml_node n = current_.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element) {
            return std::string();
        }
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
            text += n.value();
        }
    }
    return text;
}

std::string ZvMarkup::GetAttrib(const std::string& name) const {
    if (!current_ || name.empty()) {
        return std::string();
    }
    // A missing attribute reads as an empty string, the same as one that is present but empty.
    return current_.attribute(name.c_str()).value();
}

bool ZvMarkup::SetData(const std::string& text) {
    if (!current_ || text.find('\0') != std::string::npos) {
        return false;
    }
    // Everything below the element goes, child elements included, before the new text is added.
    // Empty text therefore leaves an element without content.
    while (current_.first_child()) {
        if (!current_.remove_child(current_.first_child())) {
            return false;
        }
    }
    if (text.empty()) {
        return true;
    }
    pugi::xml_node data = current_.append_child(pugi::node_pcdata);
    return data && data.set_value(text.c_str());
}

bool ZvMarkup::SetAttrib(const std::string& name, const std::string& value) {
    if (!current_ || !IsXmlName(name) || value.find('\0') != std::string::npos) {
        return false;
    }
    // An existing attribute is overwritten, since appending would make a duplicate that SetDoc
    // refuses.
    pugi::xml_attribute a = current_.attribute(name.c_str());
    if (!a) {
        a = current_.append_attribute(name.c_str());
    }
    return a && a.set_value(value.c_str());
}

// Inserts directly after current_, or at the end of parent_ when nothing is selected. The new
// element becomes current_, so repeated calls keep their order.
bool ZvMarkup::AddElem(const std::string& name, const std::string& text) {
    if (!IsXmlName(name) || text.find('\0') != std::string::npos) {
        return false;
    }
    pugi::xml_node added;
    if (parent_.type() == pugi::node_document) {
        // A document has one root, so a second element at the top level is refused.
        if (doc_.document_element()) {
            return false;
        }
        added = doc_.append_child(name.c_str());
    } else if (current_) {
        added = parent_.insert_child_after(name.c_str(), current_);
    } else {
        added = parent_.append_child(name.c_str());
    }
    if (!added) {
        return false;
    }
    current_ = added;
    if (!text.empty()) {
        pugi::xml_node data = added.append_child(pugi::node_pcdata);
        if (!data || !data.set_value(text.c_str())) {
            return false;
        }
    }
    return true;
}

bool ZvMarkup::RemoveElem() {
    if (!current_) {
        return false;
    }
    // Has to be found before the removal, which makes current_ a dead handle. With the cursor on
    // the element before, or on none, the next FindElem reaches the element that followed the
    // removed one.
    pugi::xml_node before = current_.previous_sibling();
    while (before && before.type() != pugi::node_element) {
        before = before.previous_sibling();
    }
    if (!parent_.remove_child(current_)) {
        return false;
    }
    current_ = before;
    return true;
}
