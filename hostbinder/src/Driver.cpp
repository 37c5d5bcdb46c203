#include "Driver.h"

#include "HubDriver.h"

namespace android {

ProcessDriver& processDriver() {
    // Never destroyed: pool threads may still use it while the process exits.
    static ProcessDriver* sDriver = newHubProcessDriver();
    return *sDriver;
}

}  // namespace android
