// This process's state in the host binder: its connection to the hub, its
// proxies by handle, and its pool of binder threads.
#pragma once

#include <binder/IBinder.h>
#include <utils/RefBase.h>

#include <cstddef>

namespace android {

class ProcessStateImpl;

class HOSTBINDER_EXPORT ProcessState : public virtual RefBase {
public:
    static sp<ProcessState> self();

    // Handle 0: the service manager.
    sp<IBinder> getContextObject(const sp<IBinder>& caller);

    // Starts the first pool thread (once); the hub may ask for more.
    void startThreadPool();
    // Pool threads that the host binder may run, counted with the first one.
    status_t setThreadPoolMaxThreadCount(size_t maxThreads);

    sp<IBinder> getStrongProxyForHandle(int32_t handle);

    void spawnPooledThread(bool isMain);

private:
    ProcessState();
    ~ProcessState() override;
    ProcessState(const ProcessState&) = delete;
    ProcessState& operator=(const ProcessState&) = delete;
};

}  // namespace android
