// hbinderd --device: the service manager on the kernel's binder driver. The
// process becomes the device's context manager, so handle 0 of every process
// on the device is its one node, and answers it with the hub's own service
// manager logic (ServiceManager.h), objects being the handles it holds.
#pragma once

#include <functional>
#include <string>

#include "ServiceManager.h"

namespace hostbinder {

// Serves until SIGTERM or SIGINT arrives on `signalFd`; the exit code.
// `ready` is told once the device is served; false from it stops the serving.
// `names`: which names another process may take over from a live holder.
int runContextManager(const std::string& device, int signalFd, bool verbose,
                      const hub::NamePolicy& names, const std::function<bool()>& ready);

}  // namespace hostbinder
