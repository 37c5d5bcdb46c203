// hbinderd: the hub of the host binder. One per user session; it plays the
// binder driver and the service manager for every process on its socket.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "ContextManager.h"
#include "EnvironmentText.h"
#include "EventLoop.h"
#include "Os.h"
#include "Readiness.h"
#include "Version.h"

namespace {

using namespace hostbinder;

// Takes the stream because the same text serves two cases: help that was asked for goes to stdout
// with exit 0, a bad argument sends it to stderr with exit 2.
void usage(FILE* out) {
    std::fputs(
        "usage: hbinderd [-v] [--no-lanes] [--socket PATH] [--ready-file PATH]\n"
        "                [--allow-replace NAME]...\n"
        "       hbinderd [-v] --device DEV [--ready-file PATH] [--allow-replace NAME]...\n"
        "The host binder's hub: routes transactions between processes and answers\n"
        "the service manager at handle 0. Runs in the foreground until SIGTERM or\n"
        "SIGINT. With --device, the kernel's binder driver routes, and hbinderd is\n"
        "only the service manager: the context manager of DEV (e.g. /dev/binder).\n"
        "  -v             trace every message on standard error (calls on lanes\n"
        "                 pass no hub: they are not seen)\n"
        "  --no-lanes     every call through the hub, as with HOSTBINDER_DIRECT=0\n"
        "  --socket PATH  listen there (default: $HOSTBINDER_SOCKET, else\n"
        "                 $XDG_RUNTIME_DIR/hostbinder/hub, else /tmp/hostbinder-UID/hub)\n"
        "  --device DEV   be the context manager of the kernel binder device DEV\n"
        "  --allow-replace NAME\n"
        "                 a process may take NAME over from the live process that\n"
        "                 holds it, when both are of one user (or the taker is root);\n"
        "                 '*' for every name. Without it, a held name is refused\n"
        "                 (ALREADY_EXISTS) until its holder ends\n"
        "  --ready-file PATH\n"
        "                 once the socket takes connections (or DEV is served),\n"
        "                 write the socket's path (or DEV) to PATH (a service manager\n"
        "                 that set NOTIFY_SOCKET hears READY=1 in any case)\n"
        "  --version      print the version\n"
        "Trace lines (-v) start with the wall-clock time in UTC.\n",
        out);
    // The joined string is a temporary that lives until the end of this statement, so its c_str()
    // must be used within the call and not kept.
    std::fputs(("\n" + nimbrel_tools::environmentText(true)).c_str(), out);
    std::fputs(
        "\nExit status:\n"
        "  0  ended by SIGTERM or SIGINT\n"
        "  1  could not serve (the socket is taken or not made, the device not opened)\n"
        "  2  bad arguments\n",
        out);
}

}  // namespace

