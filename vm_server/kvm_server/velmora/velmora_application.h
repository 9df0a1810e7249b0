#ifndef VELMORA_VELMORA_APPLICATION_H
#define VELMORA_VELMORA_APPLICATION_H

#include <string>

#include "zv_common/zv_service_application.h"

class VmServerError;

// The host service's process: start-up on its settings, the two listeners, the event loop,
// and the temporary folder cleared at every pass.
class VelmoraApplication : public ZvServiceApplication {
public:
    VelmoraApplication();
    ~VelmoraApplication();

    // 0, or 1 when the settings cannot be read again, 6 when a listener cannot be created.
    int GlobalInit() override;
    int GlobalCleanup();

protected:
    bool LoadSettings() override;
    std::string PidFilePath() override;
    ListenAddress ListenSettings() override;
    ZvServiceListenConnection* NewListener() override;
    void BeginPass() override;
    bool ExitRequested() override;

private:
    VmServerError* error_describer_;
};

// Tested by the event loop; nothing in the program sets it.
extern bool g_service_exit_flag;

#endif
