// Levelled diagnostic print of the library, to standard output.
#ifndef NIMBREL_UTIL_DBG_H
#define NIMBREL_UTIL_DBG_H

#include "NimbrelExport.h"

// Prints `tag`, then the formatted message, when `lv` is at most the fixed
// threshold of 1; returns 0 when filtered out, else what vprintf returned for
// the message alone. Tags: "[NIMBREL]", "[WARNNING][NIMBREL]", "[ERROR][NIMBREL]".
NIMBREL_EXPORT int debugPrintf(int lv, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#endif  // NIMBREL_UTIL_DBG_H
