// The hub's trace lines (-v): one per message, on standard error.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace hostbinder::hub {

class Trace {
public:
    explicit Trace(bool on) : mOn(on) {}
    bool on() const { return mOn; }
    void operator()(const char* fmt, ...) const __attribute__((format(printf, 2, 3))) {
        if (!mOn) return;
        va_list ap;
        va_start(ap, fmt);
        std::fputs("hbinderd: ", stderr);
        std::vfprintf(stderr, fmt, ap);
        std::fputc('\n', stderr);
        va_end(ap);
    }

private:
    bool mOn;
};

}  // namespace hostbinder::hub
