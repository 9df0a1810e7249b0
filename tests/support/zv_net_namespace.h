#ifndef TESTS_SUPPORT_ZV_NET_NAMESPACE_H
#define TESTS_SUPPORT_ZV_NET_NAMESPACE_H

#include <string>

namespace zvtest {

// Moves the calling thread into a fresh network namespace with its loopback up, so a test can
// use fixed ports (22) and every process it starts from this thread lives there too. The
// thread returns to its old namespace at destruction.
class NetNamespace {
public:
    NetNamespace() = default;
    ~NetNamespace() { Leave(); }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool Enter(std::string* why);
    void Leave();

private:
    int old_fd_ = -1;
};

}  // namespace zvtest

#endif
