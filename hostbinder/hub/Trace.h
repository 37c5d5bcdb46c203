// The hub's trace lines (-v): one per message, on standard error, each with
// its wall-clock time in UTC, as the tools' log lines have it.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "LogTime.h"
#include "Os.h"
#include "StatusNames.h"

namespace hostbinder::hub {

class Trace {
public:
    explicit Trace(bool on) : mOn(on) {}
    bool on() const { return mOn; }
    void operator()(const char* fmt, ...) const __attribute__((format(printf, 2, 3))) {
        if (!mOn) return;
        va_list ap;
        va_start(ap, fmt);
        std::fprintf(stderr, "hbinderd: %s ", nimbrel_tools::logTimeNow().c_str());
        std::vfprintf(stderr, fmt, ap);
        std::fputc('\n', stderr);
        va_end(ap);
    }
    // "nimbrelctl" for a trace's argument: the process's name, read only
    // when tracing, so that the hub touches /proc only under -v.
    std::string name(pid_t pid) const { return mOn ? os::processName(pid) : std::string(); }
    // "DEAD_OBJECT (-32)" for a trace's argument, made only when tracing.
    std::string status(int32_t status) const {
        return mOn ? nimbrel_tools::statusText(status) : std::string();
    }

private:
    bool mOn;
};

}  // namespace hostbinder::hub
