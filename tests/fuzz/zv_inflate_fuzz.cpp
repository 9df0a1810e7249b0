// Compressed clusters come from images: whatever their bytes, inflation stays inside the output
// it is given and answers 0 or 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zv_common/zv_compress_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 1 << 20) {
        return 0;
    }
    size_t out_len = (static_cast<size_t>(data[0]) << 8 | data[1]) + 1;
    std::vector<unsigned char> out(out_len);  // exactly out_len, so ASan sees any write past it
    const unsigned char* in = data + 2;
    int in_len = static_cast<int>(size - 2);
    int r = ZvCompress::ZLibDecompress(out.data(), static_cast<int>(out_len), in, in_len);
    if (r != 0 && r != 1) {
        abort();
    }
    r = ZvCompress::ZLibDecompress2(out.data(), static_cast<int>(out_len), in, in_len);
    if (r != 0 && r != 1) {
        abort();
    }
    return 0;
}
