#include "SimConsole.h"

#include <unistd.h>

#include <sstream>

#include "CodeNames.h"

namespace nimbrel_sim {

using nimbrel_tools::CodeKind;
using nimbrel_tools::parseCode;
using nimbrel_tools::parseInt32;

ConsoleSource consoleSource(int fd, bool force) {
    if (!isatty(fd)) return ConsoleSource::Stdin;
    if (force || tcgetpgrp(fd) == getpgrp()) return ConsoleSource::Terminal;
    return ConsoleSource::None;
}

const char* consoleName(ConsoleSource source) {
    switch (source) {
        case ConsoleSource::Stdin: return "stdin";
        case ConsoleSource::Terminal: return "terminal";
        case ConsoleSource::None: return "none";
    }
    return "none";
}

void SimConsole::fail(const std::string& line, const std::string& why) {
    mOut.write(Record("error", "console").add("line", line).add("error", why));
}

void SimConsole::handle(const std::string& rawLine) {
    std::string line = rawLine;
    // Lines ending in CR LF would otherwise leave the CR at the end of a message's text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word[0] == '#') return;

    if (word == "event") {
        std::string code, index, extra;
        in >> code >> index;
        // Reading one word too many catches trailing input: "event CODE 1 2" is refused, not sent
        // with index 1.
        if (index.empty() || (in >> extra)) return fail(line, "usage: event CODE INDEX");
        auto evt = parseCode(CodeKind::Event, code);
        if (!evt) return fail(line, "unknown event code " + code);
        auto slot = parseInt32(index);
        if (!slot) return fail(line, "index is not a number: " + index);
        mService.broadcast(Delivery{Delivery::Kind::Event, *evt, *slot, {}});
    } else if (word == "message") {
        std::string code;
        if (!(in >> code)) return fail(line, "usage: message CODE TEXT");
        auto evt = parseCode(CodeKind::Event, code);
        if (!evt) return fail(line, "unknown event code " + code);
        // The text is the rest of the line after one blank, spaces kept.
        std::string text;
        std::getline(in, text);
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        mService.broadcast(Delivery{Delivery::Kind::Message, *evt, 0, text});
    } else if (word == "state") {
        mOut.write(mService.stateRecord());
    } else if (word == "help") {
        mOut.write(Record("info", "help")
                       .add("usage", "event CODE INDEX | message CODE TEXT | state | help"));
    } else {
        fail(line, "unknown console command " + word);
    }
}

}  // namespace nimbrel_sim
