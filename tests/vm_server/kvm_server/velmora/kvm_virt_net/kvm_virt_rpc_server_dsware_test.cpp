// Request 43 of the host service, run as a real process in a private mount namespace whose
// /etc/backup_system is a sandbox folder, with the recording vbs_cli stand-in first on its PATH.
// Records are written as the disk service writes them (by the driver probe in the same
// sandbox, or by hand for the odd ones); a second process holds a volume's lock through the
// same lock code the disk service uses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../velmora_test_daemon.h"
#include "support/zv_dsware_standin.h"

namespace {

using Calls = std::vector<std::vector<std::string>>;

const int kClean = 43;

std::vector<std::string> Detach(const std::string& name) { return {"vbs_cli", "-c", "detach", "-v", name}; }

// Any failure of stat counts as not existing.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The JSON answer as the compact writer gives it, with its line feed and NUL.
std::string Answer(const std::string& task, const std::string& resources_json, int count) {
    // The keys come in alphabetical order, and "resources" is left out when nothing is listed:
    // Answer("t9", "", 0) gives {"count":0,"task_id":"t9"} with the line feed and the NUL.
    std::string text = "{\"count\":" + std::to_string(count);
    if (count > 0) {
        text += ",\"resources\":" + resources_json;
    }
    return text + ",\"task_id\":\"" + task + "\"}\n" + std::string(1, '\0');
}

class DswareCleanTest : public ::testing::Test {
protected:
    // tools keeps to the daemon's sandbox, so daemon must be declared before it: members are built
    // in the order of declaration and destroyed in reverse.
    DswareCleanTest() : tools(&daemon.box) {}

    void SetUp() override {
        const char* path = getenv("PATH");
        // Copied at once, because the setenv below may invalidate the pointer getenv returned.
        saved_path_ = path != nullptr ? path : "";
        setenv("PATH", tools.PathValue().c_str(), 1);
        ASSERT_TRUE(daemon.Start()) << daemon.Err();
        // The daemon has inherited its environment by now; the test's own commands go back to the
        // usual PATH.
        setenv("PATH", saved_path_.c_str(), 1);
        ASSERT_TRUE(client.Connect(daemon.port));
    }

    rpctest::Ack Clean(const std::string& body) { return client.Call(kClean, body); }

    // A volume can have two records side by side. Record("t", "vm1", "b1", true) is
    // mount/t-vm1-b1-diff, and with false it is mount/t-vm1-b1.
    std::string Record(const std::string& task, const std::string& vm, const std::string& volume, bool bitmap) {
        return tools.KvmPath("mount/" + task + "-" + vm + "-" + volume + (bitmap ? "-diff" : ""));
    }
    std::string CopyPath(const std::string& name) const { return tools.KvmPath("volume/" + name); }
    // The same copy as CopyPath, but by the path the daemon sees in its mount namespace. Records
    // must hold this form, since the daemon is the one that reads them.
    std::string InsideCopy(const std::string& name) const {
        return "/etc/backup_system/fusion_compute_kvm/volume/" + name;
    }

    // A data volume attached here and its record; and a bitmap copy with its "-diff" record.
    std::string LeaveData(const std::string& task, const std::string& vm, const std::string& volume) {
        // The record's text is the volume's name, a comma and the device it was attached as, so
        // the volume must be attached before the record can be written.
        tools.AddVolume(volume);
        std::string dev = tools.AttachHere(volume);
        WriteRecord(Record(task, vm, volume, false), volume + "," + dev);
        return dev;
    }
    // For volume b1 this makes the file volume/bm_b1 and a record whose text is "bm_b1," followed
    // by the copy's path as the daemon sees it.
    void LeaveBitmap(const std::string& task, const std::string& vm, const std::string& volume) {
        zvtest::RunArgv({"mkdir", "-p", tools.KvmPath("volume")});
        zvtest::WriteFile(CopyPath("bm_" + volume), "bitmap");
        WriteRecord(Record(task, vm, volume, true), "bm_" + volume + "," + InsideCopy("bm_" + volume));
    }
    void WriteRecord(const std::string& path, const std::string& text) {
        zvtest::RunArgv({"mkdir", "-p", tools.KvmPath("mount")});
        zvtest::WriteFile(path, text, 0600);
    }

