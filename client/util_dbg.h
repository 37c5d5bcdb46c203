// Levelled diagnostic print of the library, to standard output unless the
// environment variable NIMBREL_LOG, read once, sends it to "stderr", to
// "syslog" (the tag and the text, one record each) or to "none".
#ifndef NIMBREL_UTIL_DBG_H
#define NIMBREL_UTIL_DBG_H

#include "NimbrelExport.h"

// Prints `tag`, then the formatted message, when `lv` is at most the fixed
// threshold of 1; returns 0 when filtered out, else what the print returned
// for the message alone (its length for syslog and none). Tags: "[NIMBREL]", "[WARNNING][NIMBREL]", "[ERROR][NIMBREL]".
NIMBREL_EXPORT int debugPrintf(int lv, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#endif  // NIMBREL_UTIL_DBG_H
