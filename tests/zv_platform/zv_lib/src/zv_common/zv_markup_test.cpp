/*
 * Drives the ZvMarkup XML document through parsing, walking, reading and editing. Text enters by
 * SetDoc or Load, and GetDoc writes the current tree back out. In between, a cursor decides what a
 * call acts on: FindElem moves it forward within one level, IntoElem opens the level below,
 * OutOfElem returns to the parent, and reads and edits apply to the element it stands on. A
 * freshly loaded document has no current element, so a FindElem has to come before such calls. The
 * xmllint tool gives a second opinion on which texts are well-formed.
 */
#include "zv_common/zv_markup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/zv_test_support.h"

namespace {

// Names of the current level's elements, walked from the start of the level.
std::vector<std::string> ChildNames(ZvMarkup* m) {
    // ResetMainPos makes the result independent of where the caller stood. The loop ends on a
    // miss, which keeps the last element current, so a caller that wants to search the level again
    // must reset it first.
    std::vector<std::string> names;
    m->ResetMainPos();
    while (m->FindElem()) {
        names.push_back(m->GetTagName());
    }
    return names;
}

// An independent parser says whether the text is well-formed XML.
bool WellFormedByOracle(const std::string& text) {
    if (!zvtest::HaveTool("xmllint")) {
        return true;
    }
    zvtest::TempDir dir;
    zvtest::WriteFile(dir.File("doc.xml"), text);
    // Exit code 0 means xmllint parsed the file without errors; --noout drops the printed tree and
    // --nonet keeps it from fetching anything over the network.
    return zvtest::RunArgv({"xmllint", "--noout", "--nonet", dir.File("doc.xml")}).exit_code == 0;
}

}  // namespace