    velmoratest::Daemon daemon;
    zvtest::DswareStandin tools;
    velmoratest::Client client;
    std::string saved_path_;
};

TEST_F(DswareCleanTest, RequestsRefusedBeforeAnythingIsCleaned) {
    // Many of the bodies below name this task, VM and volume, so a request that was wrongly
    // carried out would find something to clean.
    LeaveData("t1", "vm1", "v1");
    struct Case {
        const char* name;
        std::string body;
        int code;
    };
    // A missing body or task_id gives 4, and so does an empty task_id. Text that cannot be parsed
    // and values of the wrong kind both give 119. The 5000 nested arrays must also end in an
    // answer and not in the end of the service.
    const Case cases[] = {
        {"no body", "", 4},
        {"only a NUL", std::string(1, '\0'), 119},
        {"not JSON", "{\"task_id\":", 119},
        {"nested past the reader's depth", std::string(5000, '[') + std::string(5000, ']'), 119},
        {"task_id empty", "{\"task_id\":\"\",\"resources\":[{\"vm_id\":\"vm1\",\"volume_ids\":\"v1\"}]}", 4},
        {"task_id missing", "{\"resources\":[{\"vm_id\":\"vm1\",\"volume_ids\":\"v1\"}]}", 4},
        {"task_id an object", "{\"task_id\":{}}", 119},
        {"root an array", "[{\"task_id\":\"t1\"}]", 119},
        {"root a string", "\"t1\"", 119},
        {"resources an object", "{\"task_id\":\"t1\",\"resources\":{\"vm_id\":\"vm1\",\"volume_ids\":\"v1\"}}", 119},
        {"resources a string", "{\"task_id\":\"t1\",\"resources\":\"vm1\"}", 119},
        {"element not an object", "{\"task_id\":\"t1\",\"resources\":[\"vm1\"]}", 119},
        {"vm_id an array", "{\"task_id\":\"t1\",\"resources\":[{\"vm_id\":[\"vm1\"],\"volume_ids\":\"v1\"}]}", 119},
        {"volume_ids an object", "{\"task_id\":\"t1\",\"resources\":[{\"vm_id\":\"vm1\",\"volume_ids\":{}}]}", 119},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rpctest::Ack a = Clean(c.body);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.header.type, 2);
        EXPECT_EQ(a.header.opcode, kClean);
        EXPECT_EQ(a.header.result, c.code);
        EXPECT_EQ(a.body, "");
    }
    EXPECT_TRUE(tools.Calls().empty());
    EXPECT_TRUE(Exists(Record("t1", "vm1", "v1", false)));
    EXPECT_NE(daemon.Log().find("caught unexception message, message: "), std::string::npos);

    // A wrong-kind value after a good element: what was cleaned stays cleaned, nothing after it
    // is touched, and the service goes on serving.
    LeaveData("t2", "vm2", "v2");
    // Elements are handled in order: v1 is cleaned, the array given as volume_ids ends the request
    // with 119, and the third element is never reached.
    rpctest::Ack a = Clean(
        "{\"task_id\":\"t1\",\"resources\":[{\"vm_id\":\"vm1\",\"volume_ids\":\"v1\"},"
        "{\"vm_id\":\"vm2\",\"volume_ids\":[\"v2\"]},{\"vm_id\":\"vm2\",\"volume_ids\":\"v2\"}]}");
    EXPECT_EQ(a.header.result, 119);
    EXPECT_FALSE(Exists(Record("t1", "vm1", "v1", false)));
    EXPECT_EQ(tools.Calls(), (Calls{Detach("v1")}));
    EXPECT_TRUE(tools.AttachedHere("v2"));
    // The same connection still gets a regular answer, here for a task without resources.
    EXPECT_EQ(Clean("{\"task_id\":\"t9\"}").body, Answer("t9", "", 0));
}

