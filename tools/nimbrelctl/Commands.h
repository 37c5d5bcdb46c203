// nimbrelctl's commands as one table: each row names a command, says what it
// takes and what it does, and points at its handler. The usage text and the
// error lines are made from the same rows.
#ifndef NIMBRELCTL_COMMANDS_H
#define NIMBRELCTL_COMMANDS_H

#include <string>
#include <vector>

#include "Args.h"

namespace nimbrelctl {

class Ctl;

struct Command {
    ArgSpec spec;
    const char* summary;  // "" when the synopsis says it all
    int (*run)(Ctl& ctl, const Args& args);
};

const std::vector<Command>& commands();
// Null for a name off the table.
const Command* findCommand(const std::string& name);
// The text of --help.
std::string usageText();
// The text of COMMAND --help: its synopsis, what it does and the names it takes.
std::string commandHelp(const Command& command);

}  // namespace nimbrelctl

#endif
