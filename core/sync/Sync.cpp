#include "sync/Sync.h"

// Under construction.
