#include "util_dbg.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <string>

namespace {

// Where the messages go: standard output unless NIMBREL_LOG, read once,
// says "stderr", "syslog" or "none". The threshold is not the variable's to
// change.
enum class Sink { Stdout, Stderr, Syslog, None };

Sink sinkFromEnvironment() {
    const char* where = getenv("NIMBREL_LOG");
    if (where == nullptr)
        return Sink::Stdout;
    if (strcmp(where, "stderr") == 0)
        return Sink::Stderr;
    if (strcmp(where, "syslog") == 0)
        return Sink::Syslog;
    if (strcmp(where, "none") == 0)
        return Sink::None;
    return Sink::Stdout;
}

Sink sink() {
    static const Sink where = sinkFromEnvironment();
    return where;
}

// One syslog record per message: the tag, the text, no line end.
int toSyslog(const char* tag, const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0)
        return n;
    std::string text(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&text[0], text.size(), fmt, ap);
    text.resize(static_cast<size_t>(n));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty())
        return n;
    int priority = strstr(tag, "[ERROR]") != nullptr      ? LOG_ERR
                   : strstr(tag, "[WARNNING]") != nullptr ? LOG_WARNING
                                                          : LOG_DEBUG;
    syslog(LOG_USER | priority, "%s%s", tag, text.c_str());
    return n;
}

// The message in `ap`, after `tag`, where `where` says.
int emit(Sink where, const char* tag, const char* fmt, va_list ap) {
    switch (where) {
        case Sink::Stdout:
            printf("%s", tag);
            return vprintf(fmt, ap);
        case Sink::Stderr:
            fprintf(stderr, "%s", tag);
            return vfprintf(stderr, fmt, ap);
        case Sink::Syslog:
            return toSyslog(tag, fmt, ap);
        case Sink::None:
            // What the print would have returned, as if it had been made.
            return vsnprintf(nullptr, 0, fmt, ap);
    }
    return 0;
}

}  // namespace

int debugPrintf(int lv, const char* tag, const char* fmt, ...) {
    // Fixed for the life of the process: errors and warnings only.
    static int debugLevel = 1;
    if (lv > debugLevel)
        return 0;

    va_list ap;
    va_start(ap, fmt);
    int n = emit(sink(), tag, fmt, ap);
    va_end(ap);
    return n;
}
