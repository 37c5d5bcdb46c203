/*
 * Reads the command line from left to right into an Options whose defaults stand where no word
 * changes them, and matches part names against the --only list.
 */
#include "Options.h"

#include <algorithm>
#include <cstdlib>

namespace nimbrel_bench {

const char kBenchUsage[] =
    "usage: nimbrel_bench [--rounds R] [--calls N] [--tsv FILE] [--quick] "
    "[--only latency,scale,idle,memory,callgrind,view,driver,parcels] [--arch arm64]\n";

bool Options::wants(const std::string& part) const {
    // Commas around both sides make only whole names match: "mem" is not found in ",memory,".
    return ("," + only + ",").find("," + part + ",") != std::string::npos;
}

bool parseOptions(int argc, char** argv, Options* out) {
    Options& opt = *out;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            opt.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--calls" && i + 1 < argc) {
            opt.calls = std::max(10, std::atoi(argv[++i]));
        } else if (a == "--tsv" && i + 1 < argc) {
            opt.tsv = argv[++i];
        } else if (a == "--quick") {
            // Overwrites earlier words: "--calls 50 --quick" samples 500 calls, "--quick --calls
            // 50" samples 50.
            opt.rounds = 1;
            opt.calls = 500;
            opt.warmup = 50;
            opt.scaleSeconds = 0.5;
            opt.idleCounts = {10, 100};
        } else if (a == "--only" && i + 1 < argc) {
            opt.only = argv[++i];
        } else if (a == "--arch" && i + 1 < argc && std::string(argv[i + 1]) == "arm64") {
            ++i;
            // The size check keeps a repeated --arch from adding arm64 twice.
            if (opt.guests.size() == 1) opt.guests.push_back("arm64");
        } else {
            // Also reached when an option's value is missing.
            return false;
        }
    }
    return true;
}

}  // namespace nimbrel_bench
