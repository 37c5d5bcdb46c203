// Binder objects and helpers shared by the host binder's tests.
#pragma once

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace hbtest {

using namespace android;

// Transaction codes of the test service.
enum : uint32_t {
    // int32, int64, String8, CString, String16 -> the same back
    ECHO = IBinder::FIRST_CALL_TRANSACTION,
    FAIL_WITH,           // int32 status -> that status, after writing a reply
    SAME_TWICE,          // binder, binder -> int32 (1 when one proxy), the binder back
    CALL_BACK,           // binder -> calls it with CALLBACK_CODE(5): its status, its int32
    CALLING_PID,         // -> int32 getCallingPid(), int32 getCallingUid()
    HOLD,                // binder -> keeps it
    DROP,                // -> drops what HOLD kept
    GATHER,              // int32 n -> waits until n calls are inside at once, int32 max seen
    CALL_BACK_LATER,     // binder -> the same as CALL_BACK, from another thread of the service
};
constexpr uint32_t CALLBACK_CODE = 100;

// A BBinder whose onTransact is a function.
class FnBinder : public BBinder {
public:
    using Fn = std::function<status_t(uint32_t, const Parcel&, Parcel*)>;
    explicit FnBinder(Fn fn, String16 descriptor = String16("hbtest.Fn"))
        : mFn(std::move(fn)), mDescriptor(std::move(descriptor)) {}
    const String16& getInterfaceDescriptor() const override { return mDescriptor; }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code >= IBinder::FIRST_CALL_TRANSACTION && code <= IBinder::LAST_CALL_TRANSACTION) {
            return mFn(code, data, reply);
        }
        return BBinder::onTransact(code, data, reply, flags);
    }

private:
    Fn mFn;
    String16 mDescriptor;
};

// Counts live instances, so tests can see destruction in another process.
class CountedBinder : public BBinder {
public:
    static std::atomic<int> sLive;
    static std::atomic<int> sDestroyed;
    CountedBinder() { sLive++; }
    ~CountedBinder() override {
        sLive--;
        sDestroyed++;
    }
};

sp<IBinder> waitForService(const char* name, int timeoutMs = 5000);

}  // namespace hbtest
