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
    // On the kernel's driver the service manager is hbinderd --device.
    const char* device = std::getenv("HOSTBINDER_DEVICE");
    if (device != nullptr && *device != '\0') {
        return std::string("no context manager answers on the binder device ") + device +
               " (HOSTBINDER_DEVICE); start hbinderd --device " + device +
               ", or unset HOSTBINDER_DEVICE to use the hub";
    }
    const char* socket = std::getenv("HOSTBINDER_SOCKET");
    std::string where = socket != nullptr && *socket != '\0'
                            ? std::string("HOSTBINDER_SOCKET=") + socket
                            : std::string("the default socket");
    return "no hub answers at " + where +
           "; start hbinderd, or set HOSTBINDER_SOCKET to the socket of the one running";
}

}  // namespace nimbrel_tools
