// The client half of bench_mem: used as a C client uses the library.
#include <binder/ProcessState.h>

#include <chrono>
#include <thread>

#include "NimbrelClientInterface.h"
#include "NimbrelExport.h"

namespace {
int32_t onEvent(int32_t, int32_t) { return 0; }
}  // namespace

extern "C" NIMBREL_EXPORT int bench_mem_run() {
    android::ProcessState::self()->startThreadPool();
    Nimbrel_RegisterOnReceiveEvent(onEvent);
    char answer[512] = {};
    for (int i = 0; i < 100; ++i) {
        if (Nimbrel_SendKeyCode(1, 28, 0, 0) != 0) return 1;
        if (Nimbrel_SendQuery(E_NIMBREL_QUERY_STATE, sizeof answer, answer) != 0) return 1;
    }
    // Long enough for the pool thread to have connected and settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
}
