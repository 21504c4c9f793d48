/*
 * Each of these commands throws a KelvraError carrying its command name before it looks at its
 * arguments or streams, so callers get an exception and no result.
 */
#include "Errors.h"
#include "cli/Cli.h"

// Under construction.
namespace kelvra {
int CmdRemoteSnapshot(const CliArgs&, CliStreams&) { throw KelvraError("remote-snapshot: not built yet"); }
int CmdInit(const CliArgs&, CliStreams&) { throw KelvraError("init: not built yet"); }
int CmdStatus(const CliArgs&, CliStreams&) { throw KelvraError("status: not built yet"); }
int CmdCheckout(const CliArgs&, CliStreams&) { throw KelvraError("checkout: not built yet"); }
int CmdCheckin(const CliArgs&, CliStreams&) { throw KelvraError("checkin: not built yet"); }
}  // namespace kelvra
