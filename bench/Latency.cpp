// The latency part: every case sampled per call in rounds that take turns,
// in each placement; each set against the floors taken in the same
// placement, or against its bare counterpart in turns; and the events that
// the service times on its side.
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
    std::array<std::vector<int64_t>, 3> events;
    bool eventsFailed = false;
    // Each round takes turns over the placements, and within one over the
    // figures in slices, so that a figure and the floors it is set against
    // meet the same bursts of load elsewhere.
    constexpr int kSlices = 10;
    for (int round = 0; round < mOpt.rounds; ++round) {
        for (Placement p : kPlacements) {
            place(p);
            for (int slice = 0; slice < kSlices; ++slice) {
                for (auto& c : mCases) {
                    if (c.failed) continue;
                    int warmup = slice == 0 ? mOpt.warmup : 10;
                    if (!sample(c.call, warmup, std::max(1, mOpt.calls / kSlices),
                                &c.samples[index(p)])) {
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
                for (int32_t i = 0; i < n; ++i) events[index(p)].push_back(reply.readInt32());
            }
        }
    }

    std::array<double, 3> hb64{}, dbusOverHb{}, floor1Of64{}, floor1OfNested{}, floor2Of64{},
        keyRatio{};
    for (Placement p : kPlacements) {
        const size_t at = index(p);
        const double floor1 = caseMedian(CaseId::Floor1Hop, p);
        const double floor2 = caseMedian(CaseId::Floor2Hop, p);
        place(p);
        for (auto& c : mCases) {
            Row row{c.group, c.name};
            row.placement = placementName(p);
            if (c.failed) {
                row.unit = "failed";
                mRows.push_back(row);
                continue;
            }
            Stats s = summarize(c.samples[at]);
            row.medianUs = s.medianUs;
            row.p99Us = s.p99Us;
            row.callsPerSecond = s.callsPerSecond;
            row.toFloor1 = s.medianUs / floor1;
            row.toFloor2 = s.medianUs / floor2;
            if (const Case* bare = c.bare ? find(*c.bare) : nullptr) {
                c.ratio[at] = pairedRatio(c, *bare);
                row.ratio = c.ratio[at];
                row.against = bare->name + " (in turns)";
            }
            mRows.push_back(row);
        }
        Row ev{"library", "event to a C callback (service -> client)"};
        ev.placement = placementName(p);
        if (eventsFailed || events[at].empty()) {
            ev.unit = "failed";
        } else {
            Stats s = summarize(events[at]);
            ev.medianUs = s.medianUs;
            ev.p99Us = s.p99Us;
            ev.callsPerSecond = s.callsPerSecond;
            ev.toFloor1 = s.medianUs / floor1;
            ev.toFloor2 = s.medianUs / floor2;
        }
        mRows.push_back(ev);

        hb64[at] = caseMedian(CaseId::Transaction64, p);
        floor2Of64[at] = hb64[at] / floor2;
        floor1Of64[at] = hb64[at] / floor1;
        floor1OfNested[at] = caseMedian(CaseId::KeptCallback, p) / floor1;
        dbusOverHb[at] = caseMedian(CaseId::DBusCall, p) / hb64[at];
        const Case* key = find(CaseId::CSendKeyCode);
        keyRatio[at] = key && !key->failed ? key->ratio[at] : kNone;
    }
    place(Placement::Scheduler);

    mTargets.push_back({"host binder 64-byte round trip / 2-hop floor", floor2Of64, true, 1.15});
    mTargets.push_back({"Nimbrel_SendKeyCode / bare transaction with the same fields", keyRatio,
                        true, 1.05});
    mTargets.push_back({"D-Bus call / host binder 64-byte round trip", dbusOverHb, false, 2.0});
    // Calls on lanes, straight from process to process, against what two
    // processes need.
    mTargets.push_back({"64-byte round trip / 1-hop floor", floor1Of64, true, 1.3});
    mTargets.push_back({"nested callback on a kept binder / 1-hop floor", floor1OfNested, true, 2.6});
}

}  // namespace nimbrel_bench
