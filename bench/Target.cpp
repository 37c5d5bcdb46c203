/*
 * Judges a target by its pinned figures first, and falls back to the scheduler's figure only when
 * no pinned one was measured.
 */
#include "Target.h"

namespace nimbrel_bench {

Target::Verdict Target::verdict() const {
    bool anyPinned = false;
    for (Placement p : kPlacements) {
        double v = measured[index(p)];
        if (!pinned(p) || std::isnan(v)) continue;
        anyPinned = true;
        // One miss decides: with atMost and a limit of 1.05, a pinned 1.07 is NotMet even if the
        // scheduler's figure was 1.01.
        if (!holds(v)) return Verdict::NotMet;
    }
    if (anyPinned) return Verdict::Met;
    double v = measured[index(Placement::Scheduler)];
    if (std::isnan(v)) return Verdict::NotMeasured;
    return holds(v) ? Verdict::Met : Verdict::NotMet;
}

const char* Target::verdictText() const {
    switch (verdict()) {
        case Verdict::Met: return "met";
        case Verdict::NotMet: return goal ? "not yet met" : "NOT MET";
        case Verdict::NotMeasured: return "not measured";
    }
    return "?";
}

}  // namespace nimbrel_bench
