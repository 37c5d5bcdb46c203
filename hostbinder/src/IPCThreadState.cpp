#include <binder/IPCThreadState.h>
#include "Internal.h"
#include <unistd.h>
namespace android {
class IPCThreadStateImpl {};
IPCThreadState::IPCThreadState() {}
IPCThreadState::~IPCThreadState() {}
IPCThreadState* IPCThreadState::self() { static thread_local IPCThreadState s; return &s; }
IPCThreadState* IPCThreadState::selfOrNull() { return self(); }
sp<ProcessState> IPCThreadState::process() { return ProcessState::self(); }
status_t IPCThreadState::clearLastError() { return NO_ERROR; }
pid_t IPCThreadState::getCallingPid() const { return getpid(); }
uid_t IPCThreadState::getCallingUid() const { return getuid(); }
int64_t IPCThreadState::clearCallingIdentity() { return 0; }
void IPCThreadState::restoreCallingIdentity(int64_t) {}
void IPCThreadState::flushCommands() {}
void IPCThreadState::joinThreadPool(bool) { for (;;) pause(); }
void IPCThreadState::stopProcess(bool) {}
status_t IPCThreadState::transact(int32_t, uint32_t, const Parcel&, Parcel*, uint32_t) { return DEAD_OBJECT; }
void IPCThreadState::shutdown() {}
}  // namespace android
