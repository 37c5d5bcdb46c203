// The two callback entries of NimbrelClient. They run on a binder thread of
// this process and call the listener without the library lock, so that a
// listener may block or call back into the library.
#include "NimbrelClient.h"
#include "util_binder.h"
#include "util_dbg.h"
#include "util_threads.h"

using android::IPCThreadState;
using android::sp;

int32_t NimbrelClient::onReceiveEvent(int32_t evtType, int32_t index) {
    int callingPid = IPCThreadState::self()->getCallingPid();
    debugPrintf(2, "[NIMBREL]", "onReceiveEvent(callingPid %d)\n", callingPid);

    // The local reference keeps the listener alive across a concurrent
    // setListener; the lock is held only to copy it.
    sp<NimbrelListener> listener;
    {
        RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
        listener = mListener;
    }
    if (listener == nullptr) return -1;
    return listener->onReceiveEvent(evtType, index);
}

int32_t NimbrelClient::onReceiveMessage(int32_t evtType, const char* msg) {
    int callingPid = IPCThreadState::self()->getCallingPid();
    debugPrintf(2, "[NIMBREL]", "onReceiveMessage(callingPid %d)\n", callingPid);

    sp<NimbrelListener> listener;
    {
        RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
        listener = mListener;
    }
    if (listener == nullptr) return -1;
    return listener->onReceiveMessage(evtType, msg);
}
