#include "Driver.h"

#include "HubDriver.h"
#include "KernelDriver.h"

namespace android {

ProcessDriver& processDriver() {
    // Never destroyed: pool threads may still use it while the process exits.
    // HOSTBINDER_DEVICE chooses the kernel's driver, else the hub serves.
    static ProcessDriver* sDriver = [] {
        ProcessDriver* kernel = kernelProcessDriver();
        return kernel != nullptr ? kernel : newHubProcessDriver();
    }();
    return *sDriver;
}

}  // namespace android
