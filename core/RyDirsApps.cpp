#include "RyDirsApps.h"

// Under construction.
