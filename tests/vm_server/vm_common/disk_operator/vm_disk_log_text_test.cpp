#include "disk_operator/vm_disk_log_text.h"

#include <gtest/gtest.h>

namespace {

// A name can neither end a log line early nor pass for another line.
TEST(DiskLogText, ControlCharactersAreEscaped) {
    EXPECT_EQ("/images/vm1.qcow2", VmDiskLogText("/images/vm1.qcow2"));
    EXPECT_EQ("a\\x0a2026-12-21 forged\\x0d", VmDiskLogText("a\n2026-12-21 forged\r"));
    EXPECT_EQ("tab\\x09bell\\x07del\\x7fback\\x5c", VmDiskLogText("tab\tbell\adel\x7f" "back\\"));
    EXPECT_EQ(std::string("\\x00x"), VmDiskLogText(std::string("\0x", 2)));
    EXPECT_EQ("\xe7\xa3\x81\xe7\x9b\x98", VmDiskLogText("\xe7\xa3\x81\xe7\x9b\x98"));  // UTF-8 passes
}

}  // namespace
