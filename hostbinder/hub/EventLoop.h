// The hub's event loop: owns the sockets and moves bytes between them and
// HubCore, which decides. One thread, level-triggered epoll.
#pragma once

#include <string>

#include "ServiceManager.h"

namespace hostbinder {

// Serves connections on `listenFd`, bound to `path`, until a termination signal arrives on
// `signalFd` (then 0) or polling fails (then 1). `fileLimit` is the
// descriptor limit in force (0 or less: unknown); `verbose` traces every
// message; without `lanes` every call goes through the hub. `names`: which
// names another process may take over from a live holder.
int runEventLoop(const std::string& path, int listenFd, int signalFd, long fileLimit,
                 bool verbose, bool lanes, const hub::NamePolicy& names);

}  // namespace hostbinder
