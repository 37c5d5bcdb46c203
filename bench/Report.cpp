// The report: the table on standard output, the same rows as TSV, then the
// targets (one column per placement) and notes.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "Suite.h"

namespace nimbrel_bench {

namespace {

// NaN stands for a figure that a row does not have, so callers can pass every column without
// checking it first.
std::string fmt(double v, int decimals) {
    if (std::isnan(v)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string cpuList(const std::vector<int>& cpus) {
    std::string out;
    for (int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
    return out;
}

}  // namespace

// Prints the rows in the order the parts pushed them and writes each to the TSV in the same pass.
// It only reads mRows, mTargets and mNotes, so it has to come after the parts that fill them.
void Suite::report() {
    std::printf("\nnimbrel_bench: %u cores (%zu for the suite: %s), %d rounds of %d calls per "
                "figure and placement\n",
                std::thread::hardware_concurrency(), mCpus.size(), cpuList(mCpus).c_str(),
                mOpt.rounds, mOpt.calls);
    // The cpu named is the first of mCpus, the same one planPlacement picks for the one-core
    // placement.
    std::printf("placements: one core = every process on cpu %s; own cores = one cpu each; "
                "scheduler = as the scheduler places them\n\n",
                mCpus.empty() ? "?" : std::to_string(mCpus.front()).c_str());
    // Heading and rows share this format, so every column is a string and numbers go through fmt
    // first.
    const char* line = "%-12s %-66s %-9s %9s %9s %10s %7s %7s %9s %-6s %7s  %s\n";
    std::printf(line, "group", "figure", "placement", "median us", "p99 us", "calls/s", "/1-hop",
                "/2-hop", "value", "unit", "ratio", "against");
    // Opening truncates: an earlier TSV at the same path is replaced.
    std::ofstream tsv(mOpt.tsv);
    tsv << "group\tfigure\tplacement\tmedian_us\tp99_us\tcalls_per_s\tto_1hop\tto_2hop\tvalue\tunit"
           "\tratio\tagainst\n";
    std::string lastPlacement;
    for (const Row& r : mRows) {
        // A blank line where the placement changes, so each reads as a block.
        if (!lastPlacement.empty() && r.placement != lastPlacement) std::printf("\n");
        // After a row with an empty placement no blank line is printed, whatever the next row has.
        lastPlacement = r.placement;
        std::printf(line, r.group.c_str(), r.name.c_str(), r.placement.c_str(),
                    fmt(r.medianUs, 1).c_str(), fmt(r.p99Us, 1).c_str(),
                    fmt(r.callsPerSecond, 0).c_str(), fmt(r.toFloor1, 2).c_str(),
                    fmt(r.toFloor2, 2).c_str(), fmt(r.value, 0).c_str(), r.unit.c_str(),
                    fmt(r.ratio, 2).c_str(), r.against.c_str());
        // The TSV mostly keeps more decimals than the table: a median of 12.347 is 12.3 there and
        // 12.35 here. Fields are not quoted, so a tab inside a name would shift the columns after
        // it.
        tsv << r.group << '\t' << r.name << '\t' << r.placement << '\t' << fmt(r.medianUs, 2)
            << '\t' << fmt(r.p99Us, 2) << '\t' << fmt(r.callsPerSecond, 0) << '\t'
            << fmt(r.toFloor1, 3) << '\t' << fmt(r.toFloor2, 3) << '\t' << fmt(r.value, 1) << '\t'
            << r.unit << '\t' << fmt(r.ratio, 3) << '\t' << r.against << '\n';
    }
    std::printf("\n%-66s %9s %9s %9s %9s  %s\n", "target (held in the pinned placements)",
                "one core", "own cores", "scheduler", "limit", "");
    for (const Target& t : mTargets) {
        const auto& m = t.measured;
        std::printf("%-66s %9s %9s %9s %3s%6s  %s\n", t.name.c_str(),
                    fmt(m[index(Placement::OneCore)], 2).c_str(),
                    fmt(m[index(Placement::OwnCores)], 2).c_str(),
                    fmt(m[index(Placement::Scheduler)], 2).c_str(), t.atMost ? "<=" : ">=",
                    fmt(t.limit, 2).c_str(), t.verdictText());
        for (Placement p : kPlacements) {
            // A placement without a measurement is a "-" in the table but gets no line in the TSV.
            if (std::isnan(m[index(p)])) continue;
            // Keeps the twelve columns of the heading: five dashes fill the timings and floors,
            // the measurement goes under value and the limit under ratio. The verdict belongs to
            // the whole target, so it is repeated for each placement.
            tsv << "target\t" << t.name << '\t' << placementName(p) << "\t-\t-\t-\t-\t-\t"
                << fmt(m[index(p)], 3) << "\tratio\t" << fmt(t.limit, 2) << '\t'
                << (t.atMost ? "at most" : "at least") << " (" << t.verdictText() << ")\n";
        }
    }
    for (const auto& note : mNotes) std::printf("note: %s\n", note.c_str());
    std::printf("\nTSV: %s\n", mOpt.tsv.c_str());
}

}  // namespace nimbrel_bench
