/*
 * These commands, too, only throw a KelvraError that names the command, leaving arguments and
 * streams untouched and returning no value.
 */
#include "Errors.h"
#include "cli/Cli.h"

// Under construction.
namespace kelvra {
int CmdSnapshot(const CliArgs&, CliStreams&) { throw KelvraError("snapshot: not built yet"); }
int CmdDiff(const CliArgs&, CliStreams&) { throw KelvraError("diff: not built yet"); }
int CmdMatch(const CliArgs&, CliStreams&) { throw KelvraError("match: not built yet"); }
int CmdMode(const CliArgs&, CliStreams&) { throw KelvraError("mode: not built yet"); }
}  // namespace kelvra