TEST(ZvMarkup, SetDocAcceptsOnlyOneWellFormedRoot) {
    // One expectation serves two parsers: ok is compared with SetDoc and with the oracle, so a
    // wrong entry in the table shows up too.
    struct Case {
        std::string text;
        bool ok;
    };
    // The entry with a NUL byte passes its length, 3 + 1 + 4 = 8. Built from the bare literal, the
    // string would stop at the NUL and become "<a>", which is already another case.
    const std::vector<Case> cases = {
        {"<a/>", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a><b>1</b></a>\n", true},
        {"<!-- c --><?pi x?><!DOCTYPE a><a/><!-- after -->", true},
        {"<a><![CDATA[<x>]]></a>", true},
        {"  \n<a/>\n  ", true},
        {"", false},
        {"hello", false},
        {"<a>", false},
        {"<a></b>", false},
        {"<a><b></a></b>", false},
        {"</a>", false},
        {"<a/><b/>", false},
        {"text<a/>", false},
        {"<a/>tail", false},
        {"<a x='1' x='2'/>", false},
        {"<a b=1/>", false},
        {std::string("<a>\0</a>", 8), false},
        {"<?xml version=\"1.0\"?>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ZvMarkup m;
        EXPECT_EQ(c.ok, m.SetDoc(c.text));
        EXPECT_EQ(c.ok, WellFormedByOracle(c.text));
        if (!c.ok) {
            // A refused text leaves an empty document behind.
            EXPECT_FALSE(m.FindElem());
            EXPECT_EQ("", m.GetDoc());
        }
    }
    // A failed SetDoc also drops the document loaded before it.
    ZvMarkup m;
    // The same object is reused on purpose: the refused second text must not leave the first root
    // reachable.
    ASSERT_TRUE(m.SetDoc("<a/>"));
    EXPECT_FALSE(m.SetDoc("<a/><b/>"));
    EXPECT_FALSE(m.FindElem());
}

TEST(ZvMarkup, WalkFindIntoOutAndMisses) {
    ZvMarkup m;
    // A comment and loose text lie between the children, so the walk below also shows that only
    // elements count as stops.
    ASSERT_TRUE(m.SetDoc("<domain type='kvm'><!-- n --><name>vm1</name>text<memory unit='KiB'>1024</memory>"
                         "<devices><disk device='disk'/><disk device='cdrom'/></devices></domain>"));
    EXPECT_EQ("", m.GetTagName());
    EXPECT_FALSE(m.IntoElem());  // no current element yet
    EXPECT_FALSE(m.OutOfElem());  // already at the top
    ASSERT_TRUE(m.FindElem("domain"));
    EXPECT_EQ("kvm", m.GetAttrib("type"));
    EXPECT_EQ("", m.GetAttrib("missing"));
    EXPECT_FALSE(m.FindElem());  // one root only
    EXPECT_EQ("domain", m.GetTagName());
    ASSERT_TRUE(m.IntoElem());
    EXPECT_EQ((std::vector<std::string>{"name", "memory", "devices"}), ChildNames(&m));
    // ChildNames left the cursor on devices, the last child; without the reset the forward search
    // would miss memory.
    m.ResetMainPos();
    ASSERT_TRUE(m.FindElem("memory"));
    EXPECT_FALSE(m.FindElem("name"));  // searches run forward only; a miss keeps the position
    EXPECT_EQ("memory", m.GetTagName());
    EXPECT_EQ("1024", m.GetData());
    // No reset is needed here, because devices lies after memory, the current element.
    ASSERT_TRUE(m.FindElem("devices"));
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.FindElem("disk"));
    // Each search starts behind the current element, so asking twice for the same name reaches the
    // second disk, the cdrom.
    ASSERT_TRUE(m.FindElem("disk"));
    EXPECT_EQ("cdrom", m.GetAttrib("device"));
    ASSERT_TRUE(m.OutOfElem());
    EXPECT_EQ("devices", m.GetTagName());
    EXPECT_FALSE(m.FindElem());  // continues after devices
    ASSERT_TRUE(m.OutOfElem());
    EXPECT_EQ("domain", m.GetTagName());
    // Domain is current at this point, and another FindElem would fail as it did above. ResetPos
    // clears the position, so the root can be found again.
    m.ResetPos();
    EXPECT_EQ("", m.GetTagName());
    ASSERT_TRUE(m.FindElem());
    EXPECT_EQ("domain", m.GetTagName());
}

TEST(ZvMarkup, DataOfElements) {
    ZvMarkup m;
    ASSERT_TRUE(m.SetDoc("<r>\n"
                         "  <status>\n    <state>up</state>\n  </status>\n"
                         "  <blank>  two  words  </blank>\n"
                         "  <coded>a &lt;b&gt; &amp; &#x41;&#66;</coded>\n"
                         "  <mixed>x<![CDATA[<y>]]>z<!-- no -->w</mixed>\n"
                         "  <empty/><empty2></empty2>\n"
                         "</r>"));
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.IntoElem());
    // IntoElem opens the level but selects nothing in it, so there is no data to read yet.
    EXPECT_EQ("", m.GetData());  // no current element
    ASSERT_TRUE(m.FindElem("status"));
    EXPECT_EQ("", m.GetData());  // it has a child element
    ASSERT_TRUE(m.FindElem("blank"));
    // Blanks at the ends and doubled blanks inside are part of the data and are not trimmed.
    EXPECT_EQ("  two  words  ", m.GetData());
    ASSERT_TRUE(m.FindElem("coded"));
    // Named and numeric references are both decoded: hexadecimal 41 is A and decimal 66 is B.
    EXPECT_EQ("a <b> & AB", m.GetData());
    ASSERT_TRUE(m.FindElem("mixed"));
    // Text and CDATA pieces are joined in document order, x + <y> + z + w, and the comment between
    // z and w adds nothing.
    EXPECT_EQ("x<y>zw", m.GetData());
    ASSERT_TRUE(m.FindElem("empty"));
    EXPECT_EQ("", m.GetData());
    ASSERT_TRUE(m.FindElem("empty2"));
    EXPECT_EQ("", m.GetData());
}

