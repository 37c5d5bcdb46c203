#include "util_threads.h"

// Defined first in this unit, so that it is constructed before the class-wide
// statics defined after it.
RecursiveMutex s_RecursiveLock;
