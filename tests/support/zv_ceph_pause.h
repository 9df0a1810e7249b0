#ifndef TESTS_SUPPORT_ZV_CEPH_PAUSE_H
#define TESTS_SUPPORT_ZV_CEPH_PAUSE_H

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>

#include "support/zv_ceph_cluster.h"
#include "support/zv_test_support.h"

namespace zvtest {

// Stops one daemon of this program's own cluster ("osd.0", "mon.a") by its pid file, so that
// it takes connections and answers nothing; resumed by Resume or at destruction at the latest,
// also when the test fails.
class CephPause {
public:
    explicit CephPause(const std::string& name) {
        const std::string conf = CephCluster::Instance()->Conf();
        const std::string text = ReadFile(conf.substr(0, conf.rfind('/')) + "/run/" + name + ".pid");
        pid_ = static_cast<pid_t>(atol(text.c_str()));
    }
    ~CephPause() { Resume(); }
    CephPause(const CephPause&) = delete;
    CephPause& operator=(const CephPause&) = delete;

    bool Stop() {
        stopped_ = pid_ > 0 && kill(pid_, SIGSTOP) == 0;
        return stopped_;
    }
    void Resume() {
        if (stopped_) {
            kill(pid_, SIGCONT);
            stopped_ = false;
        }
    }

private:
    pid_t pid_ = -1;
    bool stopped_ = false;
};

}  // namespace zvtest

#endif
