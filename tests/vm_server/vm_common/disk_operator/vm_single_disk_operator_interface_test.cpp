/*
 * Checks what VmFreeOperator does to an operator and to the caller's pointer. A recording subclass
 * appends a step when it is destroyed and when it is deleted. The string lives outside the object,
 * so the order can still be read once the object is gone. A second call on the null pointer must
 * add no step.
 */
#include "disk_operator/vm_single_disk_operator_interface.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Writes down what happens to it, in order.
class Recorded : public VmSingleDiskOperatorInterface {
public:
    explicit Recorded(std::string* steps) : steps_(steps) {}
    ~Recorded() override { *steps_ += "deleted;"; }
    void Destroy() override {
        *steps_ += "destroyed;";
        // The base version still runs, so recording the step does not replace its work.
        VmSingleDiskOperatorInterface::Destroy();
    }
    int OpenVdisk(const std::string&, int) override { return 0; }
    int CloseVdisk() override { return 0; }
    int GetVdiskMeta(int, void*) override { return 0; }
    int GetVdiskClusterOffsetAndTypeByNum(uint64_t, int*, uint64_t*, uint32_t*) override { return 0; }
    int GetVdiskMappedData(uint32_t, char*, uint64_t) override { return 0; }
    int ReadRawData(uint32_t, char*, uint64_t) override { return 0; }
    int WriteRawData(uint32_t, const char*, uint64_t) override { return 0; }

private:
    std::string* steps_;
};

TEST(VmFreeOperator, DestroysThenDeletesAndLeavesTheOwnerNull) {
    std::string steps;
    VmSingleDiskOperatorInterface* op = new Recorded(&steps);
    VmFreeOperator(&op);
    EXPECT_EQ(nullptr, op);
    EXPECT_EQ("destroyed;deleted;", steps);
    VmFreeOperator(&op);  // a null owner: nothing
    EXPECT_EQ(nullptr, op);
    EXPECT_EQ("destroyed;deleted;", steps);
}

}  // namespace
