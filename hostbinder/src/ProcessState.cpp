#include <binder/ProcessState.h>
#include "Internal.h"
namespace android {
ProcessStateImpl::ProcessStateImpl() {}
ProcessStateImpl& processImpl() { static ProcessStateImpl* s = new ProcessStateImpl(); return *s; }
uint64_t ProcessStateImpl::connect(bool) { return 0; }
status_t ProcessStateImpl::writeFrame(const std::vector<uint8_t>&, uint64_t) { return DEAD_OBJECT; }
void ProcessStateImpl::hubLost(uint64_t) {}
sp<BpBinder> ProcessStateImpl::proxyForHandle(int32_t h, uint64_t, bool) { return new BpBinder(h); }
sp<BpBinder> ProcessStateImpl::existingProxy(int32_t) { return nullptr; }
void ProcessStateImpl::proxyGone(BpBinder*) {}
void ProcessStateImpl::noteSent(BBinder*) {}
void ProcessStateImpl::nodeReleased(uint64_t, uint32_t) {}
sp<BBinder> ProcessStateImpl::localNode(uint64_t) { return nullptr; }
void ProcessStateImpl::queueObituary(const sp<BpBinder>&) {}
bool ProcessStateImpl::runLocalNotice() { return false; }
void ProcessStateImpl::startPool() {}
void ProcessStateImpl::spawnPooled(bool) {}
status_t ProcessStateImpl::setMaxThreads(size_t) { return NO_ERROR; }
ProcessState::ProcessState() {}
ProcessState::~ProcessState() {}
sp<ProcessState> ProcessState::self() { static ProcessState* s = [] { auto* p = new ProcessState(); p->incStrong(&s); return p; }(); return s; }
sp<IBinder> ProcessState::getContextObject(const sp<IBinder>&) { return getStrongProxyForHandle(0); }
void ProcessState::startThreadPool() {}
status_t ProcessState::setThreadPoolMaxThreadCount(size_t) { return NO_ERROR; }
sp<IBinder> ProcessState::getStrongProxyForHandle(int32_t h) { return processImpl().proxyForHandle(h, 0, false); }
void ProcessState::spawnPooledThread(bool) {}
}  // namespace android
