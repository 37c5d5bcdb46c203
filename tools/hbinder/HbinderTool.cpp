#include "HbinderTool.h"
