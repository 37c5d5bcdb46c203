// Lines on the simulator's standard input, so tests and demos can script it:
//   event CODE INDEX      send an event to every connected client
//   message CODE TEXT     send a message (TEXT is the rest of the line)
//   state                 print the browser model and the clients
//   help                  list these
#ifndef NIMBREL_SIM_SIMCONSOLE_H
#define NIMBREL_SIM_SIMCONSOLE_H

#include <string>

#include "SimOutput.h"
#include "SimService.h"

namespace nimbrel_sim {

// Where the console comes from. A terminal is read only by its foreground
// job: a background reader would be stopped by the terminal (SIGTTIN) and,
// stopped, answer no client.
enum class ConsoleSource { Stdin, Terminal, None };
// `force` reads a terminal even from the background (--console).
ConsoleSource consoleSource(int fd, bool force);
// "stdin", "terminal" or "none", as the start line gives it.
const char* consoleName(ConsoleSource source);

class SimConsole {
public:
    SimConsole(SimService& service, Output& out) : mService(service), mOut(out) {}
    void handle(const std::string& line);

private:
    void fail(const std::string& line, const std::string& why);

    SimService& mService;
    Output& mOut;
};

}  // namespace nimbrel_sim

#endif
