#include "kvm_virt_net/velmora_work_thread.h"

// The base holds a pointer to the server before it is built; it is used only from Init on.
VelmoraWorkThread::VelmoraWorkThread() : ZvRpcWorkThread(&rpc_server_, "kvm_virt_net/velmora_work_thread") {}

VelmoraWorkThread::~VelmoraWorkThread() {}
