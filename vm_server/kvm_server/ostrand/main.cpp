#include <malloc.h>

#include <csignal>
#include <iostream>
#include <string>

#include "ostrand_application.h"
#include "ostrand_config.h"
#include "zv_common/zv_util.h"

namespace {
const char* const kConfigPath = "/etc/backup_system/ostrand.conf.xml";
const int kConfigAttempts = 60;
// glibc would keep up to eight heaps per core, each holding what a burst of connections freed.
const int kMallocArenas = 4;
}  // namespace

int main(int argc, char** argv) {
    // A peer that vanishes mid-answer must never end the service.
    signal(SIGPIPE, SIG_IGN);
    mallopt(M_ARENA_MAX, kMallocArenas);

    OstrandApplication app;
    app.ParseArgs(argc, argv);
    if (app.IsRunInbackground()) {
        app.RunInbackground();
    }
    bool loaded = false;
    for (int attempt = 0; attempt < kConfigAttempts; ++attempt) {
        if (g_ostrand_conf.LoadConfigFile(kConfigPath)) {
            loaded = true;
            break;
        }
        std::cerr << "ostrand" << " load config file failed" << std::endl;
        ZvUtil::ZvSleep(1);
    }
    if (!loaded) {
        return -1;
    }
    if (!app.IsRunning(g_ostrand_conf.GetRunDir() + "/" + "ostrand.pid")) {
        return -1;
    }
    if (app.GlobalInit() != 0) {
        return -1;
    }
    for (;;) {
        app.main(argc, argv);
        ZvUtil::ZvSleep(1);
    }
}
