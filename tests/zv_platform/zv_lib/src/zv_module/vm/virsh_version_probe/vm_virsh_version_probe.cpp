// Prints the result of the virsh version lookup and the value it left: "RET VALUE". The value
// starts at 77, so an untouched value shows. Meant to run in a sandbox with a stand-in virsh.
#include <cstdint>
#include <iostream>

#include "zv_module/vm/vm_kvm_util.h"

int main() {
    uint64_t version = 77;
    int ret = KvmUtil::GetKvmVirshVersion(&version);
    std::cout << ret << " " << version << std::endl;
    return 0;
}
