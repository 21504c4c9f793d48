#include "StringList.h"

// Under construction.
