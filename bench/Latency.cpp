// The latency part: every case sampled per call in rounds that take turns,
// each set against its bare counterpart or the 2-hop floor; and the events
// that the service times on its side.
#include <binder/Parcel.h>

#include <algorithm>
#include <cstdio>

#include "Bench.h"
#include "Suite.h"

using namespace android;

namespace nimbrel_bench {

double Suite::pairedRatio(const Case& a, const Case& b) {
    // What the library adds is a small part of a round trip: one call of each
    // in turn, so that no burst of load falls on one side only.
    std::vector<int64_t> sa, sb;
    int pairs = mOpt.calls * mOpt.rounds / 2;
    if (!sample(a.call, mOpt.warmup, 0, &sa) || !sample(b.call, mOpt.warmup, 0, &sb)) return kNone;
    for (int i = 0; i < pairs; ++i) {
        if (!sample(a.call, 0, 1, &sa) || !sample(b.call, 0, 1, &sb)) return kNone;
    }
    return summarize(sa).medianUs / summarize(sb).medianUs;
}

void Suite::runLatency() {
    std::vector<int64_t> events;
    bool eventsFailed = false;
    // Each round takes turns over the figures in slices, so that a figure
    // and the one it is set against meet the same bursts of load elsewhere.
    constexpr int kSlices = 10;
    for (int round = 0; round < mOpt.rounds; ++round) {
        for (int slice = 0; slice < kSlices; ++slice) {
            for (auto& c : mCases) {
                if (c.failed) continue;
                int warmup = slice == 0 ? mOpt.warmup : 10;
                if (!sample(c.call, warmup, std::max(1, mOpt.calls / kSlices), &c.samples)) {
                    c.failed = true;
                    std::fprintf(stderr, "nimbrel_bench: %s failed\n", c.name.c_str());
                }
            }
        }
        if (!eventsFailed) {
            Parcel data, reply;
            data.writeInt32(mOpt.calls);
            eventsFailed = mControl->transact(RUN_EVENTS, data, &reply) != NO_ERROR;
            int32_t n = eventsFailed ? 0 : reply.readInt32();
            for (int32_t i = 0; i < n; ++i) events.push_back(reply.readInt32());
        }
    }

    double floor2Median = caseMedian(CaseId::Floor2Hop);
    for (auto& c : mCases) {
        Row row{c.group, c.name};
        if (c.failed) {
            row.unit = "failed";
            mRows.push_back(row);
            continue;
        }
        Stats s = summarize(c.samples);
        row.medianUs = s.medianUs;
        row.p99Us = s.p99Us;
        row.callsPerSecond = s.callsPerSecond;
        const Case* bare = c.bare ? find(*c.bare) : nullptr;
        if (bare != nullptr) {
            c.ratio = pairedRatio(c, *bare);
            row.against = bare->name + " (in turns)";
        } else {
            c.ratio = s.medianUs / floor2Median;
            row.against = "2-hop floor";
        }
        row.ratio = c.ratio;
        mRows.push_back(row);
    }
    Row ev{"library", "event to a C callback (service -> client)"};
    if (eventsFailed || events.empty()) {
        ev.unit = "failed";
    } else {
        Stats s = summarize(events);
        ev.medianUs = s.medianUs;
        ev.p99Us = s.p99Us;
        ev.callsPerSecond = s.callsPerSecond;
        ev.ratio = s.medianUs / floor2Median;
        ev.against = "2-hop floor";
    }
    mRows.push_back(ev);

    double hb64 = caseMedian(CaseId::Transaction64);
    mTargets.push_back({"host binder 64-byte round trip / 2-hop floor", hb64 / floor2Median, true, 1.15});
    const Case* key = find(CaseId::CSendKeyCode);
    double keyRatio = key && !key->failed ? key->ratio : kNone;
    mTargets.push_back({"Nimbrel_SendKeyCode / bare transaction with the same fields", keyRatio,
                        true, 1.05});
    mTargets.push_back({"D-Bus call / host binder 64-byte round trip",
                        caseMedian(CaseId::DBusCall) / hb64, false, 1.5});
}

}  // namespace nimbrel_bench
