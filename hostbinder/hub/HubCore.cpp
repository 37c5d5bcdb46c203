#include "HubCore.h"
