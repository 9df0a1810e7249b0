// The VM model's records: defaults, deep copies, and a disk's mutex that no copy shares.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zv_module/vm/vm_kvm_util.h"

namespace {

// Declares the records without braces or values, so the numbers checked here must come from the
// records' own initialisers. Rows carry a label because one loop checks them all, and a mismatch
// would otherwise not tell which field it belongs to.
TEST(KvmRecords, FreshRecordsHoldTheirDefaults) {
    KvmVmConfig vm;
    KvmVmDisk disk;
    KvmBackendConnInfo backend;
    KvmInspurConnInfo inspur;
    KvmHpeConnInfo hpe;
    KvmXskyCephConnInfo xsky;
    KvmVmNetwork nic;
    KvmVmControllerInfo controller;
    KvmVmOtherDevice other;
    KvmIpAdressItem ip;
    // One wide signed type holds flags, counts and the -1 defaults alike; a flag shows up as 0 or
    // 1.
    struct Row {
        const char* what;
        long long value;
        long long expected;
    };
    const std::vector<Row> numbers = {
        {"cputune_quota", vm.cputune_quota, -1},
        {"os_type", vm.os_type, -1},
        {"isbindinghost", vm.isbindinghost, 1},
        {"snapshot_type", vm.snapshot_type, 0},
        {"openstack_start_mode", vm.openstack_start_mode, 0},
        {"is_rdp_enabled", vm.is_rdp_enabled, 0},
        {"memory_value", vm.memory_value, 0},
        {"has_numa_info", vm.has_numa_info, 0},
        {"kvm_version.qemu_ver", static_cast<long long>(vm.kvm_version.qemu_ver), 0},
        {"kvm_version.libvirt_ver", static_cast<long long>(vm.kvm_version.libvirt_ver), 0},
        {"disk.bootable", disk.bootable, 1},
        {"disk.is_backup_or_recovery", disk.is_backup_or_recovery, 1},
        {"disk.is_readonly", disk.is_readonly, 0},
        {"disk.is_thin", disk.is_thin, 0},
        {"disk.is_nova", disk.is_nova, 0},
        {"disk.disk_type", disk.disk_type, 0},
        {"disk.xml_disk_index", disk.xml_disk_index, 0},
        {"disk.config_cluster_size", disk.config_cluster_size, 0},
        {"disk.storage_pool.pool_type", disk.storage_pool.pool_type, 0},
        {"disk.storage_pool.pool_state", disk.storage_pool.pool_state, 0},
        {"disk.nbd_connection_info.nbd_port", disk.nbd_connection_info.nbd_port, 0},
        {"backend.is_nova", backend.is_nova, 0},
        {"nic.is_enabled", nic.is_enabled, 0},
        {"controller.attr_index", controller.attr_index, 0},
        {"controller.has_address", controller.has_address, 0},
        {"other.is_readonly", other.is_readonly, 0},
        {"ip.is_netmask", ip.is_netmask, 0},
    };
    for (const Row& row : numbers) {
        EXPECT_EQ(row.value, row.expected) << row.what;
    }
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"vm_name", vm.vm_name},
        {"src_vm_xml", vm.src_vm_xml},
        {"gurantee_value", vm.gurantee_value},
        {"disk.disk_path", disk.disk_path},
        {"disk.device_address.attr_type", disk.device_address.attr_type},
        {"backend nova images_type", backend.nova_backend_info.images_type},
        {"backend cinder volume_driver", backend.cinder_backend_info.volume_driver},
        {"inspur.ssh_port", inspur.ssh_port},
        {"inspur.iscsi_port", inspur.iscsi_port},
        {"inspur.san_type", inspur.san_type},
        {"hpe.ssh_port", hpe.ssh_port},
        {"xsky.iscsi_port", xsky.iscsi_port},
        {"xsky.sds_xms_endpoint", xsky.sds_xms_endpoint},
    };
    // Paired with the list above by position only: entries 7 and 8, "22" and "3260", belong to the
    // two inspur ports, entries 10 and 11 to hpe and xsky. A row added to one list needs its
    // partner at the same place in the other, as the loop runs to the length of the first.
    const std::vector<std::string> expected_texts = {"", "", "", "", "", "", "", "22", "3260", "", "22", "3260", ""};
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i].second, expected_texts[i]) << texts[i].first;
    }
    EXPECT_TRUE(vm.disk_list.empty() && vm.numaAffinity.empty() && vm.os_info.boot_dev_list.empty());
    EXPECT_TRUE(disk.feature_list.empty() && disk.qos_key_value_list.empty());
    EXPECT_TRUE(backend.nova_backend_info.key_value_list.empty() && backend.cinder_backend_info.key_value_list.empty());
}

