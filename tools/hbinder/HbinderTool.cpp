#include "HbinderTool.h"

#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Protocol.h"

namespace hbinder {

using namespace android;

namespace {

const char* kUsage =
    "usage: hbinder list\n"
    "       hbinder check NAME\n"
    "       hbinder call NAME CODE [i32 N | s16 TEXT | s8 TEXT]...\n"
    "       hbinder procs\n"
    "Talks to the host binder's hub ($HOSTBINDER_SOCKET, else the default socket).\n"
    "  list    the registered services with their interface descriptors\n"
    "  check   whether NAME is registered\n"
    "  call    sends transaction CODE to NAME and prints the reply as 32-bit words\n"
    "  procs   the connected processes: pid, threads, nodes, handles\n";

int usageError(std::ostream& err, const std::string& what) {
    err << "hbinder: " << what << " (see hbinder --help)\n";
    return 2;
}

std::string statusText(status_t status) {
    switch (status) {
        case NO_ERROR: return "NO_ERROR";
        case DEAD_OBJECT: return "DEAD_OBJECT";
        case FAILED_TRANSACTION: return "FAILED_TRANSACTION";
        case BAD_VALUE: return "BAD_VALUE";
        case UNKNOWN_TRANSACTION: return "UNKNOWN_TRANSACTION";
        case PERMISSION_DENIED: return "PERMISSION_DENIED";
        default: return "status " + std::to_string(status);
    }
}

bool parseNumber(const std::string& text, long long min, long long max, long long* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

// Whether the hub answers at all: the service manager answers a ping.
bool hubAnswers(std::ostream& err) {
    sp<IBinder> sm = ProcessState::self()->getContextObject(nullptr);
    if (sm->pingBinder() == NO_ERROR) return true;
    err << "hbinder: no hub answers at " << (std::getenv("HOSTBINDER_SOCKET") ? std::getenv("HOSTBINDER_SOCKET") : "the default socket") << "\n";
    return false;
}

int list(std::ostream& out, std::ostream& err) {
    if (!hubAnswers(err)) return 1;
    sp<IServiceManager> sm = defaultServiceManager();
    Vector<String16> names = sm->listServices();
    out << "Found " << names.size() << " services:\n";
    for (size_t i = 0; i < names.size(); ++i) {
        sp<IBinder> binder = sm->checkService(names[i]);
        String8 descriptor = binder != nullptr ? String8(binder->getInterfaceDescriptor()) : String8();
        out << i << "\t" << String8(names[i]).string() << ": [" << descriptor.string() << "]\n";
    }
    return 0;
}

int check(const std::string& name, std::ostream& out, std::ostream& err) {
    if (!hubAnswers(err)) return 1;
    bool found = defaultServiceManager()->checkService(String16(name.c_str())) != nullptr;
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
        } else {
            return usageError(err, "unknown argument kind " + kind + " (i32, s16 or s8)");
        }
    }
    if (!hubAnswers(err)) return 1;
    sp<IBinder> binder = defaultServiceManager()->checkService(String16(args[1].c_str()));
    if (binder == nullptr) {
        err << "hbinder: service " << args[1] << " not found\n";
        return 1;
    }
    Parcel reply;
    status_t status = binder->transact(static_cast<uint32_t>(code), data, &reply);
    if (status != NO_ERROR) {
        out << "Result: " << statusText(status) << " (" << status << ")\n";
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
    status_t status = sm->transact(hostbinder::HUB_PROCS_TRANSACTION, data, &reply);
    if (status != NO_ERROR) {
        err << "hbinder: the hub refused: " << statusText(status) << "\n";
        return 1;
    }
    // A record cut short shows the rows that came whole.
    std::vector<hostbinder::ProcRecord> records;
    hostbinder::readProcRecords(reply.data(), reply.dataSize(), &records);
    out << "PID\tTHREADS\tNODES\tHANDLES\n";
    for (const auto& r : records) {
        out << r.pid << "\t" << r.threads << "\t" << r.nodes << "\t" << r.handles << "\n";
    }
    return 0;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) return usageError(err, "a command is needed");
    const std::string& cmd = args[0];
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        out << kUsage;
        return 0;
    }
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
    return usageError(err, "unknown command " + cmd);
}

}  // namespace hbinder
