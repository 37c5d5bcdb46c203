#include "Args.h"

#include <algorithm>

namespace nimbrelctl {

using nimbrel_tools::CodeKind;

std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word being empty, so that a quoted empty string still counts: a "" b gives
    // three words.
    bool inWord = false;
    char quoteChar = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Tested before the backslash, which therefore stays an ordinary character inside single
        // quotes.
        if (quoteChar == '\'') {
            if (c == '\'') {
                quoteChar = 0;
            } else {
                word += c;
            }
        } else if (c == '\\' && i + 1 < line.size()) {
            // A backslash that ends the line has no next character and falls through to be kept
            // itself.
            word += line[++i];
            inWord = true;
        } else if (quoteChar == '"') {
            if (c == '"') {
                quoteChar = 0;
            } else {
                word += c;
            }
        } else if (c == '"' || c == '\'') {
            quoteChar = c;
            // A quote opens or continues a word without ending it: "a b"c gives the one word a bc.
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoteChar != 0) throw UsageError("unterminated quote");
    if (inWord) words.push_back(word);
    return words;
}

Args::Args(const ArgSpec& spec, const std::vector<std::string>& words) : mSpec(spec) {
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A bare "--" is too short for an option and stays positional.
        if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
            std::string name = w.substr(2);
            if (std::find(spec.options.begin(), spec.options.end(), name) == spec.options.end()) {
                fail("unknown option " + w);
            }
            if (i + 1 >= words.size()) fail(w + " needs a value");
            // The next word is the value whatever it looks like, even "--x"; a repeated option
            // keeps its last value.
            mOpt[name] = words[++i];
        } else {
            mPos.push_back(w);
        }
    }
    if (mPos.size() < spec.minArgs) fail("missing arguments");
    if (mPos.size() > spec.maxArgs) fail("too many arguments");
}

void Args::fail(const std::string& why) const {
    throw UsageError(mSpec.name + ": " + why + " (usage: " + mSpec.synopsis + ")");
}

std::string Args::at(size_t i, const std::string& fallback) const {
    return i < mPos.size() ? mPos[i] : fallback;
}

std::optional<std::string> Args::opt(const std::string& option) const {
    auto it = mOpt.find(option);
    if (it == mOpt.end()) return std::nullopt;
    return it->second;
}

int32_t Args::toInt32(const std::string& what, const std::string& text) const {
    auto value = nimbrel_tools::parseInt32(text);
    if (!value && nimbrel_tools::isWholeNumber(text)) {
        fail(what + " is out of range (-2147483648 to 2147483647): " + text);
    }
    if (!value) fail(what + " is not a number: " + text);
    return *value;
}

uint32_t Args::toUint32(const std::string& what, const std::string& text) const {
    auto value = nimbrel_tools::parseUint32(text);
    if (!value && nimbrel_tools::isWholeNumber(text)) fail(what + " is out of range (0 to 4294967295): " + text);
    if (!value) fail(what + " is not an unsigned number: " + text);
    return *value;
}

// The one-argument at throws std::out_of_range past the end, not a UsageError, so i must be
// covered by minArgs or checked with count() first.
int32_t Args::int32At(size_t i, const std::string& what) const { return toInt32(what, at(i)); }

uint32_t Args::uint32At(size_t i, const std::string& what) const { return toUint32(what, at(i)); }

int32_t Args::codeAt(size_t i, CodeKind kind) const {
    auto code = nimbrel_tools::parseCode(kind, at(i));
    if (!code) {
        fail("unknown code " + at(i) + "; known: " + nimbrel_tools::knownNames(kind, ", ") +
             ", or a number");
    }
    return *code;
}

int32_t Args::int32Opt(const std::string& option, int32_t fallback) const {
    auto text = opt(option);
    // The fallback covers only an absent option; a malformed value fails. Options are stored
    // without their dashes, put back here for the error line.
    return text ? toInt32("--" + option, *text) : fallback;
}

uint32_t Args::uint32Opt(const std::string& option, uint32_t fallback) const {
    auto text = opt(option);
    return text ? toUint32("--" + option, *text) : fallback;
}

}  // namespace nimbrelctl
