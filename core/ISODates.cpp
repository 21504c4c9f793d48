#include "ISODates.h"

// Under construction.
