// Every debugPrintf call of this process, whatever the threshold: a test
// binary that links this unit interposes the library's function, records
// each call and still prints through the original.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace nimbrel_test {

// The calls since the last take, as "LEVEL TAG MESSAGE" ("3 [NIMBREL]
// Send LOAD_PAGE\n").
std::vector<std::string> takeTraces();

// Runs `hook` with each call's line, on the thread that prints it, once the
// line is recorded and before it is printed: a test can stop a thread at a
// line of its choice. An empty hook removes it.
void setTraceHook(std::function<void(const std::string& line)> hook);

}  // namespace nimbrel_test
