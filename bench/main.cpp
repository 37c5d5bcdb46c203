// nimbrel_bench: the whole benchmark suite in one run, so that every figure
// is set against floors measured on the same machine at the same time.
//
//   nimbrel_bench [--rounds R] [--calls N] [--tsv FILE] [--quick]
//                 [--only latency,scale,idle,memory,callgrind,view,driver,parcels] [--arch arm64]
//
// Latency figures are sampled per call, in R rounds that take turns over all
// figures (so a burst of load elsewhere falls on all of them alike); the
// table gives the median and 99th percentile over all rounds. Nothing here
// asserts a time: the suite reports, and the targets say met or not met.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Bench.h"
#include "Options.h"
#include "Suite.h"

using namespace nimbrel_bench;

namespace {

int runRole(int argc, char** argv) {
    std::string role = argc > 2 ? argv[2] : "";
    if (role == "service") return runBenchService();
    if (role == "dbus-server" && argc > 3) return runDBusServer(argv[3]);
    if (role == "load-client" && argc > 6) {
        return runLoadClient(std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]),
                             std::atof(argv[6]));
    }
    if (role == "relay-scale" && argc > 5) {
        return runRelayScale(std::atoi(argv[3]), std::atof(argv[4]), std::atof(argv[5]));
    }
    if (role == "service-on" && argc > 3) return runBenchServiceOn(argv[3]);
    if (role == "callgrind-client" && argc > 4) {
        size_t size = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 64;
        return runCallgrindClient(argv[3], std::atoi(argv[4]), size);
    }
    if (role == "parcel-floor" && argc > 3) return runParcelFloor(std::atoi(argv[3]));
    if (role == "parcel-client" && argc > 5) {
        return runParcelClient(argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    }
    if (role == "view-client" && argc > 7) {
        return runViewClient(argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]),
                             std::atoi(argv[7]));
    }
    std::fprintf(stderr, "nimbrel_bench: unknown role %s\n", role.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--role") == 0) return runRole(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    Options opt;
    if (!parseOptions(argc, argv, &opt)) {
        std::fputs(kBenchUsage, stderr);
        return 2;
    }
    Suite suite(opt);
    if (!suite.start()) return 1;
    auto part = [&](const char* name, void (Suite::*run)()) {
        if (!opt.wants(name)) return;
        std::fprintf(stderr, "nimbrel_bench: %s...\n", name);
        (suite.*run)();
    };
    part("latency", &Suite::runLatency);
    part("scale", &Suite::runScale);
    part("idle", &Suite::runIdle);
    part("memory", &Suite::runMemory);
    part("callgrind", &Suite::runCallgrind);
    part("view", &Suite::runView);
    part("driver", &Suite::runDriver);
    part("parcels", &Suite::runParcels);
    suite.report();
    std::fflush(stdout);
    // What this process's pool threads say about the hub going away is noise.
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDERR_FILENO);
    return 0;
}

