// Outside Base64 texts (strategy passwords from the backup server): the decoder must never write
// past the capacity it is given, and whatever it accepts must re-encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zv_common/zv_base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 20) {
        return 0;
    }
    int len = static_cast<int>(size);
    const char* text = reinterpret_cast<const char*>(data);
    int cap = ZvBase64::GetBase64DecodeLen(text, len);
    if (cap >= 0) {
        // Exactly cap bytes, so ASan sees any write past them.
        std::vector<unsigned char> out(static_cast<size_t>(cap));
        unsigned char dummy = 0;
        int out_len = cap;
        int ret = ZvBase64::Decode(data, len, cap > 0 ? out.data() : &dummy, out_len);
        if (out_len < 0 || out_len > cap || (ret != 0 && ret != -4)) {
            abort();
        }
        if (ret == 0 && out_len > 0) {
            std::string encoded;
            std::string bytes(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(out_len));
            if (ZvBase64::Encode(bytes, &encoded) != 0) {
                abort();
            }
            std::string again;
            std::vector<unsigned char> back(static_cast<size_t>(out_len) + 3);
            int back_len = static_cast<int>(back.size());
            if (ZvBase64::Decode(reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()),
                                 back.data(), back_len) != 0 ||
                back_len != out_len || memcmp(back.data(), bytes.data(), bytes.size()) != 0) {
                abort();
            }
        }
    }
    std::string out;
    ZvBase64::Decode(std::string(text, size), &out);
    return 0;
}
