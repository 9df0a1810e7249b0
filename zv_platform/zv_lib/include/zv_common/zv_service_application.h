#ifndef ZV_COMMON_ZV_SERVICE_APPLICATION_H
#define ZV_COMMON_ZV_SERVICE_APPLICATION_H

#include <string>

#include "zv_common/zv_application.h"
#include "zv_netframwork/zv_conn_manager.h"

class ZvServiceListenConnection;
class ZvWorkClearThread;

// The process frame both services share: start-up with settings retries and the pid lock,
// the IPv4 and IPv6 listeners on one port, the clear thread and the event loop. A service
// supplies its settings, its listeners and its GlobalInit.
class ZvServiceApplication : public ZvApplication {
public:
    // The program's whole life: parse the command line (its result is not examined), detach
    // with -b, load the settings up to 60 times a second apart, take the pid lock, GlobalInit,
    // then passes of main a second apart for ever. -1 when start-up fails.
    int RunService(int argc, char** argv);

    // One pass: ends the process after -h or -v; the code when the listeners cannot be opened;
    // 0 when the exit flag was seen, 20 when a listener was found closed.
    int main(int argc, char** argv) override;

    // Opens each listener that is not up: 0 when at least one serves, else the first failing
    // code of Init, Bind (18) or Listen (19). A listener that fails is closed again, logged
    // once until it comes up, and retried by the next call (the event loop calls it every
    // second while one is missing).
    int InitConnection();
    int InitThreads();
    int CleanupConnection();
    void CleanupThreads();

    bool HelpOrVersionShown() const { return IsHelpOrVersionShown(); }

protected:
    explicit ZvServiceApplication(const char* log_source);
    ~ZvServiceApplication();

    struct ListenAddress {
        std::string ipv4;
        std::string ipv6;
        int port = -1;
    };

    // One load of the settings; prints its own failure.
    virtual bool LoadSettings() = 0;
    virtual std::string PidFilePath() = 0;
    // 0, or the code that ends start-up.
    virtual int GlobalInit() = 0;
    virtual ListenAddress ListenSettings() = 0;
    virtual ZvServiceListenConnection* NewListener() = 0;
    // Runs at the start of every pass, after the help-or-version check.
    virtual void BeginPass() {}
    // Read by the event loop between waits.
    virtual bool ExitRequested() { return false; }

    // Creates both listeners; 0, or 6 (neither kept).
    int CreateListeners();

    ZvServiceListenConnection* ipv4_listener_;
    ZvServiceListenConnection* ipv6_listener_;
    ZvConnManager conn_manager_;
    ZvWorkClearThread* clear_thread_;

private:
    void CloseListener(ZvServiceListenConnection* listener);
    void CloseListeners();
    int OpenListener(ZvServiceListenConnection* listener, const std::string& ip, int port);

    const char* log_source_;
    bool listener_up_[2] = {false, false};  // IPv4, IPv6
    bool failure_logged_[2] = {false, false};
};

#endif
