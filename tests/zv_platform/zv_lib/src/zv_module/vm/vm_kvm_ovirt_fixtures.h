#ifndef TESTS_VM_KVM_OVIRT_FIXTURES_H
#define TESTS_VM_KVM_OVIRT_FIXTURES_H

// The oVirt answer fixtures and positioning a document inside them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/zv_test_support.h"
#include "zv_common/zv_markup.h"

namespace ovirt_fixtures {

inline std::string Path(const std::string& name) {
    return ZV_SOURCE_DIR "/tests/zv_platform/zv_lib/src/zv_module/vm/fixtures/ovirt/" + name;
}

inline std::string Fixture(const std::string& name) { return zvtest::ReadFile(Path(name)); }

// Positions doc on the element reached by path from the top (each step a child of the last).
inline void At(ZvMarkup& doc, const std::string& text, const std::vector<std::string>& path) {
    ASSERT_TRUE(doc.SetDoc(text)) << text;
    doc.ResetPos();
    for (size_t i = 0; i < path.size(); ++i) {
        if (i > 0) {
            doc.IntoElem();
        }
        ASSERT_TRUE(doc.FindElem(path[i])) << path[i];
    }
}

}  // namespace ovirt_fixtures

#endif
