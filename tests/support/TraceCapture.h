// Every debugPrintf call of this process, whatever the threshold: a test
// binary that links this unit interposes the library's function, records
// each call and still prints through the original.
#pragma once

#include <string>
#include <vector>

namespace nimbrel_test {

// The calls since the last take, as "LEVEL TAG MESSAGE" ("3 [NIMBREL]
// Send LOAD_PAGE\n").
std::vector<std::string> takeTraces();

}  // namespace nimbrel_test
