// The virsh version: the real tool, and stand-ins bound over /usr/bin/virsh in a sandbox.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/zv_test_support.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

// Checks that GetKvmVirshVersion turns virsh's dotted version into one number, major * 1000000 +
// minor * 1000 + patch. One test works the expected number out from the installed tool; the other
// binds shell scripts over /usr/bin/virsh in a sandbox, where a probe program makes the call, so
// the machine's own virsh stays as it is.
TEST(KvmVirshVersion, RealVirsh) {
    if (!zvtest::HaveTool("virsh")) {
        GTEST_SKIP() << "virsh (libvirt-clients) is not installed";
    }
    // The expected number from the tool's own text.
    std::string text = zvtest::RunArgv({"/usr/bin/virsh", "-v"}).out;
    std::vector<std::string> parts;
    ZvUtil::SplitStringByPattern(ZvUtil::EraseLineBreak(text), ".", parts);
    ASSERT_EQ(parts.size(), 3u) << text;
    uint64_t expected = ZvUtil::StrToNum<uint64_t>(parts[0]) * 1000000 + ZvUtil::StrToNum<uint64_t>(parts[1]) * 1000 +
                        ZvUtil::StrToNum<uint64_t>(parts[2]);
    uint64_t version = 0;
    ASSERT_EQ(KvmUtil::GetKvmVirshVersion(&version), 0);
    EXPECT_EQ(version, expected);
    EXPECT_GE(version, 1000000u);
}

TEST(KvmVirshVersion, StandIns) {
    struct Case {
        const char* output;  // printf text of the stand-in
        std::string expected;
    };
    // Accepted texts are expected to start with 0, refused ones with 1. Refused are fewer than
    // three parts, letters, versions below 1.0.0 and a middle part of 1000, because 9.1000.0 would
    // give 10000000, the same as 10.0.0. The "-rc1" tail is ignored.
    const std::vector<Case> cases = {
        {"1.3.1\\n", "0 1003001"},  {"10.2.0", "0 10002000"}, {" 6.0.0\\n", "0 6000000"},
        {"6.0\\n", "1 77"},         {"a.b.c\\n", "1 77"},       {"", "1 77"},
        {"0.9.13\\n", "1 77"},      {"9.1000.0", "1 77"},       {"123.4.5-rc1\\n", "0 123004005"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        zvtest::Sandbox box;
        std::string standin = box.Root() + "/virsh";
        ASSERT_TRUE(zvtest::WriteFile(standin, std::string("#!/bin/sh\nprintf '") + c.output + "'\n", 0755));
        box.AddBind(standin, "/usr/bin/virsh");
        zvtest::CommandResult r = box.Run({std::string(ZV_PROBE_DIR) + "/vm_virsh_version_probe"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(ZvUtil::EraseLineBreak(r.out), c.expected);
    }
}

}  // namespace
