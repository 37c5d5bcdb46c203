// nimbrelctl: a command-line client of the browser service over the C functions.
#include <binder/ProcessState.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "Ctl.h"

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    bool verbose = false;
    while (!words.empty() && (words[0] == "--verbose" || words[0] == "-v")) {
        verbose = true;
        words.erase(words.begin());
    }
    // Library diagnostics and our lines share stdout; keep them in order.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A reader that went away is noticed by the write's error, not by dying.
    signal(SIGPIPE, SIG_IGN);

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
