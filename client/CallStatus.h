// What this thread's last command transaction met. The manager proxy's void
// calls cannot return it, and the C interface must not answer success for a
// call that never reached the service.
#ifndef NIMBREL_CALLSTATUS_H
#define NIMBREL_CALLSTATUS_H

#include <utils/Errors.h>

namespace nimbrel_client {

// Set by every BpNimbrel transaction once it has returned.
void noteCallStatus(android::status_t status);
// The status noted since the last take, NO_ERROR when none; clears it.
android::status_t takeCallStatus();

}  // namespace nimbrel_client

#endif
