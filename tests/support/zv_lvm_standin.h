#ifndef TESTS_SUPPORT_ZV_LVM_STANDIN_H
#define TESTS_SUPPORT_ZV_LVM_STANDIN_H

// The recording LVM stand-in (lvm_standin.py) as a test drives it: its folder, the volumes of
// its state file, the runs it recorded, and its binding into a daemon's sandbox.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/zv_test_support.h"

namespace zvtest {

class LvmStandin {
public:
    // One volume of the state file. A volume's node is either /dev/<vg>/<name>, a link to
    // `file` while it is active (only in a sandbox whose /dev is an overlay), or `node`, a link
    // to `image` while it is active; with neither, no node ever appears.
    struct Volume {
        std::string vg;
        std::string name;
        std::string size = "1.00 MiB";
        bool active = false;
        int open = 0;
        std::string file;
        std::string node;
        std::string image;
    };

    // Points LVM_STANDIN_DIR at the stand-in's own folder.
    LvmStandin();
    LvmStandin(const LvmStandin&) = delete;
    LvmStandin& operator=(const LvmStandin&) = delete;

    const std::string& Path() const { return dir_.Path(); }
    std::string File(const std::string& name) const { return dir_.File(name); }

    // Writes the state file: these volumes, in this order.
    bool SetState(const std::vector<Volume>& volumes) const;
    // The volumes the state file has active, as "vg/name".
    std::set<std::string> Active() const;
    // The runs since the last clear, each its argument vector as invoked.
    std::vector<std::vector<std::string>> Calls() const;
    // The same, one line each, argv[0] by its tool name.
    std::vector<std::string> CallLines() const;
    void ClearCalls() const;

    // Gives this process a private mount namespace with the stand-in over /usr/sbin/lvm, for
    // tests that run the tools in process; before any thread exists (unshare of the mount
    // namespace needs a single thread). Fails fatally when it cannot (it needs root).
    static void BindInThisProcess();
    // Binds the stand-in over /usr/sbin/lvm in the box, before its daemon starts. With
    // dev_overlay the box's /dev is an overlay holding, for each active volume with a file, its
    // node (the host's own activations), and the stand-in makes and removes such nodes there;
    // `node` links are made or removed as the volumes' states say.
    void Bind(Sandbox* box, bool dev_overlay, const std::vector<Volume>& volumes) const;
    // Makes or removes the `node` links as the volumes' states say.
    static void LinkNodes(const std::vector<Volume>& volumes);
    // Where the volume's node is seen from this process for a daemon in the box.
    static std::string NodeSeen(const Sandbox& box, const Volume& v);
    // Whether any of the volumes has its node in /dev.
    static bool InDev(const std::vector<Volume>& volumes);

private:
    TempDir dir_;
};

}  // namespace zvtest

#endif
