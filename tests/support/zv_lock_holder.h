#ifndef TESTS_SUPPORT_ZV_LOCK_HOLDER_H
#define TESTS_SUPPORT_ZV_LOCK_HOLDER_H

#include <sys/types.h>

#include <string>

namespace zvtest {

// Another process holding an exclusive flock(2) on a file, as a second opener would. Hold
// returns only once the lock is held, so a test never races the holder's start; the holder
// says when it lets go before the lock goes, so a waiter that got the lock can be checked to
// have waited for it.
class LockHolder {
public:
    LockHolder() {}
    ~LockHolder() { Release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Takes the lock (creating the file) in a child and keeps it for hold_ms; false when the
    // child did not hold it within 30 s.
    bool Hold(const std::string& path, int hold_ms);
    // True once the child has let go of the lock, or is letting go (it says so first).
    bool LetGo();
    // Ends the child at once (its lock goes with it) and reaps it.
    void Release();

private:
    pid_t pid_ = -1;
    int from_child_ = -1;
    bool let_go_ = false;
};

}  // namespace zvtest

#endif
