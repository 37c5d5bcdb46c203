// Reading callgrind_annotate's inclusive listing: the program's total and
// the inclusive counts of one function.
#pragma once

#include <string>

namespace nimbrel_bench {

struct CallgrindCounts {
    long total = -1;     // PROGRAM TOTALS; -1 when the listing has none
    long function = 0;   // the sum over every line of the function, 0 when absent
};

// `listing` is the output of `callgrind_annotate --inclusive=yes`;
// `function` the start of the function's name with its "(", as
// "android::BpBinder::transact(".
CallgrindCounts parseCallgrindAnnotate(const std::string& listing, const std::string& function);

// The leading count of a listing line ("  12,063,340 (100.0%) ..."), -1
// when it has none.
long callgrindCount(const std::string& line);

}  // namespace nimbrel_bench
