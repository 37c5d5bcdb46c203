// What one run of nimbrel_bench measures, and how long it samples.
#pragma once

#include <string>
#include <vector>

namespace nimbrel_bench {

struct Options {
    int rounds = 3;
    int calls = 4000;
    int warmup = 300;
    double scaleSeconds = 1.5;
    std::vector<int> idleCounts = {10, 100, 1000};
    std::string only = "latency,scale,idle,memory,callgrind,view,driver,parcels";
    std::string tsv = "bench.tsv";
    // The guests of the driver part: this machine's processor's, and with
    // --arch arm64 an arm64 one beside it.
    std::vector<std::string> guests = {"x86-64"};

    // Whether `part` is among those of --only.
    bool wants(const std::string& part) const;
};

extern const char kBenchUsage[];

// False on words it does not know; `out` holds what was read so far.
bool parseOptions(int argc, char** argv, Options* out);

}  // namespace nimbrel_bench
