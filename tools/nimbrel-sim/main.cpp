// nimbrel-sim: the reference browser service, to develop against off the set.
#include <binder/ProcessState.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "BrowserModel.h"
#include "EnvironmentText.h"
#include "HubHint.h"
#include "Readiness.h"
#include "RecordStream.h"
#include "SimConsole.h"
#include "SimOutput.h"
#include "SimService.h"
#include "StatusNames.h"
#include "Version.h"
#include "ViewServer.h"
#include "util_binder.h"

namespace {

const char kUsage[] =
    "usage: nimbrel-sim [--json] [--app NAME] [--http [ADDR:]PORT] [--replace]\n"
    "                   [--ready-file PATH] [--console]\n"
    "Publishes halvex.nimbrel and models the set's browser; one line per call\n"
    "received and per event sent on standard output.\n"
    "  --json       JSON Lines instead of words\n"
    "  --app NAME   start with application NAME running\n"
    "  --http [ADDR:]PORT\n"
    "               show the screen in a web browser, at the address that the\n"
    "               start line gives (ADDR 127.0.0.1 by default, PORT 0: any)\n"
    "  --replace    take the name over from a service that already serves it\n"
    "               (the hub must allow it: hbinderd --allow-replace halvex.nimbrel)\n"
    "  --ready-file PATH\n"
    "               once the name is published, write the start line to PATH\n"
    "               (a service manager that set NOTIFY_SOCKET hears READY=1\n"
    "               in any case)\n"
    "  --console    read the console from a terminal even when in the background\n"
    "               (without it, a terminal is read only by a foreground job)\n"
    "  --version    print the version\n"
    "Each line gives the wall-clock time in UTC after its name (time=\"...\").\n"
    "Standard input takes: event CODE INDEX | message CODE TEXT | state | help\n"
    "(the start line says console=\"terminal\", \"stdin\" or \"none\")\n"
    "SIGTERM or SIGINT ends it.\n";

// After the options: what help2man makes the ENVIRONMENT and EXIT STATUS
// sections of the manual page from.
const char kExitStatus[] =
    "\nExit status:\n"
    "  0  ended by SIGTERM or SIGINT\n"
    "  1  could not serve: no hub, the name already served, the view not started\n"
    "  2  bad arguments\n";

// How long the lines of a process that ends may still take to be written.
constexpr int kFlushMs = 1000;

int usageError(const std::string& why) {
    std::fprintf(stderr, "nimbrel-sim: %s (try --help)\n", why.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    bool replace = false;
    bool forceConsole = false;
    std::string app;
    std::string readyFile;
    std::optional<nimbrel_sim::HttpAddress> http;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(("\n" + nimbrel_tools::environmentText(true)).c_str(), stdout);
            std::fputs(kExitStatus, stdout);
            return 0;
        } else if (arg == "--version") {
            std::fputs(nimbrel_tools::versionText("nimbrel-sim").c_str(), stdout);
            return 0;
        } else if (arg == "--ready-file") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return usageError("--ready-file needs a path");
            readyFile = argv[++i];
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--replace") {
            replace = true;
        } else if (arg == "--console") {
            forceConsole = true;
        } else if (arg == "--app") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return usageError("--app needs a name");
            app = argv[++i];
        } else if (arg == "--http") {
            if (i + 1 >= argc) return usageError("--http needs [ADDR:]PORT");
            http = nimbrel_sim::parseHttpAddress(argv[++i]);
            if (!http) return usageError(std::string("--http needs [ADDR:]PORT, not ") + argv[i]);
        } else {
            return usageError("unknown argument " + arg);
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A reader that went away is noticed by the write's error, not by dying.
    signal(SIGPIPE, SIG_IGN);

    // Every thread started from here on inherits the mask, so the signals
    // reach only the waiter below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    static nimbrel_sim::Output out(stdout, json);
    android::sp<nimbrel_sim::SimService> service =
        new nimbrel_sim::SimService(out, nimbrel_sim::BrowserModel(app));

    // main never returns, so the thread may keep references to its locals.
    std::thread([&stopSignals, &readyFile] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        nimbrel_tools::announceStopping();
        // A script that waits for the file must not find the one of a service that ended.
        if (!readyFile.empty()) unlink(readyFile.c_str());
        out.write(nimbrel_sim::Record("info", "exiting").add("signal", strsignal(sig)));
        // Clients see our death through the hub; nothing else to tear down.
        out.flush(kFlushMs);
        _exit(0);
    }).detach();

    // Listening before the name is published, so the address in the start
    // line already answers. Never torn down: the process ends with _exit.
    static nimbrel_sim::RecordStream stream;
    nimbrel_sim::ViewServer* view = nullptr;
    if (http) {
        std::string token = nimbrel_sim::newToken();
        std::string why = "no randomness for the view's token";
        view = new nimbrel_sim::ViewServer(*service, stream, token);
        if (token.empty() || !view->bind(*http, &why) || !view->start(&why)) {
            std::fprintf(stderr, "nimbrel-sim: %s\n", why.c_str());
            out.flush(kFlushMs);
            _exit(1);
        }
    }

    android::ProcessState::self()->startThreadPool();
    // Publishing replaces the name: a second service would take it from a
    // running one, which then serves no one. A name whose service was just
    // killed may still be listed until the hub has seen the death: the ping
    // tells.
    android::sp<android::IBinder> current = android::defaultServiceManager()->checkService(
        android::String16(nimbrel_sim::kServiceName));
    if (!replace && current != nullptr && current->pingBinder() == android::NO_ERROR) {
        std::fprintf(stderr, "nimbrel-sim: %s is already served; --replace takes it over\n",
                     nimbrel_sim::kServiceName);
        out.flush(kFlushMs);
        _exit(1);
    }
    android::status_t status = android::defaultServiceManager()->addService(
        android::String16(nimbrel_sim::kServiceName), service);
    if (status != android::NO_ERROR) {
        std::string why = nimbrel_tools::statusText(status);
        if (status == android::DEAD_OBJECT && !nimbrel_tools::hubAnswers()) {
            why += ": " + nimbrel_tools::noHubText();
        }
        // The hub keeps a served name from every other process unless its owner allowed it.
        if (status == android::ALREADY_EXISTS) {
            why += std::string(": another process serves it; the hub lets it be taken over only "
                               "when started with --allow-replace ") +
                   nimbrel_sim::kServiceName;
        }
        std::fprintf(stderr, "nimbrel-sim: cannot publish %s: %s\n", nimbrel_sim::kServiceName,
                     why.c_str());
        out.flush(kFlushMs);
        _exit(1);
    }
    const nimbrel_sim::ConsoleSource console = nimbrel_sim::consoleSource(STDIN_FILENO, forceConsole);
    nimbrel_sim::Record published("info", "published");
    published.add("service", nimbrel_sim::kServiceName).add("pid", getpid()).add("app", app);
    published.add("console", nimbrel_sim::consoleName(console));
    if (view != nullptr) published.add("view", view->pageAddress());
    out.write(published);
    std::string why;
    if (!nimbrel_tools::announceReady(readyFile, published.logLine(json),
                                      std::string("serving ") + nimbrel_sim::kServiceName, &why)) {
        std::fprintf(stderr, "nimbrel-sim: %s\n", why.c_str());
        out.flush(kFlushMs);
        _exit(1);
    }
    // Only from here on: the start line holds the token, the stream must not.
    if (view != nullptr) out.setTap(&stream);

    if (console != nimbrel_sim::ConsoleSource::None) {
        // A job put in the background later reads nothing rather than
        // being stopped by the terminal: its read fails and the console ends.
        if (console == nimbrel_sim::ConsoleSource::Terminal && !forceConsole) signal(SIGTTIN, SIG_IGN);
        std::thread([service] {
            nimbrel_sim::SimConsole console(*service, out);
            std::string line;
            while (std::getline(std::cin, line)) console.handle(line);
        }).detach();
    }

    android::IPCThreadState::self()->joinThreadPool();
    std::fprintf(stderr, "nimbrel-sim: the binder thread pool ended\n");
    out.flush(kFlushMs);
    _exit(1);
}
