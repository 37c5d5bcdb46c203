// Binder threads for C programs. libNimbrel starts no threads, so a process
// hears only the events that answer its own commands until it gives the
// library binder threads; these functions do that from C. They live in a
// library of their own, libNimbrelPool, linked beside libNimbrel.
#ifndef NIMBREL_POOL_H
#define NIMBREL_POOL_H

#include "NimbrelExport.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts the process's binder thread pool: unsolicited events and messages
// then reach the registered callbacks on its threads. Once per process; later
// calls do nothing. Any thread may call it, before or after the first
// Nimbrel_* command.
NIMBREL_EXPORT void NimbrelPool_Start(void);

// Makes the calling thread a binder thread as well, for a program whose main
// thread has nothing else to do. It does not return while the process has
// its binder.
NIMBREL_EXPORT void NimbrelPool_Join(void);

#ifdef __cplusplus
}
#endif

#endif
