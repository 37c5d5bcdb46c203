// A target of the suite: a ratio with its limit, measured in one or more
// placements, and whether it is met.
#pragma once

#include <array>
#include <cmath>
#include <string>

#include "Placement.h"

namespace nimbrel_bench {

struct Target {
    enum class Verdict { NotMeasured, Met, NotMet };

    // A figure that does not depend on where the processes run: measured as
    // the scheduler places them.
    Target(std::string n, double value, bool most, double lim, bool isGoal = false)
        : name(std::move(n)), atMost(most), limit(lim), goal(isGoal) {
        measured[index(Placement::Scheduler)] = value;
    }
    Target(std::string n, const std::array<double, 3>& values, bool most, double lim,
           bool isGoal = false)
        : name(std::move(n)), measured(values), atMost(most), limit(lim), goal(isGoal) {}

    std::string name;
    std::array<double, 3> measured = {NAN, NAN, NAN};  // by index(Placement)
    bool atMost;  // measured <= limit, else measured >= limit
    double limit;
    // A target of a transport still to come: where it is not met, it is
    // "not yet met" rather than a failure of what exists.
    bool goal;

    bool holds(double value) const {
        return !std::isnan(value) && (atMost ? value <= limit : value >= limit);
    }
    // Measured in a pinned placement: met when it holds in every pinned
    // placement it was measured in (the scheduler's figure is reported
    // beside them). Otherwise met when the scheduler's figure holds.
    Verdict verdict() const;
    // "met", "NOT MET" (or "not yet met" for a goal), "not measured".
    const char* verdictText() const;
};

}  // namespace nimbrel_bench
