/*
 * Pings the service manager's binder object to learn whether the hub is up, and words the hint for
 * when it is not.
 */
#include "HubHint.h"

#include <binder/IBinder.h>
#include <binder/ProcessState.h>

#include <cstdlib>

namespace nimbrel_tools {

bool hubAnswers() {
    android::sp<android::IBinder> sm = android::ProcessState::self()->getContextObject(nullptr);
    return sm != nullptr && sm->pingBinder() == android::NO_ERROR;
}

std::string noHubText() {
    // Set but empty counts the same as unset, so the hint names the default socket.
    const char* socket = std::getenv("HOSTBINDER_SOCKET");
    std::string where = socket != nullptr && *socket != '\0'
                            ? std::string("HOSTBINDER_SOCKET=") + socket
                            : std::string("the default socket");
    return "no hub answers at " + where +
           "; start hbinderd, or set HOSTBINDER_SOCKET to the socket of the one running";
}

}  // namespace nimbrel_tools
