// Preloaded into a process a test means to kill at an exact point: a rename whose target's
// last name is ZV_HOLD_RENAME_TO first creates the file ZV_HOLD_MARKER, then never returns,
// so the test can end the process there (SIGKILL) with the step's inputs on disk.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int Holds(const char* to) {
    const char* name = getenv("ZV_HOLD_RENAME_TO");
    if (name == NULL || *name == '\0' || to == NULL) {
        return 0;
    }
    const char* slash = strrchr(to, '/');
    return strcmp(slash != NULL ? slash + 1 : to, name) == 0;
}

static void Hold(void) {
    const char* marker = getenv("ZV_HOLD_MARKER");
    if (marker != NULL) {
        int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
        }
    }
    for (;;) {
        pause();
    }
}

int rename(const char* from, const char* to) {
    if (Holds(to)) {
        Hold();
    }
    int (*next)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return next != NULL ? next(from, to) : -1;
}
