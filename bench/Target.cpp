#include "Target.h"

namespace nimbrel_bench {

Target::Verdict Target::verdict() const {
    bool anyPinned = false;
    bool allPinnedHold = true;
    for (Placement p : kPlacements) {
        if (!pinned(p)) continue;
        double v = measured[index(p)];
        if (std::isnan(v)) {
            allPinnedHold = false;
        } else {
            anyPinned = true;
            if (!holds(v)) return Verdict::NotMet;
        }
    }
    if (anyPinned) return allPinnedHold ? Verdict::Met : Verdict::NotMeasured;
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
