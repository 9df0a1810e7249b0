#ifndef OSTRAND_OSTRAND_APPLICATION_H
#define OSTRAND_OSTRAND_APPLICATION_H

#include <string>

#include "zv_common/zv_application.h"
#include "zv_netframwork/zv_conn_manager.h"

class OstrandListenConnection;
class VmServerError;
class ZvWorkClearThread;

// The disk service's process: start-up, the two listeners and the event loop.
class OstrandApplication : public ZvApplication {
public:
    OstrandApplication();
    ~OstrandApplication();

    // One pass: the code when the listeners cannot be opened; otherwise it never returns.
    int main(int argc, char** argv) override;

    // 0, or 1 when the settings cannot be read again, 6 when a listener cannot be created.
    int GlobalInit();
    // Opens each listener that is not up: 0 when at least one serves, else the first failing
    // code of Init, Bind (18) or Listen (19). A listener that fails is closed again, logged
    // once until it comes up, and retried by the next call.
    int InitConnection();
    int InitThreads();
    int CleanupConnection();
    void CleanupThreads();
    int GlobalCleanup();

    bool HelpOrVersionShown() const { return IsHelpOrVersionShown(); }

private:
    void CloseListener(OstrandListenConnection* listener);
    void CloseListeners();
    int OpenListener(OstrandListenConnection* listener, const std::string& ip);

    OstrandListenConnection* ipv4_listener;
    OstrandListenConnection* ipv6_listener;
    ZvConnManager conn_manager;
    ZvWorkClearThread* clear_thread;
    std::string install_path;
    VmServerError* error_describer;
    bool listener_up[2] = {false, false};        // IPv4, IPv6
    bool failure_logged[2] = {false, false};
};

#endif
