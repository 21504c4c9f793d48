// kelvra-cli's commands as a library: RunCli parses the arguments and runs
// one command against the given streams, so tests can swap them. One call
// per thread. Errors become one line on err and exit code 1; usage errors
// exit code 2; nothing escapes as an exception.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "tree/uListTools.h"

namespace kelvra {

struct WorkingCopy;
class WorkingCopyLock;

struct CliStreams {
    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    bool errIsTerminal = false;  // progress lines only then
    bool inIsTerminal = false;   // the password prompt only then
};

// The parsed arguments of one command: positional ones in order, options by
// name ("--dry-run" is stored as "dry-run"), each with every value given.
struct CliArgs {
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> options;

    bool Has(const std::string& name) const { return options.count(name) != 0; }
    // The last value of an option, or fallback.
    std::string Get(const std::string& name, const std::string& fallback = "") const;
    const std::vector<std::string>& All(const std::string& name) const;
};

// Colours on err: only on a terminal, and never while NO_COLOR is set to a
// non-empty value.
bool UseColour(const CliStreams& io);

// One line on err, "kelvra-cli: warning: TEXT", control bytes written as
// \xNN. The one way kelvra-cli warns.
void PrintWarning(CliStreams& io, const std::string& text);

// The error line, "kelvra-cli: MESSAGE" (red on a terminal that may have
// colours), control bytes written as \xNN. The one way kelvra-cli fails.
void PrintError(CliStreams& io, const std::string& message);

// One warning per issue, "PATH: REASON". rootShownAs, when given, stands in
// for the root's own path "/", which would read as the system's root.
void PrintWalkIssues(CliStreams& io, const WalkIssues& issues, const std::string& rootShownAs = "");

// One warning per mask of the list that can hardly be meant (SuspiciousMasks),
// the mask quoted.
void WarnOfMasks(CliStreams& io, const std::string& maskList);

// The working copy that root (as the user typed it; "" for the current
// folder) lies in, found upward by FindWorkingCopy. A root that is no
// folder, and one with no working copy in it or above it, are refused with
// a KelvraError that says so and how to make one; an ftp.ini that can't be
// read gives WorkingCopy::Open's error.
WorkingCopy OpenWorkingCopy(const std::string& root);
// The working copy's lock, held by this kelvra-cli for its command: a
// command that writes in the metadata folder takes it before anything
// else, so that a second run fails at once ("... is in use by process N
// (kelvra-cli); wait for it to end.", exit 1) instead of mixing its files
// with the first one's.
WorkingCopyLock LockWorkingCopy(const WorkingCopy& wc);

// argv without the program's name. Returns the exit code.
// A command stopped part-way returns 128 + StopSignal().
int RunCli(const std::vector<std::string>& args, CliStreams& io);

// The commands; each gets its parsed arguments and returns the exit code,
// or throws (KelvraError: exit 1, UsageError: exit 2).
int CmdSnapshot(const CliArgs& args, CliStreams& io);
int CmdDiff(const CliArgs& args, CliStreams& io);
int CmdMatch(const CliArgs& args, CliStreams& io);
int CmdMode(const CliArgs& args, CliStreams& io);
int CmdRemoteSnapshot(const CliArgs& args, CliStreams& io);
int CmdInit(const CliArgs& args, CliStreams& io);
int CmdStatus(const CliArgs& args, CliStreams& io);
int CmdCheckout(const CliArgs& args, CliStreams& io);
int CmdCheckin(const CliArgs& args, CliStreams& io);
int CmdConfig(const CliArgs& args, CliStreams& io);

// What stopped the last command part-way: SIGINT or SIGTERM, SIGPIPE for a
// standard output that could no longer be written; 0 when nothing did. The
// program then ends by that signal where it came as one, so that a shell
// sees 130 or 143 and a script stops as for any interrupted program.
int StopSignal();

// The program's own path (for init's shortcut: the kelvra beside it).
extern std::string gCliProgramPath;

}  // namespace kelvra
