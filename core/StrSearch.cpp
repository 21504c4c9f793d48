#include "StrSearch.h"

// Under construction.
