// The framework's two pool calls behind C names. Kept out of libNimbrel,
// whose promise is that it starts no threads of its own.
//
// Debian's packaging of the platform's Parcel.h, which IPCThreadState.h
// includes, uses these without including them.
#include <limits>
#include <memory>

#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>

#include "NimbrelPool.h"

void NimbrelPool_Start(void) { android::ProcessState::self()->startThreadPool(); }

void NimbrelPool_Join(void) { android::IPCThreadState::self()->joinThreadPool(); }
