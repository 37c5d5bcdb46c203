// The scale parts: calls per second of 1 to 8 client processes against the
// relay floor's, and the round trip with up to 1,000 idle processes connected.
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "Bench.h"
#include "Suite.h"

using namespace android;

namespace nimbrel_bench {

namespace {

// The hub's own answer on handle 0 that lists the connected processes.
constexpr uint32_t kHubProcsCode = ('_' << 24) | ('P' << 16) | ('R' << 8) | 'C';

}  // namespace

// Starts a single child that is told the number of clients, and takes the one number it prints as
// the calls per second. A failed pipe, exit status or parse gives kNone, so a broken round is not
// taken for a rate of zero.
double Suite::relayScale(int clients) {
    int out[2];
    if (!childPipe(out, 1)) return kNone;
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", mOpt.scaleSeconds);
    pid_t pid = spawn({selfExe(), "--role", "relay-scale", std::to_string(clients), "0.3", secs},
                      out[1]);
    close(out[1]);
    std::string line = readAll(out[0]);
    close(out[0]);
    double total = 0;
    if (wait0(pid) != 0 || std::sscanf(line.c_str(), "%lf", &total) != 1) return kNone;
    return total;
}

// Measures the clients together in two steps. Each has a ready pipe, on which one byte tells that
// it is there, and a go pipe, on which it gets its start. Binding happens between the two, so it
// does not fall into the measured time. The ready pipe later carries the result as well.
double Suite::loadScale(int clients, bool ownCores) {
    std::vector<pid_t> pids;
    std::vector<int> ready, go;
    bool ok = true;
    for (int i = 0; i < clients; ++i) {
        int r[2], g[2];
        if (!childPipe(r, 1) || !childPipe(g, 0)) return kNone;
        char secs[32], warm[32];
        std::snprintf(secs, sizeof secs, "%.3f", mOpt.scaleSeconds);
        std::snprintf(warm, sizeof warm, "%.3f", 0.3);
        pids.push_back(spawn({selfExe(), "--role", "load-client", std::to_string(r[1]),
                              std::to_string(g[0]), warm, secs}));
        // With the write end left open here, the reads below could not see end of file when a
        // client dies.
        close(r[1]);
        close(g[0]);
        ready.push_back(r[0]);
        go.push_back(g[1]);
    }
    char byte;
    // A client that exits without its byte makes read return 0, which marks the whole run as
    // failed; the remaining clients are then not asked.
    for (int fd : ready) ok = ok && read(fd, &byte, 1) == 1;
    if (ownCores) {
        // Each client on a core of its own, the service on the cores left:
        // its calls run on a thread for each client's lane, and a service
        // held to one core would measure that core. The hub, which carries
        // none of these calls once the lanes are made, shares the service's
        // first core. The clients are connected, so their threads are there
        // to bind.
        auto plan = planPlacement(Placement::OwnCores, mCpus, pids.size() + 1);
        for (size_t i = 0; i < pids.size(); ++i) pinProcess(pids[i], plan[i]);
        // With cpus 0 to 7 and two clients, the clients get 0 and 1, the service 2 to 7 and the
        // hub 2. With four cpus and four clients nothing is left, and the extra entry wraps round
        // to cpu 0. The min keeps the start of the range inside mCpus when clients outnumber cpus.
        std::vector<int> rest(mCpus.begin() + std::min(pids.size(), mCpus.size()), mCpus.end());
        if (rest.empty()) rest = plan.back();
        pinProcess(mService, rest);
        pinProcess(mHub, {rest.front()});
    }
    // Sent only now that all have reported and are bound, so the clients run at the same time and
    // their rates can be added.
    for (int fd : go) ok = ok && write(fd, "g", 1) == 1;
    double total = 0;
    for (int fd : ready) {
        long count = 0;
        double elapsed = 0;
        std::string line = readAll(fd);
        if (std::sscanf(line.c_str(), "%ld %lf", &count, &elapsed) != 2 || elapsed <= 0) {
            ok = false;
        } else {
            // Each rate uses the client's own time: 3000 calls in 1.5 s and 3200 in 1.6 s add up
            // to 4000 calls/s.
            total += static_cast<double>(count) / elapsed;
        }
    }
    // wait0 stands before ok, so that every client is reaped even after a failure.
    for (pid_t pid : pids) ok = wait0(pid) == 0 && ok;
    for (int fd : ready) close(fd);
    for (int fd : go) close(fd);
    // One failed client voids the figure, since a sum without it would pass for a lower rate.
    return ok ? total : kNone;
}

// Takes the floor and the load side by side for each count in every round, and only then the
// medians, so that a slow change in the machine's load touches all figures alike.
void Suite::runScale() {
    // Host binder calls with each process on a core of its own and as the
    // scheduler places them; the relay floor (its 2 × 8 + 1 processes would
    // not have a core each) as the scheduler places them.
    std::map<int, std::vector<double>> floorPerRound;
    std::array<std::map<int, std::vector<double>>, 3> perRound;
    const std::vector<int> counts = {1, 2, 4, 8};
    const Placement placements[] = {Placement::OwnCores, Placement::Scheduler};
    for (int round = 0; round < mOpt.rounds; ++round) {
        for (int k : counts) {
            floorPerRound[k].push_back(relayScale(k));
            for (Placement p : placements) {
                perRound[index(p)][k].push_back(loadScale(k, p == Placement::OwnCores));
                // Lifts the binding that loadScale may have put on the service and the hub, before
                // the next figure is taken.
                place(Placement::Scheduler);
            }
        }
    }
    double floorOne = medianOf(floorPerRound[1]);
    for (int k : counts) {
        Row row{"scale", std::to_string(k) + " client process" + (k > 1 ? "es" : "") +
                             " through the 2-hop relay (floor)"};
        row.placement = placementName(Placement::Scheduler);
        row.callsPerSecond = medianOf(floorPerRound[k]);
        row.ratio = row.callsPerSecond / floorOne;
        row.against = "1 client process";
        if (std::isnan(row.callsPerSecond)) row.unit = "failed";
        mRows.push_back(row);
    }
    // The one-core slot keeps kNone, because this part takes no figure in that placement.
    std::array<double, 3> eight = {kNone, kNone, kNone};
    for (Placement p : placements) {
        double one = kNone;
        for (int k : counts) {
            Row row{"scale", std::to_string(k) + " client process" + (k > 1 ? "es" : "") +
                                 ", Nimbrel_SendKeyCode"};
            row.placement = placementName(p);
            row.callsPerSecond = medianOf(perRound[index(p)][k]);
            if (std::isnan(row.callsPerSecond)) {
                row.unit = "failed";
            } else {
                // counts begins with 1, so the base is set before the larger counts are divided by
                // it. With 20,000 calls/s for one client and 130,000 for eight the ratio is 6.5,
                // which meets the target of at least 6.0.
                if (k == 1) one = row.callsPerSecond;
                row.ratio = row.callsPerSecond / one;
                row.against = "1 client process";
            }
            mRows.push_back(row);
            if (k == 8) eight[index(p)] = row.ratio;
            // The floor was taken only under the scheduler, so only there do both sides of this
            // ratio share a placement.
            if (k == 8 && p == Placement::Scheduler) {
                Row vs{"scale", "8 client processes: host binder calls/s / the relay floor's"};
                vs.placement = placementName(p);
                vs.ratio = row.callsPerSecond / medianOf(floorPerRound[8]);
                vs.against = "8 through the 2-hop relay";
                mRows.push_back(vs);
            }
        }
    }
    mTargets.push_back({"calls/s of 8 client processes / of 1", eight, false, 6.0});
}

// Counts the connected processes that have at least one thread, by asking the hub itself; -1 when
// the call fails. runIdle polls it to learn when its idle processes have arrived and when they are
// gone.
int Suite::hubProcessesWithThreads() {
    sp<IBinder> sm = ProcessState::self()->getContextObject(nullptr);
    Parcel data, reply;
    data.writeInterfaceToken(String16("android.os.IServiceManager"));
    if (sm->transact(kHubProcsCode, data, &reply) != NO_ERROR) return -1;
    int32_t count = reply.readInt32();
    int with = 0;
    // An entry is four 32-bit numbers, 16 bytes, with the threads in second place. The size check
    // ends the loop if the reply holds fewer entries than its count says.
    for (int32_t i = 0; i < count && reply.dataAvail() >= 16; ++i) {
        reply.readInt32();
        int32_t threads = reply.readInt32();
        reply.readInt32();
        reply.readInt32();
        if (threads > 0) ++with;
    }
    return with;
}

// Gives the median of the 64-byte round trip and its ratio to the 2-hop floor. If a case is
// missing or a sample fails, the result is returned without figures.
Suite::Sampled Suite::againstFloor(int calls) {
    Sampled out;
    Case* hb = find(CaseId::Transaction64);
    Case* floor = find(CaseId::Floor2Hop);
    if (hb == nullptr || floor == nullptr) return out;
    // In turns, so that the floor meets the same load as the round trip.
    constexpr int kSlices = 10;
    std::vector<int64_t> a, b;
    for (int slice = 0; slice < kSlices; ++slice) {
        // Only the first slice gets the full warm-up; the later ones need just a few calls after
        // the switch from the other case. With 6000 calls each side is sampled 600 at a time.
        int warmup = slice == 0 ? mOpt.warmup : 10;
        if (!sample(hb->call, warmup, calls / kSlices, &a) ||
            !sample(floor->call, warmup, calls / kSlices, &b)) {
            return out;
        }
    }
    out.medianUs = summarize(a).medianUs;
    out.toFloor = out.medianUs / summarize(b).medianUs;
    return out;
}

// Measures the round trip with a growing crowd of idle processes, and again without them. The
// crowd is kept from step to step, so counts of 10, 100 and 1000 start 10, 90 and 900 processes.
void Suite::runIdle() {
    const int calls = mOpt.calls * mOpt.rounds / 2;
    // One figure per placement at each step, so the ratios compare like
    // with like.
    auto inEachPlacement = [&] {
        std::array<Sampled, 3> out;
        for (Placement p : kPlacements) {
            place(p);
            out[index(p)] = againstFloor(calls);
        }
        // Children inherit the binding of the thread that starts them, so without this the idle
        // processes would begin in the last placement measured.
        place(Placement::Scheduler);
        return out;
    };
    std::vector<std::array<Sampled, 3>> none{inEachPlacement()};
    // Read after the first figures, so that what the hub grew by during them is not charged to the
    // idle processes.
    mHubRssIdle0 = residentKiB(mHub);
    // The suite's own processes are on the hub's list already; idle ones are counted on top of
    // them.
    int base = hubProcessesWithThreads();
    std::vector<std::pair<int, std::array<Sampled, 3>>> figures;
    for (int k : mOpt.idleCounts) {
        while (static_cast<int>(mIdle.size()) < k) mIdle.push_back(spawn({BENCH_IDLE_PATH}));
        if (!waitFor([&] { return hubProcessesWithThreads() >= base + k; }, 60)) {
            mNotes.push_back("idle processes: only " +
                             std::to_string(hubProcessesWithThreads() - base) + " of " +
                             std::to_string(k) + " connected");
            // The steps already taken keep their figures, and the processes started so far are
            // ended below.
            break;
        }
        // The count and the hub's size are updated together, so the division at the end uses a
        // matching pair from the last step reached.
        mIdleMax = k;
        mHubRssIdleMax = residentKiB(mHub);
        figures.push_back({k, inEachPlacement()});
    }
    for (pid_t pid : mIdle) kill(pid, SIGKILL);
    for (pid_t pid : mIdle) waitpid(pid, nullptr, 0);
    mIdle.clear();
    // The closing figure is meant to be without idle processes, so the hub has to have dropped
    // them first.
    waitFor([&] { return hubProcessesWithThreads() <= base; }, 30);
    // The figure with none is taken before and after the others.
    none.push_back(inEachPlacement());
    std::array<double, 3> thousand = {kNone, kNone, kNone};
    for (Placement p : kPlacements) {
        const size_t at = index(p);
        // The mean of before and after evens out a steady drift: 1.40 and 1.44 give 1.42, and 1.49
        // with idle processes is then a ratio of 1.05.
        double zero = (none[0][at].toFloor + none[1][at].toFloor) / 2;
        Row row{"scale", "64-byte round trip, 0 idle processes connected"};
        row.placement = placementName(p);
        row.medianUs = (none[0][at].medianUs + none[1][at].medianUs) / 2;
        row.toFloor2 = zero;
        row.ratio = 1;
        row.against = "0 idle (each / its 2-hop floor)";
        mRows.push_back(row);
        for (auto& [k, figure] : figures) {
            Row r{"scale", "64-byte round trip, " + std::to_string(k) + " idle processes connected"};
            r.placement = placementName(p);
            r.medianUs = figure[at].medianUs;
            r.toFloor2 = figure[at].toFloor;
            r.ratio = figure[at].toFloor / zero;
            r.against = "0 idle (each / its 2-hop floor)";
            mRows.push_back(r);
            if (k == 1000) thousand[at] = r.ratio;
        }
    }
    if (mIdleMax >= 1000) {
        mTargets.push_back({"round trip with 1,000 idle processes / with none", thousand, true, 1.1});
    }
    if (mIdleMax > 0 && mHubRssIdle0 > 0 && mHubRssIdleMax > 0) {
        Row r{"memory", "hub resident memory per connected process"};
        // A hub that grows from 4,000 to 24,000 KiB with 1,000 idle processes gives 20 KiB each.
        r.value = static_cast<double>(mHubRssIdleMax - mHubRssIdle0) / mIdleMax;
        r.unit = "KiB";
        mRows.push_back(r);
    }
}

}  // namespace nimbrel_bench
