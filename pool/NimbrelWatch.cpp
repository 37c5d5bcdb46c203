// The watch of the browser service: one thread that holds the service's
// binder while it is there, hears its death (a death notice on a binder
// thread, or a failed ping each second when the process has none) and then
// looks the name up every 200 ms until a new service answers.
//
// Threads: the watch thread runs onChange without any lock of ours held; the
// death notice runs on a binder thread and only sets a flag under gMutex.
// gMutex guards everything below; NimbrelWatch_Stop joins the thread.
#include <limits>
#include <memory>

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <utils/String16.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "NimbrelClientInterface.h"
#include "NimbrelWatch.h"

namespace {

using android::IBinder;
using android::sp;

// The name the library looks the service up by.
const char kServiceName[] = "halvex.nimbrel";
constexpr auto kLookEvery = std::chrono::milliseconds(200);
constexpr auto kPingEvery = std::chrono::seconds(1);

using ChangeCallback = void (*)(int32_t, void*);

std::mutex gMutex;
std::condition_variable gWake;
std::thread gThread;
bool gRunning = false;
bool gStop = false;
bool gDied = false;  // the death notice of the binder held came

class DeathRecipient : public IBinder::DeathRecipient {
public:
    void binderDied(const android::wp<IBinder>&) override {
        std::lock_guard<std::mutex> lock(gMutex);
        gDied = true;
        gWake.notify_all();
    }
};

// The service's binder when it is published and answers, else null.
sp<IBinder> findService() {
    sp<IBinder> binder =
        android::defaultServiceManager()->checkService(android::String16(kServiceName));
    // A name whose service was just killed may still be listed until the
    // hub has seen the death: the ping tells.
    if (binder == nullptr || binder->pingBinder() != android::NO_ERROR)
        return nullptr;
    return binder;
}

void watch(sp<IBinder> current, ChangeCallback onChange, void* context) {
    const sp<DeathRecipient> recipient = new DeathRecipient();
    if (current != nullptr)
        current->linkToDeath(recipient);
    std::unique_lock<std::mutex> lock(gMutex);
    while (!gStop) {
        if (current != nullptr) {
            bool died = gWake.wait_for(lock, kPingEvery, [] { return gStop || gDied; }) && gDied;
            if (gStop)
                break;
            if (!died) {
                lock.unlock();
                died = current->pingBinder() != android::NO_ERROR;
                lock.lock();
            }
            if (!died)
                continue;
            gDied = false;
            current->unlinkToDeath(recipient);
            current.clear();
            lock.unlock();
            onChange(NIMBREL_WATCH_GONE, context);
            lock.lock();
        } else {
            lock.unlock();
            sp<IBinder> found = findService();
            if (found != nullptr) {
                found->linkToDeath(recipient);
                onChange(NIMBREL_WATCH_THERE, context);
            }
            lock.lock();
            current = found;
            if (current == nullptr)
                gWake.wait_for(lock, kLookEvery, [] { return gStop; });
        }
    }
    if (current != nullptr)
        current->unlinkToDeath(recipient);
}

}  // namespace

int32_t NimbrelWatch_Start(void (*onChange)(int32_t what, void* context), void* context) {
    if (onChange == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(gMutex);
    if (gRunning)
        return -1;
    sp<IBinder> current = findService();
    gRunning = true;
    gStop = false;
    gDied = false;
    gThread = std::thread(watch, current, onChange, context);
    return current != nullptr ? 1 : 0;
}

void NimbrelWatch_Stop(void) {
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!gRunning)
            return;
        gStop = true;
        gRunning = false;
        ending = std::move(gThread);
    }
    gWake.notify_all();
    ending.join();
}

void NimbrelWatch_Leave(void) {
    NimbrelWatch_Stop();
    Nimbrel_ReInit();
}
