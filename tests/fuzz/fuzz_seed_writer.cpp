// Writes the seeds that only the system's own writers can make: VM JSON documents, back-end
// connection documents and framed packets. make_seed_corpus.sh runs it as
//     fuzz_seed_writer CORPUS_DIR DOMAIN_XML...
// and puts what it prints beside the other seeds. Built with the fuzz targets, run by hand.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zv_module/vm/vm_kvm_util.h"
#include "zv_netframwork/zv_packet_handler.h"

namespace {

// Set once by main before the writers run. Put creates just one level below it, so this directory
// must already exist.
std::string g_root;

void Put(const std::string& target, const std::string& name, const std::string& data) {
    const std::string dir = g_root + "/" + target;
    // The result is ignored because the directory is usually there from an earlier Put; if it
    // could not be made, opening the file below fails and is reported.
    mkdir(dir.c_str(), 0755);
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out << data;
    // A failed open also leaves the stream false, so this one test covers both a missing directory
    // and a refused write.
    if (!out) {
        fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
        exit(1);
    }
}

// A path that cannot be opened gives an empty string and no error, so VmJson hands the parser
// empty text in that case.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The packet-handler target reads a first byte: 2 takes the rest as the whole frame.
void PutFrame(const std::string& name, char* frame, int length) {
    // Takes ownership of frame, which must come from malloc because it is released with free
    // below. Checking the length first also keeps a negative one from turning into a huge size_t.
    if (frame == nullptr || length <= 0) {
        fprintf(stderr, "no frame for %s\n", name.c_str());
        exit(1);
    }
    // Both strings are built with explicit lengths, so zero bytes inside the frame reach the seed
    // file.
    Put("zv_packet_handler_fuzz", name, std::string(1, '\x02') + std::string(frame, static_cast<size_t>(length)));
    free(frame);
}

void VmJson(const std::vector<std::string>& domains) {
    // Counts documents, not domains, and runs on across the whole list so that names stay unique:
    // two readable domains give written-0 to written-2 and written-3 to written-5, and a refused
    // one leaves no gap.
    int n = 0;
    for (const std::string& path : domains) {
        // Declared inside the loop so that no field of one domain carries over into the next.
        KvmVmConfig vm;
        int ret = KvmUtil::ParseVmXmlConfig(ReadAll(path), &vm);
        if (ret != 0) {
            // A domain the reader refuses still seeds the XML target, not this one.
            fprintf(stderr, "domain XML %s does not read (%d): no VM JSON from it\n", path.c_str(), ret);
            continue;
        }
        // The platform decides what the document carries (oVirt and OpenStack forms, sorting).
        for (int hypervisor : {1, 10, 14}) {
            // The parsed domain is reused for the three documents; this field is all that is set
            // between them.
            vm.hypervisor_type = hypervisor;
            std::string json;
            if (KvmUtil::CreateVmJsonConfigStr(vm, &json) != 0) {
                fprintf(stderr, "no VM JSON for %s\n", path.c_str());
                exit(1);
            }
            Put("vm_kvm_vm_json_fuzz", "written-" + std::to_string(n++), json);
        }
    }
}

// Fills both the nova and the cinder part whatever the flag says, so the two filled disks differ
// in is_nova alone.
KvmVmDisk FilledDisk(bool nova) {
    KvmVmDisk disk;
    disk.is_nova = nova;
    KvmVmNovaBackendItem& n = disk.nova_backend_info;
    n.images_type = "rbd";
    n.key_value_list = {{"images_rbd_pool", "vms"}, {"images_type", "rbd"}, {"rbd_user", "nova"}};
    n.ceph_config = "[global]\nfsid = 1234\nmon host = 127.0.0.1:3300\n";
    n.ceph_keyring = "[client.nova]\n\tkey = AQBxAAAAAAAAABAAAAAAAAAAAAAAAAAAAAAAAA==\n";
    n.ceph_fsid = "1234";
    n.ceph_username = "nova";
    n.backend_name = "libvirt";
    KvmVmCinderBackendItem& c = disk.cinder_backend_info;
    c.backend_name = "ceph";
    c.volume_driver = "cinder.volume.drivers.rbd.RBDDriver";
    c.volume_backend_name = "ceph-ssd";
    c.key_value_list = {{"rbd_user", "cinder"}, {"rbd_pool", "volumes"}, {"rbd_ceph_conf", "/etc/ceph/ceph.conf"}};
    // Spelled mon_host here and "mon host" in the nova part, and the keyrings differ in the tab
    // before key, so the seeds hold both forms.
    c.ceph_config = "[global]\nfsid = 5678\nmon_host = 127.0.0.1\n";
    c.ceph_keyring = "[client.cinder]\nkey = AQByAAAAAAAAABAAAAAAAAAAAAAAAAAAAAAAAA==\n";
    c.ceph_fsid = "5678";
    return disk;
}

void BackendJson() {
    KvmVmDisk empty;
    // In order: written-0 from a default disk, written-1 with is_nova set, written-2 with it
    // clear.
    const KvmVmDisk disks[] = {empty, FilledDisk(true), FilledDisk(false)};
    int n = 0;
    for (const KvmVmDisk& disk : disks) {
        std::string json;
        if (KvmUtil::CreateBackendConnParamsJsonString(disk, &json) != 0) {
            fprintf(stderr, "no back-end JSON\n");
            exit(1);
        }
        Put("vm_kvm_backend_json_fuzz", "written-" + std::to_string(n++), json);
    }
}

void Frames() {
    char* frame = nullptr;
    int length = 0;
    const std::string body = "{\"task_uuid\":\"t1\",\"level\":1}";
    if (ZvPacketHandler::ZvCreateLogPacket("src-uuid", "dst-uuid", 3, 4, 1, body.data(), static_cast<int>(body.size()),
                                           &frame, &length) != 0) {
        exit(1);
    }
    // PutFrame frees the buffer, so frame must not be read again until the next successful call
    // has set it.
    PutFrame("frame-log", frame, length);
    if (ZvPacketHandler::ZvCreateRemoteDelteFilesPacket("dst-uuid", "src-uuid", "user-uuid", {"/a/b", "/c d"}, &frame,
                                                      &length) != 0) {
        exit(1);
    }
    PutFrame("frame-remote-delete", frame, length);
    // A handshake frame: header, router header, module header, then the handshake record.
    const int size = 272 + 1024;
    // Zero-filled so that any byte the Pack calls leave alone is the same on each run. The frame
    // is 1296 bytes long.
    std::vector<char> buffer(size, '\0');
    ZvPacketHandler::PackHeader(buffer.data(), size, size, 0, 0xFAFBFCFD);
    // Each layer is told a smaller length: the first header gets the full size, this one what is
    // left after that header, and the module header just the 1024 bytes of the record.
    ZvPacketHandler::PackRouterHeader(buffer.data(), size, size - ZvPacketHandler::GetHeaderLen(), "src-uuid",
                                      "dst-uuid", 3, 4, 1, 1, 0);
    ZvPacketHandler::PackModuleHeader(buffer.data(), size, 1024, "user", 1, 0, 1, 2, 3, 0, "thread-a", "thread-b");
    ZvPacketHandler::PackHandShakePacket(buffer.data(), size, "process-uuid", "aux", "linux", "12", "agent", "host", 1,
                                         "node-uuid");
    // PutFrame releases its argument with free, which the vector's own storage must not be given
    // to, hence a malloc copy.
    char* copy = static_cast<char*>(malloc(size));
    memcpy(copy, buffer.data(), size);
    PutFrame("frame-handshake", copy, size);
    ZvSystemLogMessage log;
    log.id = 7;
    log.op_user_uuid = "user";
    log.op_user_name = "admin";
    log.agent_uuid = "agent";
    log.agent_name = "host";
    log.error_code = 33;
    log.op_time = "2024-01-01 00:00:00";
    log.description_key = "key";
    // A string that itself holds JSON text, so its quotes have to be escaped again when it is
    // placed in the log document.
    log.description_param = "[\"a\",\"b\"]";
    std::string json;
    std::vector<std::string> params = {"p1", "p2"};
    if (ZvPacketHandler::ZvCreateSystemLogJsonStr(log, &params, &json) != 0) {
        exit(1);
    }
    // 1 puts the rest where a log body starts.
    Put("zv_packet_handler_fuzz", "log-system", std::string(1, '\x01') + json);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR DOMAIN_XML...\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    // With no domain arguments the range is empty and no VM JSON is written, but the other two
    // writers still run. Any writer that fails exits with 1 at once, leaving the seeds already
    // written in place.
    VmJson(std::vector<std::string>(argv + 2, argv + argc));
    BackendJson();
    Frames();
    return 0;
}
