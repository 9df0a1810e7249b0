// A minimal service built on ZvApplication, started as a real process by zv_application_test.
// The -c path names its pid file. Exit codes: 0 after help or version, 2 after an argument
// error, 3 when detaching failed, 1 when the pid lock is not taken; otherwise it holds the lock
// until a signal ends it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <iostream>

#include "zv_common/zv_application.h"

class ProbeApplication : public ZvApplication {
public:
    int main(int argc, char** argv) override {
        bool parsed = ParseArgs(argc, argv);
        if (IsHelpOrVersionShown()) {
            return 0;
        }
        if (!parsed) {
            return 2;
        }
        if (IsRunInbackground()) {
            const pid_t starter = getppid();
            const pid_t first = getpid();
            if (!RunInbackground()) {
                return 3;
            }
            // Detached, it is handed to the starter (a subreaper): it must go when the starter
            // goes, once the first process, which ends at once, is gone.
            while (getppid() == first) {
                usleep(1000);
            }
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != starter) {
                return 3;
            }
        }
        if (!IsRunning(GetConfigPath())) {
            return 1;
        }
        std::cout << "locked " << getpid() << std::endl;
        for (;;) {
            pause();
        }
    }
};

int main(int argc, char** argv) {
    ProbeApplication app;
    return app.main(argc, argv);
}
