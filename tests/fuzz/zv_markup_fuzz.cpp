// XML from peers (libvirt, oVirt answers) goes through ZvMarkup: any text must parse or be
// refused without a crash, a walk and edits must stay inside the tree, and what GetDoc writes
// must parse again with the same elements.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zv_common/zv_markup.h"

namespace {

// Visits every element depth-first through the position operations; removes every seventh.
int Walk(ZvMarkup* m, bool edit) {
    int count = 0;
    int depth = 0;
    m->ResetPos();
    for (;;) {
        if (m->FindElem()) {
            ++count;
            m->GetData();
            m->GetAttrib("name");
            if (edit && count % 7 == 0) {
                m->RemoveElem();
                continue;
            }
            if (edit && count % 5 == 0) {
                m->SetAttrib("fz", "<&\"'>");
                m->AddElem("added", "t&<");
            }
            if (m->IntoElem()) {
                ++depth;
            }
            continue;
        }
        if (depth == 0 || !m->OutOfElem()) {
            break;
        }
        --depth;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    ZvMarkup m;
    if (!m.SetDoc(text)) {
        if (m.FindElem() || !m.GetDoc().empty()) {
            abort();
        }
        return 0;
    }
    Walk(&m, true);
    std::string out = m.GetDoc();
    if (out.empty()) {
        return 0;  // the root itself was removed
    }
    ZvMarkup again;
    if (!again.SetDoc(out)) {
        abort();
    }
    ZvMarkup twice;
    int first = Walk(&again, false);
    if (!twice.SetDoc(again.GetDoc()) || Walk(&twice, false) != first) {
        abort();
    }
    return 0;
}
