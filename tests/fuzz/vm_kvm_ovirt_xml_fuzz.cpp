// oVirt answers come from a remote engine: every reader answers one of its codes for any text,
// and an element reader that succeeds leaves its element current again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zv_common/zv_markup.h"
#include "zv_module/vm/vm_kvm_util.h"

namespace {

// Ends the process through abort(), which the fuzzer reports as a crash. Unlike assert, the check
// still runs in a build with NDEBUG.
void Expect(bool ok) {
    if (!ok) {
        abort();
    }
}

bool OneOf(int code, std::initializer_list<int> codes) {
    for (int c : codes) {
        if (c == code) {
            return true;
        }
    }
    return false;
}

// Runs every element reader on the current element and checks where it leaves the document.
void ReadElement(ZvMarkup& doc, int which) {
    // Taken before the reader runs, because a reader moves the document's position; both are
    // compared again below. Each call reads them afresh, as an earlier reader that failed may have
    // left the document on another element.
    const std::string tag = doc.GetTagName();
    const std::string id = doc.GetAttrib("id");
    int ret = 0;
    bool active = false;
    std::string a, b;
    KvmVmDisk disk;
    switch (which) {
        case 0: {
            KvmOvirtDataCenterInfo info;
            ret = KvmUtil::ParseDataCenterXml(doc, &info);
            break;
        }
        case 1: {
            KvmOvirtClusterInfo info;
            ret = KvmUtil::ParseClusterXml(doc, &info);
            break;
        }
        case 2: {
            VmHost host;
            ret = KvmUtil::ParseOvirtHost(doc, &host, &a, &b);
            break;
        }
        case 3: {
            VmMachine vm;
            ret = KvmUtil::ParseOvirtVm(doc, &vm, &a, &b);
            break;
        }
        case 4: {
            KvmVmStoragePool pool;
            ret = KvmUtil::ParseOvirtStorageDomains(doc, &pool);
            break;
        }
        case 5: {
            KvmPhysicalNetwork network;
            ret = KvmUtil::ParseOvirtPhysicalNetwork(doc, &network, &active);
            break;
        }
        case 6: {
            KvmOvirtVnicProfileInfo info;
            ret = KvmUtil::ParseOvirt4VnicProfileInfo(doc, &info);
            break;
        }
        case 7:
            ret = KvmUtil::ParseOvirtDisk(doc, &disk, &active);
            break;
        case 8:
            ret = KvmUtil::ParseOvirt4Disk(doc, &disk);
            break;
        case 9:
            ret = KvmUtil::ParseOvirt4DiskAttachment(doc, &disk, &active);
            break;
        // Reached with 10, the last value both loops pass in. Another reader needs a case of its
        // own and a higher bound in both loops.
        default: {
            KvmVmNetwork nic;
            ret = KvmUtil::ParseOvirtVmNic(doc, &nic);
            break;
        }
    }
    // Codes 4 and 186 are accepted only from the readers that are given raw text; here the
    // document is already parsed. After 278 or 279 the position is left unchecked.
    Expect(OneOf(ret, {0, 278, 279}));
    if (ret == 0) {
        Expect(doc.GetTagName() == tag && doc.GetAttrib("id") == id);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The shift binds before the comparison, so 65536 bytes still run and 65537 are skipped.
    if (size > 1 << 16) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<KvmOvirtDataCenterInfo> centers;
    // The readers that take text run before SetDoc below, so they also meet input that it rejects.
    Expect(OneOf(KvmUtil::ParseDataCentersListXml(text, &centers), {0, 4, 186, 278}));
    std::vector<KvmOvirtClusterInfo> clusters;
    Expect(OneOf(KvmUtil::ParseClusterListXml(text, &clusters), {0, 4, 186, 278}));
    std::vector<std::string> list;
    Expect(OneOf(KvmUtil::ParseOvirtHostNics(text, &list), {0, 4, 186, 279}));
    Expect(OneOf(KvmUtil::ParseOvirtSnapshotUuidList(text, &list), {0, 4, 186, 279}));
    std::string id;
    Expect(OneOf(KvmUtil::ParseOvirtCpuProfileUuid(text, &id), {0, 4, 186, 279}));

    ZvMarkup doc;
    if (!doc.SetDoc(text)) {
        return 0;
    }
    doc.ResetPos();
    KvmVmConfig config;
    Expect(OneOf(KvmUtil::ParseOvirtVmConf(doc, &config), {0, 279}));
    // Every element of the first two levels through every element reader.
    doc.ResetPos();
    // ParseOvirtVmConf may have moved the position, so the search restarts from the top. Without a
    // first element there is nothing to hand to the readers.
    if (!doc.FindElem()) {
        return 0;
    }
    for (int which = 0; which <= 10; ++which) {
        ReadElement(doc, which);
    }
    doc.IntoElem();
    // With a root and three children, and readers that leave their element current, ReadElement
    // runs 11 times for the root and 33 times here.
    while (doc.FindElem()) {
        for (int which = 0; which <= 10; ++which) {
            ReadElement(doc, which);
        }
    }
    return 0;
}
