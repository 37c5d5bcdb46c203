// Hearing that the browser service went and that a new one is there, and
// leaving it cleanly, for C programs. The shared client of the Nimbrel_*
// functions connects again by itself after a restart, but the new service
// starts empty: its slots were never loaded. A program that watches the
// service loads its pages again when told that a new one is there.
//
// The watch needs a thread of its own, so it lives in libNimbrelPool beside
// the binder threads, not in libNimbrel, which starts none.
#ifndef NIMBREL_WATCH_H
#define NIMBREL_WATCH_H

#include <stdint.h>

#include "NimbrelExport.h"

#ifdef __cplusplus
extern "C" {
#endif

// What the watch says.
enum {
    NIMBREL_WATCH_GONE = 0,  // the service that was there died (or stopped answering a ping)
    NIMBREL_WATCH_THERE = 1  // a service is there that was not when last told
};

// Starts watching "halvex.nimbrel": `onChange(what, context)` runs on the
// watch's thread with NIMBREL_WATCH_GONE when the service goes and
// NIMBREL_WATCH_THERE when one is published again (or for the first time,
// when none was there at the start). It may call Nimbrel_* functions; it
// must not call NimbrelWatch_Stop or NimbrelWatch_Leave. Returns 1 when the
// service is there now (and nothing is said of it), 0 when it is not, -1
// when a watch already runs or `onChange` is null. With NimbrelPool_Start's
// threads a death is heard at once; without them within about a second.
NIMBREL_EXPORT int32_t NimbrelWatch_Start(void (*onChange)(int32_t what, void* context),
                                          void* context);

// Ends the watch and waits for its thread: no call of onChange runs once it
// has returned. Nothing when none runs.
NIMBREL_EXPORT void NimbrelWatch_Stop(void);

// Ends the watch and disconnects the shared client, so that the service
// hears the program leave (its log says reason="disconnected", not "died").
// The next Nimbrel_* command would connect again.
NIMBREL_EXPORT void NimbrelWatch_Leave(void);

#ifdef __cplusplus
}
#endif

#endif
