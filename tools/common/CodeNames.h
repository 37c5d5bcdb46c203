// Names of the event, command, query and state codes, for tools that print
// them and take them on their command line ("SHOW_APP" or 15).
#ifndef NIMBREL_TOOLS_CODENAMES_H
#define NIMBREL_TOOLS_CODENAMES_H

#include <cstdint>
#include <optional>
#include <string>

namespace nimbrel_tools {

enum class CodeKind { Event, Command, Query, State };

// The short name ("LOAD_FINISHED"), or "CODE_<n>" for a value off the list.
std::string codeName(CodeKind kind, int32_t code);

// The short names of a kind in code order, separated by `separator`.
std::string knownNames(CodeKind kind, const std::string& separator = " ");

// A decimal number (any int32 value, so codes off the list pass through),
// a short name or the full enumerator name, in any letter case.
std::optional<int32_t> parseCode(CodeKind kind, const std::string& text);

// A whole decimal number, nothing else on the text ("+7" and "-7" too;
// no sign on an unsigned one).
std::optional<int32_t> parseInt32(const std::string& text);
std::optional<uint32_t> parseUint32(const std::string& text);
// Whether `text` is written as a whole decimal number ([+-]digits), in range
// or not: what tells "out of range" from "not a number".
bool isWholeNumber(const std::string& text);

}  // namespace nimbrel_tools

#endif
