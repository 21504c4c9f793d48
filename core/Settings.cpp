#include "Settings.h"

// Under construction.
