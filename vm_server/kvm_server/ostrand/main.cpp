#include <csignal>

#include "ostrand_application.h"

int main(int argc, char** argv) {
    // A peer that vanishes mid-answer must never end the service.
    signal(SIGPIPE, SIG_IGN);

    OstrandApplication app;
    return app.RunService(argc, argv);
}
