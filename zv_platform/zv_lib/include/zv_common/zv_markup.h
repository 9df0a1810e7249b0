#ifndef ZV_COMMON_ZV_MARKUP_H
#define ZV_COMMON_ZV_MARKUP_H

#include <pugixml.hpp>

#include <string>

// An XML document with a position for walking and editing it.
//
// The position is a level (the current parent: the document itself at the top) and a current
// element among that parent's child elements, which may be none ("before the first child").
// Only elements count for navigation; text, comments, processing instructions and the
// declaration are kept in the tree and written back by GetDoc. Names compare exactly.
// Nothing throws; every operation answers a bool or a text. One object per thread.
class ZvMarkup {
public:
    ZvMarkup();
    ZvMarkup(const ZvMarkup&) = delete;
    ZvMarkup& operator=(const ZvMarkup&) = delete;

    // Parses text; true only for well-formed XML with exactly one root element and no text
    // outside it. On false the document is empty. Either way the position is the start.
    bool SetDoc(const std::string& text);
    // Reads the file and parses it as SetDoc does; a missing or unreadable file gives false
    // and an empty document.
    bool Load(const std::string& path);
    // The whole document as text, empty for an empty document.
    std::string GetDoc() const;

    // Document level, no current element.
    void ResetPos();
    // No current element at the current level; the level stays.
    void ResetMainPos();
    // The next element after the current one (the first child when there is none) at the current
    // level, of exactly that name or of any name when name is empty; a miss changes nothing.
    bool FindElem(const std::string& name = std::string());
    // The current element becomes the level, with no current element below it.
    bool IntoElem();
    // The level's element becomes current again at its parent's level; false at the top.
    bool OutOfElem();

    // Name of the current element; empty when there is none.
    std::string GetTagName() const;
    // Text of the current element (text and CDATA, decoded, blanks kept); empty when there is no
    // current element or when it has child elements.
    std::string GetData() const;
    // Value of an attribute of the current element; empty when absent.
    std::string GetAttrib(const std::string& name) const;

    // Replaces the current element's content with the text.
    bool SetData(const std::string& text);
    // Sets an attribute of the current element in place, or appends it.
    bool SetAttrib(const std::string& name, const std::string& value);
    // Adds an element right after the current one, as the last child of the level when there is
    // none, or as the root of an empty document; it becomes current. The name must be an XML
    // name, and a document has one root.
    bool AddElem(const std::string& name, const std::string& text = std::string());
    // Removes the current element with everything in it; the element before it becomes current
    // (none when it was the first), so the next FindElem continues with the one that followed.
    bool RemoveElem();

    static bool IsXmlName(const std::string& name);

private:
    void Clear();
    bool CheckWellFormed() const;

    pugi::xml_document doc_;
    pugi::xml_node parent_;
    pugi::xml_node current_;
};

#endif