TEST_F(DswareCleanTest, WhatIsCleanedAndWhatIsListed) {
    // Setup is a function so that it runs just before its own case and not while the table is
    // built. The cases share one daemon and one sandbox, so the ones that leave records use volume
    // names of their own.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string resources;  // the request's "resources" value
        std::string listed;     // the answer's "resources" value, "" for count 0
        int count;
        Calls calls;
    };
    std::vector<Case> cases;
    cases.push_back({"no resources key", [] {}, "", "", 0, {}});
    cases.push_back({"empty array", [] {}, "[]", "", 0, {}});
    cases.push_back({"no record here", [] {}, "[{\"vm_id\":\"vm1\",\"volume_ids\":\"n1\"}]",
                     "[{\"vm_id\":\"vm1\",\"volume_ids\":\"n1\"}]", 1, {}});
    cases.push_back({"attached data volume",
                     [this] { LeaveData("t", "vm1", "a1"); },
                     "[{\"vm_id\":\"vm1\",\"volume_ids\":\"a1\"}]", "", 0, {Detach("a1")}});
    cases.push_back({"device gone", [this] { WriteRecord(Record("t", "vm1", "g1", false), "g1,/nonexistent/sdq"); },
                     "[{\"vm_id\":\"vm1\",\"volume_ids\":\"g1\"}]", "", 0, {}});
    // Although these two return codes are not 0, the volume counts as cleaned and is not listed.
    for (const char* code : {"50151404", "50151601"}) {
        cases.push_back({code,
                         [this, code] {
                             // code is captured by value, because this runs long after the loop
                             // that sets it has ended.
                             LeaveData("t", "vm1", std::string("d") + code);
                             tools.Script("vbs_cli detach", std::string("ret_code=") + code + "\nret_desc=x\n");
                         },
                         std::string("[{\"vm_id\":\"vm1\",\"volume_ids\":\"d") + code + "\"}]", "", 0,
                         {Detach(std::string("d") + code)}});
    }
    // The answer lacks ret_desc, so the volume is listed as not cleaned even though ret_code is 0.
    cases.push_back({"detach answers one value",
                     [this] {
                         LeaveData("t", "vm1", "o1");
                         tools.Script("vbs_cli detach", "ret_code=0\n");
                     },
                     "[{\"vm_id\":\"vm1\",\"volume_ids\":\"o1\"}]", "[{\"vm_id\":\"vm1\",\"volume_ids\":\"o1\"}]", 1,
                     {Detach("o1")}});
    // The scripted answer is meant for this case alone: "both records" below expects a plain
    // success without a script of its own.
    cases.push_back({"detach fails",
                     [this] {
                         LeaveData("t", "vm1", "f1");
                         tools.Script("vbs_cli detach", "ret_code=50159999\nret_desc=io error\n");
                     },
                     "[{\"vm_id\":\"vm1\",\"volume_ids\":\"f1\"}]", "[{\"vm_id\":\"vm1\",\"volume_ids\":\"f1\"}]", 1,
                     {Detach("f1")}});
    // The copy and its record are removed, as the checks after the loop show, but the volume is
    // still listed because it has no data record.
    cases.push_back({"only the -diff record", [this] { LeaveBitmap("t", "vm1", "b1"); },
                     "[{\"vm_id\":\"vm1\",\"volume_ids\":\"b1\"}]", "[{\"vm_id\":\"vm1\",\"volume_ids\":\"b1\"}]", 1,
                     {}});
    // One detach call is expected for the two records, because the bitmap copy is a file and not
    // an attached volume.
    cases.push_back({"both records",
                     [this] {
                         LeaveBitmap("t", "vm1", "c1");
                         LeaveData("t", "vm1", "c1");
                     },
                     "[{\"vm_id\":\"vm1\",\"volume_ids\":\"c1\"}]", "", 0, {Detach("c1")}});
    // There is no comma and so no device in the record: nothing is detached, the volume is listed
    // and the record stays.
    cases.push_back({"a record holding only a name", [this] { WriteRecord(Record("t", "vm1", "r1", false), "r1"); },
                     "[{\"vm_id\":\"vm1\",\"volume_ids\":\"r1\"}]", "[{\"vm_id\":\"vm1\",\"volume_ids\":\"r1\"}]", 1,
                     {}});
    // Colons in the VM id become hyphens, both in the record's name and in the answer. k1 has a
    // record and is cleaned; k2 has none and is listed.
    cases.push_back({"colon in the VM id",
                     [this] { LeaveData("t", "vm-a-b", "k1"); },
                     "[{\"vm_id\":\"vm:a:b\",\"volume_ids\":\"k1,k2\"}]", "[{\"vm_id\":\"vm-a-b\",\"volume_ids\":\"k2\"}]",
                     1, {Detach("k1")}});
    // Entries of one VM are merged and the answer is in order of the VM id, so vm0 comes first
    // although vm1 was sent first. The first w1 is detached, the second finds no record any more
    // and is listed, and the empty part after the comma adds nothing.
    cases.push_back({"one VM twice, a volume twice, a trailing comma",
                     [this] { LeaveData("t", "vm1", "w1"); },
                     "[{\"vm_id\":\"vm1\",\"volume_ids\":\"w1,w1,\"},{\"vm_id\":\"vm0\",\"volume_ids\":\"x0\"},"
                     "{\"vm_id\":\"vm1\",\"volume_ids\":\"w2\"}]",
                     "[{\"vm_id\":\"vm0\",\"volume_ids\":\"x0\"},{\"vm_id\":\"vm1\",\"volume_ids\":\"w1,w2\"}]", 2,
                     {Detach("w1")}});
    cases.push_back({"empty vm_id or volume_ids skipped", [] {},
                     "[{\"vm_id\":\"\",\"volume_ids\":\"e1\"},{\"vm_id\":\"vm1\"},{\"vm_id\":null,\"volume_ids\":\"e2\"}]",
                     "", 0, {}});
    cases.push_back({"numbers read as text", [] {}, "[{\"vm_id\":7,\"volume_ids\":8}]",
                     "[{\"vm_id\":\"7\",\"volume_ids\":\"8\"}]", 1, {}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        // Cleared after the setup, so that only calls made by the request itself are compared.
        tools.ClearCalls();
        // An empty resources text leaves the key out altogether, which is not the same input as an
        // empty array.
        std::string body = "{\"task_id\":\"t\"" + (c.resources.empty() ? "" : ",\"resources\":" + c.resources) + "}";
        rpctest::Ack a = Clean(body);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.header.opcode, kClean);
        EXPECT_EQ(a.header.result, 0);
        EXPECT_EQ(a.body, Answer("t", c.listed, c.count));
        EXPECT_EQ(tools.Calls(), c.calls);
    }
    // Cleaned records and copies are gone, failed ones stay; lock files stay for the next user.
    EXPECT_FALSE(Exists(Record("t", "vm1", "a1", false)));
    EXPECT_FALSE(tools.AttachedHere("a1"));
    EXPECT_FALSE(Exists(Record("t", "vm1", "g1", false)));
    EXPECT_TRUE(Exists(Record("t", "vm1", "o1", false)));
    EXPECT_TRUE(Exists(Record("t", "vm1", "f1", false)));
    EXPECT_TRUE(tools.AttachedHere("f1"));
    EXPECT_FALSE(Exists(Record("t", "vm1", "b1", true)));
    EXPECT_FALSE(Exists(CopyPath("bm_b1")));
    EXPECT_FALSE(Exists(Record("t", "vm1", "c1", true)));
    EXPECT_FALSE(Exists(Record("t", "vm1", "c1", false)));
    EXPECT_TRUE(Exists(Record("t", "vm1", "r1", false)));
    EXPECT_FALSE(Exists(Record("t", "vm-a-b", "k1", false)));
    // n1 never had a record and still has a lock file, so the lock is taken before the record is
    // looked for.
    EXPECT_TRUE(Exists(tools.KvmPath("lock/n1")));
    EXPECT_TRUE(Exists(tools.KvmPath("lock/a1")));
}

