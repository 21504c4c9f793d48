#include "uListTools.h"

// Under construction.