TEST(ZvMarkup, RemoveDuringAWalkContinuesWithTheFollowingElement) {
    ZvMarkup m;
    // Disks 2 and 3 are neighbours, which is the critical case. If RemoveElem left the cursor on
    // the following element, the next FindElem would step over disk 3 and only three would be
    // removed.
    ASSERT_TRUE(m.SetDoc("<devices><disk n='1'/><emulator/><disk n='2'/><disk n='3'/>"
                         "<!-- keep --><interface/><disk n='4'/></devices>"));
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.IntoElem());
    int removed = 0;
    while (m.FindElem()) {
        if (m.GetTagName() == "disk") {
            ASSERT_TRUE(m.RemoveElem());
            ++removed;
        }
    }
    EXPECT_EQ(4, removed);
    EXPECT_EQ((std::vector<std::string>{"emulator", "interface"}), ChildNames(&m));
    // Only the disk elements go; the comment between them stays where it was.
    EXPECT_EQ("<devices><emulator/><!-- keep --><interface/></devices>", m.GetDoc());
    m.ResetMainPos();
    EXPECT_FALSE(m.RemoveElem());  // nothing current
}

TEST(ZvMarkup, AddElemPlacesAndRefuses) {
    ZvMarkup m;
    // SetDoc refuses empty text but leaves an empty document, and that is what the root is then
    // added to.
    EXPECT_FALSE(m.SetDoc(""));
    ASSERT_TRUE(m.AddElem("domainsnapshot"));
    EXPECT_FALSE(m.AddElem("second"));  // one root
    // The refused second root did not move the cursor: domainsnapshot, made current by its own
    // AddElem, is the element entered here.
    ASSERT_TRUE(m.IntoElem());
    // Data is passed unescaped. Escaping happens on the way to text, and the reparsed copy below
    // must give the same characters back.
    ASSERT_TRUE(m.AddElem("name", "snap & <1>"));
    ASSERT_TRUE(m.AddElem("disks"));
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.AddElem("disk"));
    // AddElem made the new disk current, so the attributes go to it without a search.
    ASSERT_TRUE(m.SetAttrib("name", "vda"));
    ASSERT_TRUE(m.SetAttrib("snapshot", ""));
    ASSERT_TRUE(m.SetAttrib("snapshot", "external"));  // replaced in place
    ASSERT_TRUE(m.SetAttrib("path", "/a \"q\" 'p' <&>"));
    ASSERT_TRUE(m.OutOfElem());
    // With a current element the new one goes right after it.
    m.ResetMainPos();
    ASSERT_TRUE(m.FindElem("name"));
    ASSERT_TRUE(m.AddElem("description", "d"));
    // Without one it goes last.
    m.ResetMainPos();
    ASSERT_TRUE(m.AddElem("memory"));
    EXPECT_EQ((std::vector<std::string>{"name", "description", "disks", "memory"}), ChildNames(&m));
    // ChildNames left memory current, so SetAttrib has an element to work on and can fail only
    // because of the name: empty, with a blank or markup character, or starting with a digit or
    // hyphen.
    for (const std::string bad : {"", "a b", "1a", "<x>", "a&b", "-a"}) {
        EXPECT_FALSE(m.AddElem(bad)) << bad;
        EXPECT_FALSE(m.SetAttrib(bad, "v")) << bad;
    }
    // A colon is legal in an XML name, and the prefix is accepted without a namespace declaration
    // in the document.
    EXPECT_TRUE(m.AddElem("nova:instance"));

    std::string text = m.GetDoc();
    EXPECT_TRUE(WellFormedByOracle(text)) << text;
    // Reading through a second object proves that the values survive the text form, not merely
    // that the first object remembers them.
    ZvMarkup back;
    ASSERT_TRUE(back.SetDoc(text)) << text;
    ASSERT_TRUE(back.FindElem("domainsnapshot"));
    ASSERT_TRUE(back.IntoElem());
    ASSERT_TRUE(back.FindElem("name"));
    EXPECT_EQ("snap & <1>", back.GetData());
    ASSERT_TRUE(back.FindElem("disks"));
    ASSERT_TRUE(back.IntoElem());
    ASSERT_TRUE(back.FindElem("disk"));
    EXPECT_EQ("external", back.GetAttrib("snapshot"));
    EXPECT_EQ("/a \"q\" 'p' <&>", back.GetAttrib("path"));
    EXPECT_NE(std::string::npos, text.find("name=\"vda\" snapshot=\"external\" path="));  // order of addition
}

