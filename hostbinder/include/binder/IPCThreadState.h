// A thread's state in the host binder: its own connection to the hub and the
// identity of the transaction it is serving.
#pragma once

#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/Errors.h>

#include <sys/types.h>

#include <cstdint>
#include <memory>

namespace android {

class IPCThreadStateImpl;

class HOSTBINDER_EXPORT IPCThreadState {
public:
    static IPCThreadState* self();
    static IPCThreadState* selfOrNull();

    sp<ProcessState> process();

    status_t clearLastError();

    // The sender of the transaction being served, as the hub saw it; the
    // thread's own process outside a transaction.
    pid_t getCallingPid() const;
    uid_t getCallingUid() const;
    int64_t clearCallingIdentity();
    void restoreCallingIdentity(int64_t token);

    // Returns once every reference change of this thread has reached the hub.
    void flushCommands();

    // Makes the calling thread a pool thread until the process ends.
    void joinThreadPool(bool isMain = true);
    void stopProcess(bool immediate = true);

    status_t transact(int32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags);

    static void shutdown();

private:
    friend class IPCThreadStateImpl;

    IPCThreadState();
    ~IPCThreadState();
    IPCThreadState(const IPCThreadState&) = delete;
    IPCThreadState& operator=(const IPCThreadState&) = delete;

    std::unique_ptr<IPCThreadStateImpl> mImpl;
};

}  // namespace android
