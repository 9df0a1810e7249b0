#include <malloc.h>

#include <csignal>

#include "ostrand_application.h"

namespace {
// glibc would keep up to eight heaps per core, each holding what a burst of connections freed.
const int kMallocArenas = 4;
}  // namespace

int main(int argc, char** argv) {
    // A peer that vanishes mid-answer must never end the service.
    signal(SIGPIPE, SIG_IGN);
    mallopt(M_ARENA_MAX, kMallocArenas);

    OstrandApplication app;
    return app.RunService(argc, argv);
}
