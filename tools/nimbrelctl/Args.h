// nimbrelctl's reading of its words: shell lines split into words, and one
// command's words checked against what the command takes.
#ifndef NIMBRELCTL_ARGS_H
#define NIMBRELCTL_ARGS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CodeNames.h"

namespace nimbrelctl {

// Bad words from the user; the text is the one line the user sees.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Words of a shell line: blanks separate, '...' and "..." group, and a
// backslash inside "..." or outside quotes takes the next character as is.
std::vector<std::string> splitWords(const std::string& line);

// What a command takes: its name and synopsis (for the error lines), how
// many positional words, and which "--name VALUE" options.
struct ArgSpec {
    std::string name;
    std::string synopsis;
    size_t minArgs = 0;
    size_t maxArgs = 0;
    std::vector<std::string> options;
};

// One command's words, checked against its spec. Every accessor that finds
// the words wrong throws a UsageError naming the command and its synopsis.
class Args {
public:
    // words[0] is the command's name; "-5" is a word, not an option.
    Args(const ArgSpec& spec, const std::vector<std::string>& words);

    size_t count() const { return mPos.size(); }
    const std::string& at(size_t i) const { return mPos.at(i); }
    // Word i, or `fallback` when there are fewer words.
    std::string at(size_t i, const std::string& fallback) const;
    bool has(const std::string& option) const { return mOpt.count(option) != 0; }

    int32_t int32At(size_t i, const std::string& what) const;
    uint32_t uint32At(size_t i, const std::string& what) const;
    int32_t codeAt(size_t i, nimbrel_tools::CodeKind kind) const;
    // The option's value as a number, `fallback` when it was not given.
    int32_t int32Opt(const std::string& option, int32_t fallback) const;
    uint32_t uint32Opt(const std::string& option, uint32_t fallback) const;
    std::optional<std::string> opt(const std::string& option) const;

    [[noreturn]] void fail(const std::string& why) const;

private:
    int32_t toInt32(const std::string& what, const std::string& text) const;
    uint32_t toUint32(const std::string& what, const std::string& text) const;

    const ArgSpec& mSpec;
    std::vector<std::string> mPos;
    std::map<std::string, std::string> mOpt;
};

}  // namespace nimbrelctl

#endif
