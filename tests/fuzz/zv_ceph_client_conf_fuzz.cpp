// Ceph configuration texts arrive from peers: the reader takes any text, keeps only the options
// a client connection may get, and the file written from them reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zv_storage/zv_ceph_client_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* id : {"admin", "test"}) {
        const auto settings = ZvCephClientConf::Parse(text, id);
        for (const auto& s : settings) {
            if (s.first == "admin_socket" || s.first == "log_file" || s.first == "plugin_dir" || s.second.empty()) {
                abort();
            }
        }
        if (ZvCephClientConf::Parse(ZvCephClientConf::Format(settings), id) != settings) {
            abort();
        }
    }
    return 0;
}
