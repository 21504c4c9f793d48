#include "ftp/FtpSession.h"

// Under construction.
