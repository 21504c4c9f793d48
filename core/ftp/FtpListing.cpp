#include "ftp/FtpListing.h"

// Under construction.
