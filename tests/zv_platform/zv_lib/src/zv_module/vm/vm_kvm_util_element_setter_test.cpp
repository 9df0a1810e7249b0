// The element setters over an open domain document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/zv_test_log.h"
#include "zv_common/zv_markup.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

// The order of the children matters to the tests: name stands before vcpu, memory between them,
// and topology sits one level down, inside cpu.
const char kDomain[] =
    "<domain type='kvm'><name>old</name><uuid>u</uuid><!-- kept --><memory unit='KiB'>1</memory>"
    "<vcpu placement='static'>1</vcpu><cpu><topology sockets='1' cores='1' threads='1'/></cpu></domain>";

// Created on the first call and kept for the whole run, so a test that reads the log back must
// call this before the setter whose message it expects.
zvtest::LogFolder& Log() {
    static zvtest::LogFolder log("setter_test");
    return log;
}

// A document entered at `domain` with the current element on `at` (none when empty).
void Open(ZvMarkup* xml, const std::string& at) {
    // A failed ASSERT here returns from Open only; the calling test carries on.
    ASSERT_TRUE(xml->SetDoc(kDomain));
    ASSERT_TRUE(xml->FindElem("domain"));
    ASSERT_TRUE(xml->IntoElem());
    if (!at.empty()) {
        ASSERT_TRUE(xml->FindElem(at));
    }
}

TEST(KvmElementSetters, FindForwardThenFromTheStart) {
    Log();
    ZvMarkup xml;
    Open(&xml, "vcpu");
    // The search starts at vcpu and runs forward, so name is reached only by the second pass from
    // the first child. The value goes in unescaped.
    ASSERT_EQ(KvmUtil::SetElementValue(xml, "name", "new & <name>"), 0);  // stands before vcpu
    EXPECT_EQ(xml.GetTagName(), "name");
    // An empty attribute value is legal and is written; only an empty attribute name is refused.
    ASSERT_EQ(KvmUtil::SetElementAttribute(xml, "memory", "unit", ""), 0);
    EXPECT_EQ(xml.GetAttrib("unit"), "");
    ASSERT_EQ(KvmUtil::SetElementAttribute(xml, "vcpu", "current", "1"), 0);
    // Both passes fail, which gives 186 and leaves the position before the first child, so the
    // plain forward search for cpu below succeeds.
    EXPECT_EQ(KvmUtil::SetElementValue(xml, "memoryBacking", "x"), 186);
    EXPECT_EQ(xml.GetTagName(), "");  // before the first child after a miss
    ASSERT_TRUE(xml.FindElem("cpu"));
    ASSERT_TRUE(xml.IntoElem());
    // Existing attributes keep their place and new ones go last: sockets 1 becomes 4, cores stays
    // 1, threads 1 becomes 2, then dies is appended.
    ASSERT_EQ(KvmUtil::SetElementAttributeList(xml, "topology", {{"threads", "2"}, {"sockets", "4"}, {"dies", "1"}}), 0);
    xml.OutOfElem();

    // Parsing the output again shows that the markup characters in the name were escaped on
    // writing and come back whole.
    ZvMarkup back;
    ASSERT_TRUE(back.SetDoc(xml.GetDoc()));
    std::string doc = xml.GetDoc();
    EXPECT_NE(doc.find("<!-- kept -->"), std::string::npos);
    EXPECT_NE(doc.find("sockets=\"4\" cores=\"1\" threads=\"2\" dies=\"1\""), std::string::npos) << doc;
    back.FindElem("domain");
    back.IntoElem();
    back.FindElem("name");
    EXPECT_EQ(back.GetData(), "new & <name>");
    EXPECT_NE(Log().Text().find("find element in xml error, tag_name: memoryBacking"), std::string::npos);
}

TEST(KvmElementSetters, RefusalsWithoutALookup) {
    ZvMarkup xml;
    Open(&xml, "uuid");
    // Empty names and an empty list return 4 before any search, which is why the position is still
    // uuid afterwards.
    EXPECT_EQ(KvmUtil::SetElementValue(xml, "", "v"), 4);
    EXPECT_EQ(KvmUtil::SetElementAttribute(xml, "", "a", "v"), 4);
    EXPECT_EQ(KvmUtil::SetElementAttribute(xml, "name", "", "v"), 4);
    EXPECT_EQ(KvmUtil::SetElementAttributeList(xml, "name", {}), 4);
    EXPECT_EQ(xml.GetTagName(), "uuid");  // position unchanged
    // A setter never creates the element.
    EXPECT_EQ(KvmUtil::SetElementAttributeList(xml, "topology", {{"sockets", "2"}}), 186);
    // The topology element does exist, but below cpu; the lookup covers only the children of
    // domain, hence the 186 above.
    EXPECT_EQ(xml.GetDoc().find("sockets='2'"), std::string::npos);
}

}  // namespace
