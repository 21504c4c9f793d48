#include "TextCase.h"

// Under construction.