TEST(ZvMarkup, EditsKeepTheUntouchedParts) {
    // The declaration, comments, indentation and attribute quoting are all there to detect a
    // rewrite that normalises more than the edited elements.
    const std::string source =
        "<?xml version=\"1.0\"?>\n<!-- head -->\n<domain>\n  <name>old</name>\n  <!-- inner -->\n"
        "  <vcpu placement=\"static\">2</vcpu>\n  <status><state>up</state></status>\n</domain>";
    ZvMarkup m;
    ASSERT_TRUE(m.SetDoc(source));
    EXPECT_EQ(source, m.GetDoc());
    ASSERT_TRUE(m.FindElem());
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.FindElem("name"));
    ASSERT_TRUE(m.SetData("new<&>"));
    // SetData keeps name current, so the forward search passes over vcpu and reaches status.
    ASSERT_TRUE(m.FindElem("status"));
    ASSERT_TRUE(m.SetData("gone"));  // children replaced by the text
    EXPECT_EQ("gone", m.GetData());
    ASSERT_TRUE(m.SetData(""));
    EXPECT_EQ("", m.GetData());
    std::string text = m.GetDoc();
    EXPECT_TRUE(WellFormedByOracle(text)) << text;
    EXPECT_NE(std::string::npos, text.find("<?xml version=\"1.0\"?>"));
    EXPECT_NE(std::string::npos, text.find("<!-- head -->"));
    // The line break and indentation are part of the expected text, so layout around untouched
    // elements must survive as well.
    EXPECT_NE(std::string::npos, text.find("<!-- inner -->\n  <vcpu placement=\"static\">2</vcpu>"));
    EXPECT_NE(std::string::npos, text.find("<name>new&lt;&amp;&gt;</name>"));
    // Neither "status" nor "static" contains "state", so a hit could come only from the removed
    // child.
    EXPECT_EQ(std::string::npos, text.find("state"));

    // Unchanged documents come back unchanged in content.
    ZvMarkup same;
    ASSERT_TRUE(same.SetDoc("<a x=\"1\">\n <b>t</b>\n <!-- c -->\n</a>"));
    EXPECT_EQ("<a x=\"1\">\n <b>t</b>\n <!-- c -->\n</a>", same.GetDoc());
}

TEST(ZvMarkup, LoadFromFiles) {
    zvtest::TempDir dir;
    ZvMarkup m;
    EXPECT_FALSE(m.Load(dir.File("missing.xml")));
    EXPECT_FALSE(m.Load(dir.Path()));  // a folder
    EXPECT_FALSE(m.Load(""));
    ASSERT_TRUE(zvtest::WriteFile(dir.File("bad.xml"), "not xml at all"));
    EXPECT_FALSE(m.Load(dir.File("bad.xml")));
    // A file that can be read but not parsed leaves an empty document, just as a refused SetDoc
    // does.
    EXPECT_FALSE(m.FindElem());
    ASSERT_TRUE(zvtest::WriteFile(dir.File("ok.xml"), "<config><a>1</a></config>\n"));
    // The same object has failed four loads by now; a failure must not block a later good one.
    ASSERT_TRUE(m.Load(dir.File("ok.xml")));
    ASSERT_TRUE(m.FindElem("config"));
    ASSERT_TRUE(m.IntoElem());
    ASSERT_TRUE(m.FindElem("a"));
    EXPECT_EQ("1", m.GetData());
}

TEST(ZvMarkup, DeepAndHostileInputDoesNotCrash) {
    // The text nests 100000 levels in 700000 bytes. Code that recursed once per level could run
    // out of stack while parsing it or writing it out.
    std::string deep;
    for (int i = 0; i < 100000; ++i) {
        deep += "<a>";
    }
    for (int i = 0; i < 100000; ++i) {
        deep += "</a>";
    }
    ZvMarkup m;
    EXPECT_TRUE(m.SetDoc(deep));
    EXPECT_FALSE(m.GetDoc().empty());
    // Entities are never expanded beyond the predefined ones.
    ZvMarkup e;
    // Refusing the document and accepting it are both allowed. If it is accepted, the external
    // entity must not have pulled in the file, whose entry for root would contain "root:".
    if (e.SetDoc("<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>")) {
        ASSERT_TRUE(e.FindElem());
        EXPECT_EQ(std::string::npos, e.GetData().find("root:"));
    }
}