// Reads the arguments, then takes one of two paths: with a device it runs the context manager and
// returns, else it claims the socket, announces itself and runs the event loop. Each path undoes
// its own outside traces (ready file, socket path, lock) once its serving call returns.
int main(int argc, char** argv) {
    bool verbose = false;
    // Lanes take two-way calls off the hub; without them the hub path alone
    // is used, which is how it stays tested.
    const char* direct = std::getenv("HOSTBINDER_DIRECT");
    // Only the exact text "0" turns lanes off; unset, "1" or "00" leave them on. --no-lanes can
    // then only switch them off, never back on.
    bool lanes = direct == nullptr || std::string(direct) != "0";
    std::string path = os::hubSocketPath();
    std::string readyFile;
    std::string device;
    hub::NamePolicy names;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-v" || arg == "--verbose") {
            verbose = true;
        } else if (arg == "--no-lanes") {
            lanes = false;
        } else if (arg == "--socket" && i + 1 < argc) {
            // The ++i consumes the value, so the loop doesn't read it as an option: "--socket -v"
            // listens on a path named "-v". As the last argument, --socket has no value and ends
            // in the unknown-argument branch.
            path = argv[++i];
        } else if (arg == "--ready-file" && i + 1 < argc && argv[i + 1][0] != '\0') {
            // An empty PATH is turned away by the condition, since an empty readyFile means
            // further down that none was asked for.
            readyFile = argv[++i];
        } else if (arg == "--version") {
            std::fputs(nimbrel_tools::versionText("hbinderd").c_str(), stdout);
            // Acts as soon as it is reached: a bad argument before it has already ended with 2,
            // one after it is not looked at.
            return 0;
        } else if (arg == "--device" && i + 1 < argc) {
            device = argv[++i];
        } else if (arg == "--allow-replace" && i + 1 < argc && argv[i + 1][0] != '\0') {
            std::string name = argv[++i];
            if (name == "*") {
                // Only a lone "*" is the wildcard; "foo*" goes into the set as a literal name. The
                // option may be repeated, and a name given twice is kept once.
                names.anyReplaceable = true;
            } else {
                names.replaceable.insert(name);
            }
        } else if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "hbinderd: unknown argument %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    // Made before either way of serving starts, as both are handed it. A failure comes back as a
    // negative errno value and is reported later by the path taken.
    int signalFd = os::terminationSignalFd();
    // This branch always returns, so with --device no socket or lock is made, and --socket and
    // --no-lanes have no effect.
    if (!device.empty()) {
        if (signalFd < 0) {
            std::fprintf(stderr, "hbinderd: signals: %s\n", std::strerror(-signalFd));
            return 1;
        }
        // Holds readyFile and device by reference, so it may be called only while main runs. False
        // means the announcement failed, with the reason already printed.
        auto ready = [&] {
            std::string why;
            if (nimbrel_tools::announceReady(readyFile, device, "serving " + device, &why)) {
                return true;
            }
            std::fprintf(stderr, "hbinderd: %s\n", why.c_str());
            return false;
        };
        int exitCode = runContextManager(device, signalFd, verbose, names, ready);
        // Removed whatever the exit code, so that a leftover file doesn't claim the device is
        // still served. The result is ignored, as the file may not be there.
        if (!readyFile.empty()) ::unlink(readyFile.c_str());
        std::fprintf(stderr, "hbinderd: stopped\n");
        return exitCode;
    }
    long fileLimit = os::raiseFileLimit();
    int lockFd = -1;
    // Gives a descriptor or a negative errno value. The lock's descriptor comes back through
    // lockFd and has to stay open for as long as this hub claims the path.
    int listenFd = os::listenUnix(path, &lockFd);
    if (listenFd == -EADDRINUSE) {
        std::fprintf(stderr, "hbinderd: another hub already serves %s\n", path.c_str());
        return 1;
    }
    // For --socket /run/x where /run/x is a folder, the message suggests /run/x/hub.
    if (listenFd == -EISDIR) {
        std::fprintf(stderr,
                     "hbinderd: %s is a folder; --socket names the socket itself, as %s/hub\n",
                     path.c_str(), path.c_str());
        return 1;
    }
    if (listenFd == -EEXIST) {
        std::fprintf(stderr, "hbinderd: %s exists and is not a socket; not replacing it\n",
                     path.c_str());
        return 1;
    }
    // Catches every failure left, so the cases with messages of their own must be tested before
    // it. When both descriptors failed, the socket's error is the one shown; -EACCES, for example,
    // is negated back to EACCES for strerror.
    if (listenFd < 0 || signalFd < 0) {
        std::fprintf(stderr, "hbinderd: cannot listen on %s: %s\n", path.c_str(),
                     std::strerror(listenFd < 0 ? -listenFd : -signalFd));
        return 1;
    }
    // Connections made from here on wait in the listen queue until the loop
    // takes them: the hub is ready for its clients now.
    std::string why;
    if (!nimbrel_tools::announceReady(readyFile, path, "serving " + path, &why)) {
        std::fprintf(stderr, "hbinderd: %s\n", why.c_str());
        // The socket already exists here, so giving up has to undo it, in the same order as a
        // normal end: the path first, then the lock.
        os::unlinkPath(path);
        os::closeFd(lockFd);
        return 1;
    }
    // Holds main until the hub ends; its result becomes the exit status after the cleanup below.
    int exitCode = runEventLoop(path, listenFd, signalFd, fileLimit, verbose, lanes, names);
    // Unnamed while the claim is still held, so the next hub finds it free.
    os::unlinkPath(path);
    os::closeFd(lockFd);
    if (!readyFile.empty()) ::unlink(readyFile.c_str());
    std::fprintf(stderr, "hbinderd: stopped\n");
    return exitCode;
}
