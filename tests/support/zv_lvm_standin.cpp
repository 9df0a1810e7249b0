#include "support/zv_lvm_standin.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>

#include "support/zv_standin_calls.h"

namespace zvtest {

LvmStandin::LvmStandin() { setenv("LVM_STANDIN_DIR", dir_.Path().c_str(), 1); }

bool LvmStandin::SetState(const std::vector<Volume>& volumes) const {
    Json::Value state(Json::arrayValue);
    for (const Volume& v : volumes) {
        Json::Value lv;
        lv["vg"] = v.vg;
        lv["name"] = v.name;
        lv["size"] = v.size;
        lv["active"] = v.active;
        lv["open"] = v.open;
        // The optional keys are left out when empty, and image is written only together with node.
        if (!v.file.empty()) {
            lv["file"] = v.file;
        }
        if (!v.node.empty()) {
            lv["node"] = v.node;
            lv["image"] = v.image;
        }
        state.append(lv);
    }
    return WriteFile(File("state.json"), Json::FastWriter().write(state));
}

std::set<std::string> LvmStandin::Active() const { return ReadStandinActiveLvs(File("state.json")); }

std::vector<std::vector<std::string>> LvmStandin::Calls() const { return ReadStandinCalls(File("calls")); }

std::vector<std::string> LvmStandin::CallLines() const {
    std::vector<std::string> lines;
    for (const std::vector<std::string>& argv : Calls()) {
        // Keeps what follows the last slash: "/usr/sbin/lvm" has it at 9, so the text from 10 on,
        // "lvm", stays. Without a slash, npos + 1 wraps to 0 and the whole name is kept.
        std::string joined = argv[0].substr(argv[0].rfind('/') + 1);
        for (size_t i = 1; i < argv.size(); ++i) {
            joined += " " + argv[i];
        }
        lines.push_back(joined);
    }
    return lines;
}

void LvmStandin::ClearCalls() const { unlink(File("calls").c_str()); }

void LvmStandin::BindInThisProcess() {
    ASSERT_EQ(0, unshare(CLONE_NEWNS)) << "needs root";
    // A new mount namespace can still share propagation with the old one. Making every mount
    // private first keeps the bind below from reaching the host.
    ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
    const std::string standin = std::string(ZV_TEST_SUPPORT_DIR) + "/lvm_standin.py";
    ASSERT_EQ(0, mount(standin.c_str(), "/usr/sbin/lvm", nullptr, MS_BIND, nullptr));
}

void LvmStandin::Bind(Sandbox* box, bool dev_overlay, const std::vector<Volume>& volumes) const {
    box->AddBind(std::string(ZV_TEST_SUPPORT_DIR) + "/lvm_standin.py", "/usr/sbin/lvm");
    if (dev_overlay) {
        setenv("LVM_STANDIN_DEV_OVERLAY", "1", 1);
        EXPECT_TRUE(WriteFile(box->Root() + "/overlay_dev", ""));
        for (const Volume& v : volumes) {
            if (v.active && !v.file.empty()) {
                // The group's folder must exist before the link; mkdir -p accepts one already made
                // for another volume of the same group.
                const std::string folder = box->Root() + "/.dev_upper/" + v.vg;
                EXPECT_EQ(0, RunArgv({"mkdir", "-p", folder}).exit_code) << folder;
                EXPECT_EQ(0, symlink(v.file.c_str(), NodeSeen(*box, v).c_str())) << v.name;
            }
        }
    }
    LinkNodes(volumes);
}

void LvmStandin::LinkNodes(const std::vector<Volume>& volumes) {
    for (const Volume& v : volumes) {
        if (v.node.empty()) {
            continue;
        }
        // symlink fails on an existing name, so the old link goes first. This also lets the
        // function run again after a state change, and leaves an inactive volume with no link.
        unlink(v.node.c_str());
        if (v.active) {
            EXPECT_EQ(0, symlink(v.image.c_str(), v.node.c_str())) << v.node;
        }
    }
}

std::string LvmStandin::NodeSeen(const Sandbox& box, const Volume& v) {
    // An explicit node wins; otherwise vg "vg0" and name "a" give "/.dev_upper/vg0/a" under the
    // box's root.
    return v.node.empty() ? box.Root() + "/.dev_upper/" + v.vg + "/" + v.name : v.node;
}

bool LvmStandin::InDev(const std::vector<Volume>& volumes) {
    for (const Volume& v : volumes) {
        if (!v.file.empty()) {
            return true;
        }
    }
    return false;
}

}  // namespace zvtest
