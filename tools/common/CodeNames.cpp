#include "CodeNames.h"

#include <cctype>
#include <charconv>
#include <cstddef>

namespace nimbrel_tools {

namespace {

// Points at the constant tables and owns nothing, so copying it is cheap.
struct Names {
    const char* prefix;
    const char* const* names;
    int32_t count;
};

// Takes the count from the array's type, so a table can grow without a separate length to update.
template <size_t N>
Names names(const char* prefix, const char* const (&list)[N]) {
    return {prefix, list, static_cast<int32_t>(N)};
}

// Position is the code: PIP_ON is 2. Inserting or reordering entries renumbers everything after
// them.
const char* const kEventNames[] = {
    "LOAD_FINISHED", "KEY_DISPATCHED", "PIP_ON",       "PIP_OFF",       "WEBVIEW_ON",
    "WEBVIEW_OFF",   "WEBAPP_ON",      "WEBAPP_OFF",   "CMD_FROM_PAGE", "PAGE_URL",
};

// Code 0 is the bare E_NIMBREL_COMMAND; it is called COMMAND here.
const char* const kCommandNames[] = {
    "COMMAND",
    "TO_PAGE",
    "LAUNCH_WIDGET",
    "LAUNCH_APP",
    "RESET_STORAGE",
    "CLEAR_LOCALSTORAGE",
    "TABLET",
    "PIP",
    "PAGEURL",
    "WEBVIEW_KEYBOARD",
    "FORCE_EXIT_ALL_APPS",
    "OSK",
    "CLOSE_APP",
    "RESIZE_APP",
    "MOVE_APP",
    "SHOW_APP",
    "HIDE_APP",
    "CHANGE_UI_RESOLUTION",
    "FLINGO_CHANGE_STATE_TO",
    "SET_DISPLAY_PATH",
    "FLINGO_REGISTER_KEYS",
    "TERMINATE_PROCESS",
};

const char* const kQueryNames[] = {"QUERY", "APPNAME", "STATE"};
const char* const kStateNames[] = {"OVERLAY", "FULLSCREEN"};

Names namesOf(CodeKind kind) {
    switch (kind) {
        case CodeKind::Event:
            return names("E_NIMBREL_EVENT_", kEventNames);
        case CodeKind::Command:
            return names("E_NIMBREL_COMMAND_", kCommandNames);
        case CodeKind::Query:
            return names("E_NIMBREL_QUERY_", kQueryNames);
        case CodeKind::State:
            return names("E_NIMBREL_STATE_", kStateNames);
    }
    // A value outside the enumerators gets an empty table, so the lookups below find nothing.
    return {"", nullptr, 0};
}

std::string upper(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The whole text as a decimal number of type T; a '+' may lead, as '-' may.
template <typename T>
std::optional<T> parseWhole(const std::string& text) {
    const char* first = text.data();
    const char* last = first + text.size();
    // std::from_chars rejects a leading '+', so it is skipped here, but only before a digit: "+5"
    // is read as 5 and "+-5" still fails.
    if (text.size() > 1 && text[0] == '+' && std::isdigit(static_cast<unsigned char>(text[1]))) {
        ++first;
    }
    T value{};
    auto [end, ec] = std::from_chars(first, last, value);
    // The first test catches empty text and overflow, the second trailing characters as in "12x".
    if (ec != std::errc() || end != last) return std::nullopt;
    return value;
}

}  // namespace

// A code outside the table still gets a printable name: 99 gives CODE_99.
std::string codeName(CodeKind kind, int32_t code) {
    Names n = namesOf(kind);
    if (code >= 0 && code < n.count) return n.names[code];
    return "CODE_" + std::to_string(code);
}

std::string knownNames(CodeKind kind, const std::string& separator) {
    Names n = namesOf(kind);
    std::string out;
    for (int32_t code = 0; code < n.count; ++code) {
        if (code > 0) out += separator;
        out += n.names[code];
    }
    return out;
}

// Numbers are tried first and not checked against the table, so "99" gives 99. Names ignore case
// and may omit the prefix: "pip" and "e_nimbrel_command_pip" both give 7 for a command.
std::optional<int32_t> parseCode(CodeKind kind, const std::string& text) {
    if (auto number = parseInt32(text)) return number;
    Names n = namesOf(kind);
    std::string wanted = upper(text);
    std::string prefix = n.prefix;
    if (wanted.compare(0, prefix.size(), prefix) == 0) wanted.erase(0, prefix.size());
    // The full name of code 0 is the bare prefix without its underscore.
    if (upper(text) + "_" == prefix) return 0;
    for (int32_t code = 0; code < n.count; ++code) {
        if (wanted == n.names[code]) return code;
    }
    return std::nullopt;
}

std::optional<int32_t> parseInt32(const std::string& text) { return parseWhole<int32_t>(text); }

// std::from_chars takes a minus sign for signed types only, so "-1" gives nullopt here.
std::optional<uint32_t> parseUint32(const std::string& text) { return parseWhole<uint32_t>(text); }

bool isWholeNumber(const std::string& text) {
    size_t from = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (from == text.size()) return false;
    for (size_t i = from; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

}  // namespace nimbrel_tools