TEST_F(DswareCleanTest, UnsafeIdsAreListedAndTouchNoFile) {
    zvtest::WriteFile(daemon.box.Root() + "/victim", "x");
    zvtest::WriteFile(daemon.box.EtcDir() + "/victim-vm1-v1", "v1," + daemon.box.Root() + "/victim");
    for (const char* bad : {"../victim", "a/b", ".."}) {
        SCOPED_TRACE(bad);
        std::string b = bad;
        // Each id takes its turn as the task, the VM and the volume, since all three become part
        // of a record's file name.
        for (const std::string& body :
             {"{\"task_id\":\"" + b + "\",\"resources\":[{\"vm_id\":\"vm1\",\"volume_ids\":\"v1\"}]}",
              std::string("{\"task_id\":\"t\",\"resources\":[{\"vm_id\":\"") + b + "\",\"volume_ids\":\"v1\"}]}",
              std::string("{\"task_id\":\"t\",\"resources\":[{\"vm_id\":\"vm1\",\"volume_ids\":\"") + b + "\"}]}"}) {
            rpctest::Ack a = Clean(body);
            EXPECT_EQ(a.header.result, 0);
            // Such an id does not fail the request: the result is 0 and the volume is listed as
            // not cleaned.
            EXPECT_NE(a.body.find("\"count\":1"), std::string::npos) << a.body;
        }
    }
    EXPECT_TRUE(tools.Calls().empty());
    EXPECT_TRUE(Exists(daemon.box.Root() + "/victim"));
    EXPECT_TRUE(Exists(daemon.box.EtcDir() + "/victim-vm1-v1"));
    // Not even the lock folder was made, so the ids are checked before a lock is taken.
    EXPECT_FALSE(Exists(tools.KvmPath("lock")));
}

