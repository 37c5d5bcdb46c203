#include "util_dbg.h"

#include <stdarg.h>
#include <stdio.h>

int debugPrintf(int lv, const char* tag, const char* fmt, ...) {
    // Fixed for the life of the process: errors and warnings only.
    static int debugLevel = 1;
    if (lv > debugLevel) return 0;

    printf("%s", tag);
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}
