// hbinder: talks to the hub through the service manager, like the platform's
// service tool. The logic takes its arguments and streams so tests can run
// it in-process and compare what it prints.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace hbinder {

// Exit codes: 0 success, 1 a failure to report (no hub, not found, a failed
// call), 2 a usage error.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace hbinder
