// The framework's status numbers in words, for every line a tool prints
// with one ("DEAD_OBJECT (-32)", not a bare -32).
#ifndef NIMBREL_TOOLS_STATUSNAMES_H
#define NIMBREL_TOOLS_STATUSNAMES_H

#include <cstdint>
#include <string>

namespace nimbrel_tools {

// The status's name ("DEAD_OBJECT"), or "status <n>" for a number off the list.
std::string statusName(int32_t status);
// The name and the number: "DEAD_OBJECT (-32)".
std::string statusText(int32_t status);

}  // namespace nimbrel_tools

#endif
