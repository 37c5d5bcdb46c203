// The report: the table on standard output, the same rows as TSV, then the
// targets and notes.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "Suite.h"

namespace nimbrel_bench {

namespace {

std::string fmt(double v, int decimals) {
    if (std::isnan(v)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

void Suite::report() {
    std::printf("\nnimbrel_bench: %u cores, %d rounds of %d calls per figure\n\n",
                std::thread::hardware_concurrency(), mOpt.rounds, mOpt.calls);
    std::printf("%-12s %-66s %9s %9s %10s %9s %-6s %7s  %s\n", "group", "figure", "median us",
                "p99 us", "calls/s", "value", "unit", "ratio", "against");
    std::ofstream tsv(mOpt.tsv);
    tsv << "group\tfigure\tmedian_us\tp99_us\tcalls_per_s\tvalue\tunit\tratio\tagainst\n";
    for (const Row& r : mRows) {
        std::printf("%-12s %-66s %9s %9s %10s %9s %-6s %7s  %s\n", r.group.c_str(), r.name.c_str(),
                    fmt(r.medianUs, 1).c_str(), fmt(r.p99Us, 1).c_str(),
                    fmt(r.callsPerSecond, 0).c_str(), fmt(r.value, 0).c_str(), r.unit.c_str(),
                    fmt(r.ratio, 2).c_str(), r.against.c_str());
        tsv << r.group << '\t' << r.name << '\t' << fmt(r.medianUs, 2) << '\t' << fmt(r.p99Us, 2)
            << '\t' << fmt(r.callsPerSecond, 0) << '\t' << fmt(r.value, 1) << '\t' << r.unit << '\t'
            << fmt(r.ratio, 3) << '\t' << r.against << '\n';
    }
    std::printf("\n%-66s %9s %9s  %s\n", "target", "measured", "limit", "");
    for (const Target& t : mTargets) {
        std::printf("%-66s %9s %3s%6s  %s\n", t.name.c_str(), fmt(t.measured, 2).c_str(),
                    t.atMost ? "<=" : ">=", fmt(t.limit, 2).c_str(),
                    std::isnan(t.measured) ? "not measured" : t.met() ? "met" : "NOT MET");
        tsv << "target\t" << t.name << "\t-\t-\t-\t" << fmt(t.measured, 3) << "\tratio\t"
            << fmt(t.limit, 2) << '\t' << (t.atMost ? "at most" : "at least") << " ("
            << (std::isnan(t.measured) ? "not measured" : t.met() ? "met" : "not met") << ")\n";
    }
    for (const auto& note : mNotes) std::printf("note: %s\n", note.c_str());
    std::printf("\nTSV: %s\n", mOpt.tsv.c_str());
}

}  // namespace nimbrel_bench
