// The time in the tools' log lines: wall-clock time in UTC with
// microseconds, ISO 8601 ("2026-12-25T13:52:23.123456Z"), so that the lines of
// the hub, the service and a client sort into one story and read beside
// other logs of the machine.
#ifndef NIMBREL_TOOLS_LOGTIME_H
#define NIMBREL_TOOLS_LOGTIME_H

#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <string>

namespace nimbrel_tools {

inline std::string logTime(const struct timeval& when) {
    struct tm parts {};
    gmtime_r(&when.tv_sec, &parts);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<long>(when.tv_usec));
    return buf;
}

inline std::string logTimeNow() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return logTime(now);
}

}  // namespace nimbrel_tools

#endif
