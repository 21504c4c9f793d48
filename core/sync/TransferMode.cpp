#include "sync/TransferMode.h"

// Under construction.