TEST_F(DswareCleanTest, ABitmapRecordNamingAFileOutsideTheCopiesIsKept) {
    std::string victim = daemon.box.Root() + "/precious";
    zvtest::WriteFile(victim, "not a bitmap copy");
    // The record has the usual form, but its path leads outside the folder of bitmap copies.
    WriteRecord(Record("t", "vm1", "p1", true), "bm," + victim);
    LeaveData("t", "vm1", "p1");
    rpctest::Ack a = Clean("{\"task_id\":\"t\",\"resources\":[{\"vm_id\":\"vm1\",\"volume_ids\":\"p1\"}]}");
    // The data record is still cleaned; the forged record and its target stay.
    EXPECT_EQ(a.body, Answer("t", "", 0));
    EXPECT_EQ(zvtest::ReadFile(victim), "not a bitmap copy");
    EXPECT_TRUE(Exists(Record("t", "vm1", "p1", true)));
    EXPECT_FALSE(Exists(Record("t", "vm1", "p1", false)));
}

TEST_F(DswareCleanTest, AVolumeLockedThroughoutIsListedAfterTheWaitsAndKept) {
    LeaveBitmap("t", "vm1", "l1");
    LeaveData("t", "vm1", "l1");
    // The disk service's side holds the data volume's lock, through the same lock code.
    pid_t holder = tools.StartLockHolder("l1", 60);
    ASSERT_GT(holder, 0);
    // The answer comes after both waits, later than the client's usual read time-out.
    struct timeval tv = {60, 0};
    setsockopt(client.peer.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    auto start = std::chrono::steady_clock::now();
    rpctest::Ack a = Clean("{\"task_id\":\"t\",\"resources\":[{\"vm_id\":\"vm1\",\"volume_ids\":\"l1\"}]}");
    // A duration in double counts seconds with their fraction, which the bounds below are given
    // in.
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    zvtest::StopProcess(holder);
    EXPECT_EQ(a.body, Answer("t", "[{\"vm_id\":\"vm1\",\"volume_ids\":\"l1\"}]", 1));
    // Two records, each given up after a little more than 10 seconds.
    EXPECT_GE(waited, 20.0);
    EXPECT_LT(waited, 30.0);
    EXPECT_TRUE(Exists(Record("t", "vm1", "l1", true)));
    EXPECT_TRUE(Exists(Record("t", "vm1", "l1", false)));
    // detach must not be called for a volume whose lock was never obtained.
    EXPECT_TRUE(tools.Calls().empty());
    // The log gives the path inside the daemon's mount namespace, not the sandbox path the test
    // uses.
    EXPECT_NE(daemon.Log().find("[ERROR:1#Generic error]: lock file error, path: "
                                "/etc/backup_system/fusion_compute_kvm/lock/l1"),
              std::string::npos);
}

TEST_F(DswareCleanTest, RecordsTheDiskServiceWroteAreCleanedByTheRequest) {
    // The driver writes both records for task "t", VM "vm-7" (from "vm:7") and volume "s1".
    tools.AddVolume("s1");
    std::string dev = tools.AttachHere("s1");
    zvtest::RunArgv({"mkdir", "-p", tools.KvmPath("volume")});
    zvtest::WriteFile(CopyPath("bm_s1"), "bitmap");
    // The probe takes several commands in one run, separated by ":". The last value of each save
    // chooses the record: 0 for the data record, 1 for the one with "-diff".
    zvtest::CommandResult r = daemon.box.Run(
        {std::string(ZV_PROBE_DIR) + "/fusion_compute_disk_driver_probe", daemon.box.Root() + "/probe_log", "task=t",
         "vm=vm-7", "volume=s1", ":", "save", "s1," + dev, "0", ":", "save", "bm_s1," + InsideCopy("bm_s1"), "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Checked before the request, so that the missing records afterwards are due to the cleaning,
    // and so that the driver's file names agree with those Record builds.
    ASSERT_TRUE(Exists(Record("t", "vm-7", "s1", false)));
    ASSERT_TRUE(Exists(Record("t", "vm-7", "s1", true)));
    // The request uses the id with the colon, and the daemon has to turn it into "vm-7" to find
    // the driver's records.
    rpctest::Ack a = Clean("{\"task_id\":\"t\",\"resources\":[{\"vm_id\":\"vm:7\",\"volume_ids\":\"s1\"}]}");
    EXPECT_EQ(a.body, Answer("t", "", 0));
    EXPECT_EQ(tools.Calls(), (Calls{Detach("s1")}));
    EXPECT_FALSE(Exists(Record("t", "vm-7", "s1", false)));
    EXPECT_FALSE(Exists(Record("t", "vm-7", "s1", true)));
    EXPECT_FALSE(Exists(CopyPath("bm_s1")));
    EXPECT_FALSE(tools.AttachedHere("s1"));
}

}  // namespace
