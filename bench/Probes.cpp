// The probe parts: resident memory the library adds to a C program, and
// instruction counts under callgrind.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "Bench.h"
#include "Callgrind.h"
#include "Suite.h"

namespace nimbrel_bench {

// Runs bench_mem in a process of its own and splits the growth it prints into rows. If the
// resident size goes from 2000 to 9000 KiB with 1500 for the runtime and 2500 for the platform,
// the library and host binder are charged 3000 KiB.
void Suite::runMemory() {
    int out[2];
    if (!childPipe(out, 1)) return;
    pid_t pid = spawn({BENCH_MEM_PATH, BENCH_MEM_MODULE_PATH}, out[1]);
    // This process must give up its copy of the write end first, or the pipe would never reach end
    // of file.
    close(out[1]);
    std::string line = readAll(out[0]);
    close(out[0]);
    long rss0 = 0, rss1 = 0, anon0 = 0, anon1 = 0, runtime = 0, platform = 0;
    if (wait0(pid) != 0 || std::sscanf(line.c_str(), "%ld %ld %ld %ld %ld %ld", &rss0, &rss1, &anon0,
                                       &anon1, &runtime, &platform) != 6) {
        Row r{"memory", "client resident memory added"};
        r.unit = "failed";
        mRows.push_back(r);
        return;
    }
    auto add = [this](const std::string& name, long kib) {
        Row r{"memory", name};
        r.value = static_cast<double>(kib);
        r.unit = "KiB";
        mRows.push_back(r);
    };
    long own = rss1 - rss0 - runtime - platform;
    add("client RSS added: library + host binder (code, heap, stacks)", own);
    add("  of which anonymous (heap, stacks)", anon1 - anon0);
    add("client RSS added: framework libraries (Debian libutils, liblog...)", platform);
    add("client RSS added: C++ runtime (libstdc++, libgcc_s, libm)", runtime);
    add("client RSS added in all, to a C program", rss1 - rss0);
    // The limit is in MiB while own is in KiB: 3000 KiB counts as 2.93 against at most 2.0.
    mTargets.push_back({"client RSS added by library + host binder, MiB", own / 1024.0, true, 2.0});
}

// Counts instructions for one number of calls. Collection is on only inside the toggled function,
// so the client's setup stays out of the total. Both results are written only after both children
// have succeeded, and a total of 0 counts as a failure too.
bool Suite::callgrindRun(const std::string& what, int count, long* total, long* transport) {
    // The count is part of the name, so the small and the large run do not overwrite each other's
    // file.
    std::string out = mDir + "/callgrind." + what + "." + std::to_string(count);
    std::string function = what == "keycode" ? "Nimbrel_SendKeyCode" : "Nimbrel_LaunchBrowser";
    pid_t pid = spawn({"valgrind", "--tool=callgrind", "--toggle-collect=" + function,
                       "--callgrind-out-file=" + out, "--log-file=" + out + ".log", selfExe(),
                       "--role", "callgrind-client", what, std::to_string(count)});
    if (wait0(pid) != 0) return false;
    int listing[2];
    if (!childPipe(listing, 1)) return false;
    // Inclusive figures charge a function with what it calls, so the one for transact covers the
    // transport beneath it.
    pid_t annotate = spawn({"callgrind_annotate", "--inclusive=yes", "--threshold=100", out},
                           listing[1]);
    close(listing[1]);
    // Read before waiting: a listing larger than the pipe's buffer would otherwise block the child
    // for good.
    std::string text = readAll(listing[0]);
    close(listing[0]);
    if (wait0(annotate) != 0) return false;
    CallgrindCounts counts = parseCallgrindAnnotate(text, "android::BpBinder::transact(");
    *total = counts.total;
    *transport = counts.function;
    return *total > 0;
}

void Suite::runCallgrind() {
    if (!onPath("valgrind") || !onPath("callgrind_annotate")) {
        mNotes.push_back("callgrind: valgrind is not installed");
        return;
    }
    struct Which {
        const char* what;
        const char* name;
        int transactions;
    };
    for (const Which& w : {Which{"keycode", "Nimbrel_SendKeyCode", 1},
                           Which{"launch", "Nimbrel_LaunchBrowser", 2}}) {
        // Two counts, so the first call's one-time costs fall out.
        const int small = 100, large = 600;
        long t1, x1, t2, x2;
        if (!callgrindRun(w.what, small, &t1, &x1) || !callgrindRun(w.what, large, &t2, &x2)) {
            mNotes.push_back(std::string("callgrind: the run of ") + w.name + " failed");
            continue;
        }
        // If total and transport are 1,100,000 and 600,000 at 100 calls, and 6,100,000 and
        // 3,100,000 at 600, this is (3,000,000 - 500,000) / 500 = 5,000 instructions per call.
        double per = static_cast<double>((t2 - x2) - (t1 - x1)) / (large - small);
        Row r{"instructions", std::string("library's own, per ") + w.name};
        r.value = std::round(per);
        r.unit = "instr";
        mRows.push_back(r);
        Row x{"instructions", std::string("host binder client side, per transaction of ") + w.name};
        // A launch is counted as two transactions, so the same 2,500,000 extra transport
        // instructions give 5,000 for a key code and 2,500 for a launch.
        x.value = std::round(static_cast<double>(x2 - x1) / ((large - small) * w.transactions));
        x.unit = "instr";
        mRows.push_back(x);
    }
}

}  // namespace nimbrel_bench
