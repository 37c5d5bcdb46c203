// nimbrelctl: a command-line client of the browser service over the C functions.
#include <binder/ProcessState.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "CallWatch.h"
#include "Ctl.h"

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    bool verbose = false;
    double timeout = nimbrel_tools::kDefaultCallTimeoutSeconds;
    while (!words.empty() && (words[0] == "--verbose" || words[0] == "-v" || words[0] == "--timeout")) {
        if (words[0] == "--timeout") {
            std::optional<double> seconds = words.size() > 1 ? nimbrel_tools::parseTimeout(words[1])
                                                              : std::nullopt;
            if (!seconds) {
                std::cerr << "nimbrelctl: --timeout needs a number of seconds (0: no deadline), not "
                          << (words.size() > 1 ? words[1] : std::string("nothing")) << " (try --help)\n";
                return nimbrelctl::kExitUsage;
            }
            timeout = *seconds;
            words.erase(words.begin());
        } else {
            verbose = true;
        }
        words.erase(words.begin());
    }
    // Library diagnostics and our lines share stdout; keep them in order.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A reader that went away is noticed by the write's error, not by dying.
    signal(SIGPIPE, SIG_IGN);

    // Every call of the library, each command's in a shell, within the deadline.
    static nimbrel_tools::CallWatch watch("nimbrelctl", timeout, nimbrelctl::kExitNoAnswer);
    nimbrel_tools::setActiveCallWatch(&watch);
    nimbrelctl::NimbrelBackend backend;
    nimbrelctl::Ctl ctl(backend, std::cout, std::cerr);
    ctl.setVerbose(verbose);
    int code;
    if (words.empty()) {
        std::cerr << "nimbrelctl: no command given (try --help)\n";
        code = nimbrelctl::kExitUsage;
    } else if (words[0] == "help" || words[0] == "--help" || words[0] == "-h" ||
               words[0] == "--version") {
        code = ctl.run(words);
    } else {
        // Callbacks other than the replies to our own commands arrive on
        // pool threads, and only once the pool runs.
        ctl.setBeforeFirstCall([] { android::ProcessState::self()->startThreadPool(); });
        ctl.installCallbacks();
        if (words[0] == "shell" && words.size() == 1) {
            code = ctl.shell(std::cin);
        } else {
            code = ctl.run(words);
        }
        ctl.leave();
    }
    // Leave without tearing the binder state down under its pool threads.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}
