// The tools' "Environment:" block of --help, spelt once. help2man makes the
// manual page's ENVIRONMENT section from it.
#ifndef NIMBREL_TOOLS_ENVIRONMENTTEXT_H
#define NIMBREL_TOOLS_ENVIRONMENTTEXT_H

#include <string>

namespace nimbrel_tools {

// `daemon` adds the service manager's readiness socket.
inline std::string environmentText(bool daemon) {
    std::string text =
        "Environment:\n"
        "  HOSTBINDER_SOCKET  the hub's socket (else $XDG_RUNTIME_DIR/hostbinder/hub,\n"
        "                     else /tmp/hostbinder-UID/hub)\n"
        "  HOSTBINDER_DEVICE  the kernel's binder device to use instead of a hub\n"
        "  HOSTBINDER_DIRECT  0: every call through the hub, none on a lane\n";
    if (!daemon) {
        text +=
            "  NIMBREL_LOG        where the library's messages go: stderr, syslog or none\n"
            "                     (standard output by default)\n";
    }
    if (daemon)
        text += "  NOTIFY_SOCKET      where READY=1 goes once it serves (a service manager's)\n";
    return text;
}

}  // namespace nimbrel_tools

#endif
