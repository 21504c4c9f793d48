#include "RyStrings.h"

// Under construction.
