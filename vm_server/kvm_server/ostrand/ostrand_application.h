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
    // 0, or the first failing code of Init, Bind (18) or Listen (19); both listeners are
    // closed again on failure.
    int InitConnection();
    int InitThreads();
    int CleanupConnection();
    void CleanupThreads();
    int GlobalCleanup();

    bool HelpOrVersionShown() const { return IsHelpOrVersionShown(); }

private:
    void CloseListeners();

    OstrandListenConnection* ipv4_listener;
    OstrandListenConnection* ipv6_listener;
    ZvConnManager conn_manager;
    ZvWorkClearThread* clear_thread;
    std::string install_path;
    VmServerError* error_describer;
};

#endif
