#include "HbinderTool.h"

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "CallWatch.h"
#include "EnvironmentText.h"
#include "HubHint.h"
#include "Os.h"
#include "Protocol.h"
#include "StatusNames.h"
#include "Version.h"

namespace hbinder {

using namespace android;

namespace {

// One row per command: its synopsis and what it does, for --help and for
// COMMAND --help.
struct CommandHelp {
    // Compared with the first argument in run; usageText sets a limit on its length.
    const char* name;
    const char* synopsis;
    // May hold newlines, since indented() lines up what follows them.
    const char* summary;
};

// These rows feed the help texts only. The dispatch in run compares names on its own, so a new
// command needs both a row here and a branch there.
const CommandHelp kCommands[] = {
    {"list", "hbinder list", "the registered services with their interface descriptors"},
    {"check", "hbinder check NAME", "whether NAME is registered"},
    {"wait-for-service", "hbinder wait-for-service NAME [--timeout SECONDS]",
     "waits until NAME is registered and answers (10 s by default)"},
    {"wait-for-hub", "hbinder wait-for-hub [--timeout SECONDS]",
     "waits until the hub answers (10 s by default)"},
    {"call", "hbinder call NAME CODE [token DESCRIPTOR | i32 N | s16 TEXT | s8 TEXT]...",
     "sends transaction CODE to NAME, prints the reply as 32-bit\n"
     "words; token writes the interface token of DESCRIPTOR (as\n"
     "hbinder list shows it), which the service's calls begin with"},
    {"procs", "hbinder procs",
     "the connected processes: pid, threads, nodes, handles, lanes\n"
     "(those it calls on/those it serves) and name"},
};

// `summary` with each line after its first indented by `indent` blanks.
std::string indented(const std::string& summary, size_t indent) {
    std::string out;
    for (char c : summary) {
        out += c;
        if (c == '\n') out += std::string(indent, ' ');
    }
    return out;
}

std::string usageText() {
    // One line per command, its words and what it does, with two blanks at
    // least between: what help2man (and a reader) takes for a term and its
    // description.
    constexpr size_t kColumn = 28;
    std::string text =
        "usage: hbinder [--timeout SECONDS] COMMAND [ARGS]\n"
        "       hbinder COMMAND --help | --help | --version\n"
        "Talks to the host binder's hub ($HOSTBINDER_SOCKET, else the default socket).\n"
        "  --timeout SECONDS\n"
        "             give up on a call to the hub or a service that has no answer\n"
        "             after SECONDS (30 by default, 0: never); after 2 s a line on\n"
        "             standard error says whom the call waits for\n"
        "Commands:\n";
    for (const auto& c : kCommands) {
        std::string words = std::string(c.synopsis).substr(std::strlen("hbinder "));
        std::string summary = c.summary;
        // Lines after the first continue the description only below its column.
        if (words.size() >= kColumn) {
            for (char& ch : summary) ch = ch == '\n' ? ' ' : ch;
        }
        text += "  " + words + std::string(words.size() < kColumn ? kColumn - words.size() : 2, ' ') +
                indented(summary, kColumn + 2) + "\n";
    }
    text += "\n" + nimbrel_tools::environmentText(false);
    text += "\nExit status:\n"
            "  0  done\n"
            "  1  a failure: no hub, not found, a failed call, gave up waiting, no answer\n"
            "     within --timeout\n"
            "  2  bad arguments\n";
    return text;
}

// Returns the exit status for bad arguments, so that a caller can report and leave in one
// statement.
int usageError(std::ostream& err, const std::string& what) {
    err << "hbinder: " << what << " (see hbinder --help)\n";
    return 2;
}

using nimbrel_tools::statusText;

// One call under the tool's watch: a word on whom it waits for after 2 s,
// the end of the process at --timeout.
template <typename F>
auto watched(const std::string& what, std::function<std::string()> whom, F call) {
    nimbrel_tools::WatchedCall watch(what, std::move(whom));
    return call();
}

std::function<std::string()> theHub() {
    return [] { return nimbrel_tools::describeHub(); };
}

std::function<std::string()> theService(const std::string& name) {
    return [name] { return nimbrel_tools::describeService(name); };
}

// Base 0 lets strtoll read the prefix: "16" and "0x10" both give 16, and "010" gives 8. The limits
// are inclusive, and `out` is written only on success.
bool parseNumber(const std::string& text, long long min, long long max, long long* out) {
    if (text.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would refuse a good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

// Whether the hub answers at all: the service manager answers a ping.
bool hubAnswers(std::ostream& err) {
    if (watched("a ping of the hub", theHub(), [] { return nimbrel_tools::hubAnswers(); })) return true;
    err << "hbinder: " << nimbrel_tools::noHubText() << "\n";
    return false;
}

// The value of --timeout among args[from..], 10 s without one; false on a
// bad word (the error already said).
bool timeoutArg(const std::vector<std::string>& args, size_t from, size_t positional,
                double* seconds, std::vector<std::string>* rest, std::ostream& err) {
    *seconds = 10;
    for (size_t i = from; i < args.size(); ++i) {
        if (args[i] == "--timeout") {
            char* end = nullptr;
            // With --timeout as the last word the text is empty. strtod then leaves `end` on the
            // terminator, as after a good number, so emptiness needs its own test below.
            const char* text = i + 1 < args.size() ? args[i + 1].c_str() : "";
            *seconds = std::strtod(text, &end);
            // The negated comparison also refuses "nan", for which every ordering test is false.
            // The upper limit refuses "inf" and keeps the conversion to clock ticks in pollUntil
            // within range.
            if (*text == '\0' || *end != '\0' || !(*seconds >= 0) || *seconds > 1e6) {
                usageError(err, std::string("--timeout is not a number of seconds: ") + text);
                return false;
            }
            // Steps over the value, which would otherwise be taken for a NAME.
            ++i;
        } else {
            rest->push_back(args[i]);
        }
    }
    // Counted after the loop, so --timeout may stand before or after the NAME.
    if (rest->size() != positional) {
        usageError(err, args[0] + (positional ? " needs exactly one NAME" : " takes only --timeout"));
        return false;
    }
    return true;
}

// Asks `ready` until it says yes or `seconds` have passed, at least once.
template <typename F>
bool pollUntil(double seconds, F ready) {
    // The steady clock keeps the wait at its length when the wall clock is set meanwhile.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds));
    for (;;) {
        // Asking before looking at the clock gives a timeout of 0 its one try. With 0.12 s and
        // instant answers the tries fall at about 0, 50, 100 and 150 ms, and the last one gives
        // up.
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string secondsText(double seconds) {
    char buf[32];
    // %g drops trailing zeros: 10 prints as "10" and 0.5 as "0.5".
    std::snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
}

int waitForService(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    double seconds = 0;
    std::vector<std::string> rest;
    if (!timeoutArg(args, 1, 1, &seconds, &rest, err)) return 2;
    const std::string& name = rest[0];
    // A name whose service was just killed may still be listed until the
    // hub has seen the death: the ping tells.
    bool found = pollUntil(seconds, [&] {
        sp<IBinder> binder = watched("checkService", theHub(), [&] {
            return defaultServiceManager()->checkService(String16(name.c_str()));
        });
        return binder != nullptr &&
               watched("a ping of " + name, theService(name), [&] { return binder->pingBinder(); }) == NO_ERROR;
    });
    if (found) {
        out << "Service " << name << ": found\n";
        return 0;
    }
    out << "Service " << name << ": not found after " << secondsText(seconds) << " s\n";
    hubAnswers(err);
    return 1;
}

int waitForHub(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    double seconds = 0;
    std::vector<std::string> rest;
    if (!timeoutArg(args, 1, 0, &seconds, &rest, err)) return 2;
    if (pollUntil(seconds, [] { return watched("a ping of the hub", theHub(), [] { return nimbrel_tools::hubAnswers(); }); })) {
        out << "Hub: answers\n";
        return 0;
    }
    out << "Hub: no answer after " << secondsText(seconds) << " s\n";
    err << "hbinder: " << nimbrel_tools::noHubText() << "\n";
    return 1;
}

int list(std::ostream& out, std::ostream& err) {
    if (!hubAnswers(err)) return 1;
    sp<IServiceManager> sm = defaultServiceManager();
    Vector<String16> names = watched("listServices", theHub(), [&] { return sm->listServices(); });
    out << "Found " << names.size() << " services:\n";
    for (size_t i = 0; i < names.size(); ++i) {
        sp<IBinder> binder = watched("checkService", theHub(), [&] { return sm->checkService(names[i]); });
        const std::string name = String8(names[i]).string();
        String8 descriptor = binder != nullptr ? watched("the descriptor of " + name, theService(name), [&] {
            return String8(binder->getInterfaceDescriptor());
        })
                                               : String8();
        out << i << "\t" << String8(names[i]).string() << ": [" << descriptor.string() << "]\n";
    }
    return 0;
}

int check(const std::string& name, std::ostream& out, std::ostream& err) {
    if (!hubAnswers(err)) return 1;
    bool found = watched("checkService", theHub(), [&] {
                     return defaultServiceManager()->checkService(String16(name.c_str()));
                 }) != nullptr;
    out << "Service " << name << (found ? ": found" : ": not found") << "\n";
    return found ? 0 : 1;
}

int call(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() < 3) return usageError(err, "call needs NAME and CODE");
    long long code = 0;
    if (!parseNumber(args[2], 0, 0xffffffffLL, &code)) {
        return usageError(err, "CODE must be a number: " + args[2]);
    }
    Parcel data;
    for (size_t i = 3; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usageError(err, args[i] + " needs a value");
        const std::string& kind = args[i];
        const std::string& value = args[i + 1];
        if (kind == "i32") {
            long long v = 0;
            if (!parseNumber(value, INT32_MIN, 0xffffffffLL, &v)) {
                return usageError(err, "not a 32-bit number: " + value);
            }
            data.writeInt32(static_cast<int32_t>(v));
        } else if (kind == "s16") {
            data.writeString16(String16(value.c_str()));
        } else if (kind == "s8") {
            data.writeString8(String8(value.c_str()));
        } else if (kind == "token") {
            // What the interface's proxy writes first and its stub checks.
            data.writeInterfaceToken(String16(value.c_str()));
        } else {
            return usageError(err, "unknown argument kind " + kind + " (token, i32, s16 or s8)");
        }
    }
    if (!hubAnswers(err)) return 1;
    sp<IBinder> binder = watched("checkService", theHub(), [&] {
        return defaultServiceManager()->checkService(String16(args[1].c_str()));
    });
    if (binder == nullptr) {
        err << "hbinder: service " << args[1] << " not found\n";
        return 1;
    }
    Parcel reply;
    status_t status = watched("call " + std::to_string(code), theService(args[1]), [&] {
        return binder->transact(static_cast<uint32_t>(code), data, &reply);
    });
    if (status != NO_ERROR) {
        out << "Result: " << statusText(status) << "\n";
        return 1;
    }
    out << "Result: Parcel(";
    const uint8_t* bytes = reply.data();
    for (size_t at = 0; at + 4 <= reply.dataSize(); at += 4) {
        uint32_t word;
        std::memcpy(&word, bytes + at, sizeof word);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s%08x", at ? " " : "", word);
        out << buf;
    }
    out << ")\n";
    return 0;
}

int procs(std::ostream& out, std::ostream& err) {
    if (!hubAnswers(err)) return 1;
    sp<IBinder> sm = ProcessState::self()->getContextObject(nullptr);
    Parcel data, reply;
    data.writeInterfaceToken(String16(hostbinder::kServiceManagerDescriptor));
    status_t status = watched("procs", theHub(), [&] {
        return sm->transact(hostbinder::HUB_PROCS_TRANSACTION, data, &reply);
    });
    if (status != NO_ERROR) {
        err << "hbinder: the hub refused: " << statusText(status) << "\n";
        return 1;
    }
    // A record cut short shows the rows that came whole.
    std::vector<hostbinder::ProcRecord> records;
    hostbinder::readProcRecords(reply.data(), reply.dataSize(), &records);
    // Names last: a process's name may hold blanks.
    out << "PID\tTHREADS\tNODES\tHANDLES\tLANES\tNAME\n";
    for (const auto& r : records) {
        std::string lanes = r.lanesOut < 0 ? "-" : std::to_string(r.lanesOut) + "/" + std::to_string(r.lanesIn);
        out << r.pid << "\t" << r.threads << "\t" << r.nodes << "\t" << r.handles << "\t" << lanes
            << "\t" << hostbinder::os::processName(r.pid) << "\n";
    }
    return 0;
}

}  // namespace

int run(const std::vector<std::string>& allArgs, std::ostream& out, std::ostream& err) {
    std::vector<std::string> args = allArgs;
    double timeout = nimbrel_tools::kDefaultCallTimeoutSeconds;
    if (!args.empty() && args[0] == "--timeout") {
        std::optional<double> seconds = args.size() > 1 ? nimbrel_tools::parseTimeout(args[1]) : std::nullopt;
        if (!seconds) {
            return usageError(err, "--timeout needs a number of seconds (0: no deadline), not " +
                                       (args.size() > 1 ? args[1] : std::string("nothing")));
        }
        timeout = *seconds;
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usageError(err, "a command is needed");
    const std::string& cmd = args[0];
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        out << usageText();
        return 0;
    }
    if (cmd == "--version") {
        out << nimbrel_tools::versionText("hbinder");
        return 0;
    }
    for (const auto& c : kCommands) {
        if (cmd != c.name) continue;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--help" || args[i] == "-h") {
                out << "usage: " << c.synopsis << "\n  " << indented(c.summary, 2) << "\n";
                return 0;
            }
        }
    }
    // The tool's calls within the deadline; a watch of a run in a test ends
    // with the run.
    nimbrel_tools::CallWatch watch("hbinder", timeout, 1);
    struct Active {
        explicit Active(nimbrel_tools::CallWatch* w) : previous(nimbrel_tools::activeCallWatch()) {
            nimbrel_tools::setActiveCallWatch(w);
        }
        ~Active() { nimbrel_tools::setActiveCallWatch(previous); }
        nimbrel_tools::CallWatch* previous;
    } active(&watch);
    if (cmd == "wait-for-service") return waitForService(args, out, err);
    if (cmd == "wait-for-hub") return waitForHub(args, out, err);
    if (cmd == "list") {
        if (args.size() != 1) return usageError(err, "list takes no arguments");
        return list(out, err);
    }
    if (cmd == "check") {
        if (args.size() != 2) return usageError(err, "check needs exactly one NAME");
        return check(args[1], out, err);
    }
    if (cmd == "call") return call(args, out, err);
    if (cmd == "procs") {
        if (args.size() != 1) return usageError(err, "procs takes no arguments");
        return procs(out, err);
    }
    if (cmd.size() > 1 && cmd[0] == '-') return usageError(err, "unknown option " + cmd);
    return usageError(err, "unknown command " + cmd);
}

}  // namespace hbinder
