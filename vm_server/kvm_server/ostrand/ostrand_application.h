#ifndef OSTRAND_OSTRAND_APPLICATION_H
#define OSTRAND_OSTRAND_APPLICATION_H

#include <string>

#include "zv_common/zv_service_application.h"

class VmServerError;

// The disk service's process: start-up, the two listeners and the event loop.
class OstrandApplication : public ZvServiceApplication {
public:
    OstrandApplication();
    ~OstrandApplication();

    // 0, or 1 when the settings cannot be read again, 6 when a listener cannot be created.
    int GlobalInit() override;
    int GlobalCleanup();

protected:
    bool LoadSettings() override;
    std::string PidFilePath() override;
    ListenAddress ListenSettings() override;
    ZvServiceListenConnection* NewListener() override;

private:
    std::string install_path;
    VmServerError* error_describer;
};

#endif
