#include "sync/WorkingCopy.h"

// Under construction.
