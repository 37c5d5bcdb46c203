// The driver part: the host binder on the kernel's binder driver, through the
// hub and on lanes, measured by bench_driver in a guest of Debian's kernel
// (tools/kernel/guest.sh). The guest's processors are emulated, so its rows
// are ratios to a socket pair's round trip taken in the same guest, never
// microseconds to set beside the host's. With --arch arm64 the same runs in
// an arm64 guest too (the arm64 cross build's bench_driver), its rows in the
// group "driver arm64".
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Suite.h"

namespace nimbrel_bench {

namespace {

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
    return out;
}

}  // namespace

void Suite::runDriver() {
    for (const std::string& arch : mOpt.guests) runDriverGuest(arch);
}

void Suite::runDriverGuest(const std::string& arch) {
    const bool arm = arch == "arm64";
    const std::string group = arm ? "driver arm64" : "driver";
    // Emulation costs tens of times the host's time per call: fewer calls.
    int calls = std::max(20, mOpt.calls / 8);
    std::string command = std::string("NIMBREL_GUEST_TIMEOUT=${NIMBREL_GUEST_TIMEOUT:-1800} '") +
                          NIMBREL_GUEST_SCRIPT + "' --arch " + arch + " -- '" +
                          (arm ? BENCH_DRIVER_ARM64_PATH : BENCH_DRIVER_PATH) + "' --calls " +
                          std::to_string(calls) + " --rounds " + std::to_string(mOpt.rounds) +
                          " 2>&1";
    FILE* guest = popen(command.c_str(), "r");
    if (guest == nullptr) {
        mNotes.push_back(group + ": the guest could not be started");
        return;
    }
    int rows = 0;
    // The 1 MiB parcel on lanes and on the driver, each over the same floor.
    double largeOnLanes = kNone, largeOnDriver = kNone;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, guest) != nullptr) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::vector<std::string> f = fields(line);
        if (f.size() == 5 && f[0] == "driver-bench") {
            Row r(group, f[1] + ", " + f[2]);
            r.placement = "emulated";
            r.ratio = f[3] == "-" ? kNone : std::atof(f[3].c_str());
            r.against = f[4] + " in the same guest";
            mRows.push_back(r);
            if (f[2] == "kernel driver / bare ioctl") {
                mTargets.push_back({"64-byte round trip on the kernel driver / bare ioctl (guest)",
                                    r.ratio, true, 1.1});
            }
            if (f[1] == "1 MiB parcel" && f[2] == "lanes") largeOnLanes = r.ratio;
            if (f[1] == "1 MiB parcel" && f[2] == "kernel driver") largeOnDriver = r.ratio;
            ++rows;
        } else if (f.size() == 2 && f[0] == "driver-bench-note") {
            mNotes.push_back(group + " (measured under emulation): " + f[1]);
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    if (largeOnLanes != kNone && largeOnDriver != kNone && largeOnDriver > 0) {
        mTargets.push_back({"1 MiB parcel on lanes / on the kernel driver (guest)",
                            largeOnLanes / largeOnDriver, true, 1.0});
    }
    int status = pclose(guest);
    if (rows == 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        mNotes.push_back(group + ": the guest run ended with status " +
                         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                         " (see tools/kernel/guest.sh)");
    }
}

}  // namespace nimbrel_bench
