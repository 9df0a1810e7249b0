/*
 * Runs the host service and returns its result as exit status.
 */
#include "velmora_application.h"

int main(int argc, char** argv) {
    VelmoraApplication app;
    return app.RunService(argc, argv);
}
