// What a tool says when the hub is not there: that it is the hub that is
// missing, and what to do about it.
#ifndef NIMBREL_TOOLS_HUBHINT_H
#define NIMBREL_TOOLS_HUBHINT_H

#include <string>

namespace nimbrel_tools {

// Whether the service manager answers a ping (the hub on the host).
bool hubAnswers();

// "no hub answers at PATH; start hbinderd, or set HOSTBINDER_SOCKET to the
// socket of the one running"; PATH as the environment names it. With
// HOSTBINDER_DEVICE set, the device and hbinderd --device are named instead.
std::string noHubText();

}  // namespace nimbrel_tools

#endif
