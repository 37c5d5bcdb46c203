// BpBinder: this process's proxy for a binder of another process, named by a
// handle that the hub gave this process.
#pragma once

#include <binder/IBinder.h>
#include <mutex>

#include <atomic>
#include <cstdint>
#include <vector>

namespace android {

class ProcessState;
class ProcessStateImpl;
class IPCThreadStateImpl;

class HOSTBINDER_EXPORT BpBinder : public IBinder {
public:
    explicit BpBinder(int32_t handle);

    inline int32_t handle() const { return mHandle; }

    const String16& getInterfaceDescriptor() const override;
    bool isBinderAlive() const override;
    status_t pingBinder() override;
    status_t dump(int fd, const Vector<String16>& args) override;

    status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags = 0) override;

    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0) override;
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                           uint32_t flags = 0,
                           wp<DeathRecipient>* outRecipient = nullptr) override;

    BpBinder* remoteBinder() override;

    // Called by the host binder when its driver reports the node dead.
    void sendObituary();

protected:
    ~BpBinder() override;

private:
    friend class ProcessStateImpl;

    struct Obituary {
        wp<DeathRecipient> recipient;
        void* cookie;
        uint32_t flags;
    };

    void markDead();

    const int32_t mHandle;
    // Handles are numbers of one driver's lifetime (a hub's; the kernel's
    // device has one for the process's life); a proxy of an earlier one is dead.
    uint64_t mGeneration = 0;
    std::atomic<bool> mAlive{true};
    // Handle deliveries this proxy absorbed; all are released with it.
    std::atomic<uint32_t> mReceipts{0};
    mutable std::mutex mLock;
    bool mObitsSent = false;
    bool mLinked = false;  // the driver was asked to report this node's death
    std::vector<Obituary> mObituaries;
    mutable String16 mDescriptorCache;
    mutable bool mDescriptorKnown = false;
};

}  // namespace android