// Changes each copy after it is made and then looks at the source, which must not have moved. It
// goes from a plain list up to a list inside a disk inside a VM, because a shallow copy at one
// level would not show at another.
TEST(KvmRecords, CopiesOwnTheirLists) {
    KvmVmCinderBackendItem cinder;
    cinder.key_value_list = {{"a", "1"}, {"b", "2"}};
    KvmVmCinderBackendItem cinder_copy = cinder;
    cinder_copy.key_value_list.push_back({"c", "3"});
    // Adding an entry tests the list itself; overwriting one in place tests that the entries are
    // separate too.
    cinder_copy.key_value_list[0].value = "changed";
    EXPECT_EQ(cinder.key_value_list.size(), 2u);
    EXPECT_EQ(cinder.key_value_list[0].value, "1");

    KvmVmNetwork nic;
    nic.ip_list.resize(2);
    nic.security_group_list.push_back({"uuid", "name"});
    nic.priority_attr_type = "high";
    KvmVmNetwork nic_copy(nic);
    nic_copy.ip_list.emplace_back();
    EXPECT_EQ(nic.ip_list.size(), 2u);
    EXPECT_EQ(nic_copy.priority_attr_type, "high");
    EXPECT_EQ(nic_copy.security_group_list[0].security_group_name, "name");

    KvmVmConfig vm;
    vm.vm_name = "vm";
    vm.disk_list.resize(2);
    vm.disk_list[1].disk_path = "/images/b.qcow2";
    // This list lies two levels down. The copy clears its own version before dropping the disk, so
    // the source must still hold one entry.
    vm.disk_list[1].cinder_backend_info.key_value_list = {{"k", "v"}};
    KvmVmConfig vm_copy = vm;
    vm_copy.disk_list[1].disk_path = "/other";
    vm_copy.disk_list[1].cinder_backend_info.key_value_list.clear();
    vm_copy.disk_list.pop_back();
    // Asserted, not just expected, because the next lines index the second disk.
    ASSERT_EQ(vm.disk_list.size(), 2u);
    EXPECT_EQ(vm.disk_list[1].disk_path, "/images/b.qcow2");
    EXPECT_EQ(vm.disk_list[1].cinder_backend_info.key_value_list.size(), 1u);

    // A fresh record assigned over a filled one restores every default.
    vm.cputune_quota = 5;
    // Both 5 and false differ from the defaults, so the checks below pass only if the assignment
    // overwrote them.
    vm.isbindinghost = false;
    vm = KvmVmConfig();
    EXPECT_TRUE(vm.disk_list.empty());
    EXPECT_EQ(vm.vm_name, "");
    EXPECT_EQ(vm.cputune_quota, -1);
    EXPECT_TRUE(vm.isbindinghost);
}

// Copy and move construction take a new mutex; assignment keeps the target's. Holding the source's
// mutex on another thread must neither block a copy nor hand the copy a locked mutex.
TEST(KvmRecords, DiskCopiesNeverShareOrCopyTheLock) {
    KvmVmDisk source;
    source.disk_path = "/images/a.qcow2";
    source.feature_list = {"lazy_refcounts"};
    // Two promises order the threads: the first tells that the holder has the mutex, the second
    // lets it go. Without the first, the copies could run before the lock was taken and would
    // prove nothing.
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        ASSERT_TRUE(source.mutex.Lock());
        locked.set_value();
        release.get_future().wait();
        source.mutex.Unlock();
    });
    locked.get_future().wait();

    // The async policy forces a separate thread, so a copy that blocks on the source's mutex
    // stalls there while the main thread can still time it out.
    auto copied = std::async(std::launch::async, [&] {
        KvmVmDisk copy(source);
        // If the locked state had been copied along, this would fail, since nobody could ever
        // unlock the copy.
        bool copy_free = copy.mutex.TryLock();
        if (copy_free) {
            copy.mutex.Unlock();
        }
        KvmVmDisk assigned;
        // Locked before the assignment on purpose. The failing TryLock afterwards shows that the
        // assignment neither replaced nor reset the target's mutex; it counts on a mutex that
        // refuses a second lock from its own thread.
        ASSERT_TRUE(assigned.mutex.Lock());
        assigned = source;  // the target keeps its own (locked) mutex
        bool still_locked = !assigned.mutex.TryLock();
        assigned.mutex.Unlock();
        KvmVmDisk moved(std::move(copy));
        bool moved_free = moved.mutex.TryLock();
        if (moved_free) {
            moved.mutex.Unlock();
        }
        EXPECT_TRUE(copy_free);
        EXPECT_TRUE(still_locked);
        EXPECT_TRUE(moved_free);
        EXPECT_EQ(assigned.disk_path, "/images/a.qcow2");
        EXPECT_EQ(moved.feature_list, std::vector<std::string>{"lazy_refcounts"});
        // A moved-from record stays usable.
        copy = source;
        EXPECT_EQ(copy.disk_path, "/images/a.qcow2");
    });
    // The outcome is only stored here. The holder must be released and joined before the assertion
    // may return, since destroying a joinable thread ends the program, and the future's destructor
    // would wait for a copy that is still blocked.
    bool done = copied.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    holder.join();
    ASSERT_TRUE(done) << "copying a disk blocked on the source's mutex";
    // Also rethrows an exception raised inside the task, which would otherwise go unnoticed.
    copied.get();

    // Growing a list of disks copies and moves them without trouble.
    std::vector<KvmVmDisk> disks;
    // No space is reserved, so the vector reallocates several times and carries the earlier disks
    // over. The last index and the first path show that values survive this.
    for (int i = 0; i < 50; ++i) {
        disks.push_back(source);
        disks.back().xml_disk_index = i;
    }
    EXPECT_EQ(disks[49].xml_disk_index, 49);
    EXPECT_EQ(disks[0].disk_path, "/images/a.qcow2");
}

}  // namespace
