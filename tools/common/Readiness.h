// How a daemon tells that it is ready: to a service manager (sd_notify,
// only when NOTIFY_SOCKET is set) and, for scripts, in a file of its own.
#ifndef NIMBREL_TOOLS_READINESS_H
#define NIMBREL_TOOLS_READINESS_H

#include <string>

namespace nimbrel_tools {

// Says READY=1 with `status` to the service manager that started us, if
// any, and writes `readyFile` (when not empty) with `line` and a newline:
// the file appears whole, by rename, so a script that sees it can read it.
// False, with the reason in `why`, when the file could not be written.
bool announceReady(const std::string& readyFile, const std::string& line,
                   const std::string& status, std::string* why);

// The service manager hears that we are stopping (STOPPING=1), if any.
void announceStopping();

}  // namespace nimbrel_tools

#endif
