/*
 * Defines CountedBinder's per-process counters and a wait that polls the service manager until a
 * name resolves, returning null when the time runs out.
 */
#include "TestBinders.h"

#include <MultiProcess.h>

namespace hbtest {

std::atomic<int> CountedBinder::sLive{0};
std::atomic<int> CountedBinder::sDestroyed{0};

sp<IBinder> waitForService(const char* name, int timeoutMs) {
    sp<IBinder> binder;
    nimbrel_test::waitUntil(
        [&] {
            binder = defaultServiceManager()->checkService(String16(name));
            return binder != nullptr;
        },
        std::chrono::milliseconds(timeoutMs));
    return binder;
}

}  // namespace hbtest
