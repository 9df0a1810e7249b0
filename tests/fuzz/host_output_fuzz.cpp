// What hosts and their tools say, read by the small parsers: INI files, storage-pool, volume
// and network XML, and the output of the LVM tools, lsblk -P, udevadm and qemu-img info (the
// tools are stand-ins of a private host that print the input). The first byte picks the
// parser, the second the tools' exit code; every parser answers a status code for any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "disk_operator/vm_fs_storage_connector.h"
#include "disk_operator/vm_qcow_single_disk_operator.h"
#include "fuzz_host.h"
#include "zv_common/zv_ini_text.h"
#include "zv_common/zv_lvm_operation.h"
#include "zv_common/zv_util.h"
#include "zv_module/vm/vm_kvm_util.h"
#include "zv_storage/zv_storage_util.h"

namespace {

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

// The readers on a file of this text, then a writer and a reader that must see what it wrote.
void Ini(const std::string& text) {
    const std::string path = fuzzhost::Scratch() + "/file.conf";
    fuzzhost::WriteOrFail(path, text);
    std::vector<std::string> lines, sections;
    Expect(ZvUtil::GetConfigLineList(path, &lines) == 0);
    Expect(ZvUtil::GetConfigSectionList(path, &sections) == 0);
    std::string section = sections.empty() ? "DEFAULT" : sections[0];
    if (section.size() >= 2 && section.front() == '[' && section.back() == ']') {
        section = section.substr(1, section.size() - 2);
    }
    std::vector<std::string> pairs, keys;
    ZvUtil::GetConfigKeyValueListOfSection(path, section, &pairs);
    ZvUtil::GetConfigKeyListOfSection(path, section, &keys);
    const std::string key = keys.empty() ? "key" : keys[0];
    std::string value;
    ZvUtil::GetConfigValueOfKeyInSection(path, section, key, &value);
    ZvUtil::GetConfigValueOfKey(path, key, &value);
    if (key.find_first_of("=#[] \t\r\n") != std::string::npos || key.empty() ||
        section.find_first_of("=#[] \t\r\n") != std::string::npos || section.empty()) {
        return;
    }
    if (ZvUtil::SetConfigValueOfKeyInSection(path, section, key, "written") == 0) {
        std::string back;
        Expect(ZvUtil::GetConfigValueOfKeyInSection(path, section, key, &back) == 0);
        Expect(back == "written");
    }
    ZvUtil::SetConfigSection(path, "added");
    ZvUtil::DelConfigSection(path, section);

    // The text in memory: an edit reads back, and a section taken from another text is there
    // as that text has it.
    ZvIniText ini(text);
    if (ini.SetValue(section, key, "v2") == 0) {
        std::string back;
        Expect(ini.Value(section, key, &back) == 0 && back == "v2");
    }
    ZvIniText other("[" + section + "]\nk=1\n");
    ini.TakeSection(other, section);
    std::string k;
    Expect(ini.Value(section, "k", &k) == 0 && k == "1");
    ini.DelSection(section);
}

void StoragePool(const std::string& text) {
    KvmVmStoragePool pool;
    KvmUtil::ParseStoragePoolXml(text, &pool);
    KvmUtil::ParseStoragePoolType(text.substr(0, 32));
}

void Volume(const std::string& text) {
    KvmVmDisk disk;
    int ret = KvmUtil::ParseVolumeXml(text, &disk);
    KvmVmDisk backing;
    KvmUtil::ParseVolumeBackingStore(text, &backing);
    if (ret == 0) {
        std::string written;
        if (KvmUtil::CreateVolumeXml(disk, &written) == 0) {
            KvmVmDisk again;
            Expect(KvmUtil::ParseVolumeXml(written, &again) == 0);
        }
    }
}

void Network(const std::string& text) {
    KvmPhysicalNetwork network;
    KvmUtil::ParsePhysicalNetworkXml(text, &network);
}

// The LVM readers on whatever the tools print, with the exit code the second byte names.
void Lvm(const std::string& text, int rc) {
    fuzzhost::Answer(text, rc);
    std::string out;
    int open_times = 0;
    bool active = false;
    bool exists = false;
    for (const char* lv : {"/dev/vg0/lv1", "lv1"}) {
        ZvLvmOperation::GetLvSizeStr(lv, &out);
        ZvLvmOperation::CheckLvmOpenTimesAndStatus(lv, &open_times, &active);
        ZvLvmOperation::ScanLvFullPathByName(lv, &out);
        ZvLvmOperation::GetVGNameByLvName(lv, &out);
        ZvLvmOperation::CheckLvExistOrNot(lv, &exists);
        ZvLvmOperation::GetLvSnapshotParent(lv, &out);
    }
}

// lsblk -P lines one by one, then a whole scan with udevadm answering the same text.
void BlockDevices(const std::string& text, bool filter) {
    ZvStorageUtil util;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        RawBlockStorage one;
        const int rc = util.ParseRawStorage(line, &one);
        // An empty line is no argument (4); any other line parses or misses a column (1).
        Expect(line.empty() ? rc == 4 : OneOf(rc, {0, 1}));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    fuzzhost::Answer(text, 0);
    std::vector<RawBlockStorage> list;
    Expect(OneOf(util.ScanAllRawStorage(&list, filter), {0, 133}));
    std::string path;
    util.GetDiskPathBySerial("6000c29", &path);
}

void Udev(const std::string& text, int rc) {
    fuzzhost::Answer(text, rc);
    ZvStorageUtil util;
    std::string out;
    util.GetIdSerialShort("/dev/sda", &out);
    util.GetIscsiIdPath("/dev/sda", &out);
    util.GetVgName("/dev/sda");
}

// qemu-img info on the backing file of an image that names "qcow2" for a file that is none:
// the operator asks the tool what the backing file is.
void QemuImgInfo(const std::string& text, int rc) {
    fuzzhost::AnswerOf("qemu-img", text, rc);
    VmFsStorageConnector connector;
    VmQcowSingleDiskOperator op;
    op.Init(&connector, 0);
    if (op.OpenVdisk(fuzzhost::Scratch() + "/over.qcow2", 1) == 0) {
        int type = 0;
        Expect(op.GetVdiskMeta(VM_DISK_META_BACKING_TYPE, &type) == 0);
        op.CloseVdisk();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::Enter({"/usr/sbin/lvm", "/usr/bin/lsblk", "/usr/bin/udevadm", "/usr/sbin/pvdisplay"});
    const std::string cmd = "cd '" + fuzzhost::Scratch() +
                            "' && truncate -s 1M disk.raw && qemu-img create -q -f qcow2 -b disk.raw -F qcow2 -u "
                            "over.qcow2 1M";
    if (system(cmd.c_str()) != 0) {
        abort();
    }
    fuzzhost::StandIn("/usr/bin/qemu-img");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 1 << 16) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    const int rc = data[1] % 8 == 0 ? 5 : 0;
    switch (data[0] % 8) {
        case 0: Ini(text); break;
        case 1: StoragePool(text); break;
        case 2: Volume(text); break;
        case 3: Network(text); break;
        case 4: Lvm(text, rc); break;
        case 5: BlockDevices(text, data[1] & 1); break;
        case 6: Udev(text, rc); break;
        default: QemuImgInfo(text, rc); break;
    }
    return 0;
}
