// kelvra-cli's login and output for the working-copy commands: the session
// (and the pool of extra ones) set up from ftp.ini with the user and password
// resolved on the terminal or from the environment, the stop of an apply
// (a signal, a closed standard output), and the log sink that prints an
// apply's lines, progress and summary. Internal to cli/.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "cli/Cli.h"
#include "remote/Remote.h"
#include "remote/SessionPool.h"
#include "sync/Sync.h"

namespace kelvra {

struct WorkingCopy;

// Held while writing to stdout or stderr: the trace of several sessions and
// the apply's log come from different threads, and a write to stderr first
// flushes stdout (the two are tied).
std::mutex& OutputLock();

// A session set up from ftp.ini by the one opener, with the user and
// password resolved (so that a missing login is reported before any work),
// the trace on stderr when asked for; Connect logs in when a step first
// needs the server. With more than one session to work over, the login
// stays in memory for the extra ones, which the pool opens as the work
// needs them.
class Login {
public:
    // Reads the user and password (UsageError for a bad --parallel,
    // KelvraError for an ftp.ini without a host); logs in only at Connect.
    Login(const CliArgs& args, CliStreams& io, const WorkingCopy& wc);
    Remote& Connect() {
        if (!session->Connected()) session->Connect();
        return *session;
    }
    // The pool of sessions, the first connected.
    SessionPool& Pool() {
        Connect();
        return *pool;
    }
    ~Login() {
        pool.reset();
        session->Disconnect();
    }
    Login(const Login&) = delete;
    Login& operator=(const Login&) = delete;

    std::unique_ptr<Remote> session;
    std::unique_ptr<SessionPool> pool;
};

// How kelvra-cli's walks run: the environment variable KELVRA_WALK_THREADS
// (a count; anything else, or none, leaves the engine's choice) gives the
// local walk's threads. Never fails.
WalkOptions WalkOptionsOfEnvironment();

// What stops a command part-way: SIGINT or SIGTERM during an apply, or a
// standard output that can no longer be written (its reader has gone, as
// with "| head"). The first cause is kept; StopSignal (Cli.h) reads it.
// StopApply is safe in a signal handler: an atomic store, then the abort
// of the session an AbortOnSignal names (an atomic store and an eventfd
// write), which ends its running operation with "Aborted".
void StopApply(int cause);
// Forgets an earlier command's stop: RunCli begins each command with it.
void ClearStop();

// While it lives, SIGINT and SIGTERM stop the apply over session through
// StopApply: the apply saves what it completed, removes the running
// download's temporary file, logs in again to delete the running upload's
// (ApplyOptions::cleanUpAfterAbort) and ends with "Aborted". A second
// signal ends the process at once. A signal that was ignored when the
// program started (a shell's background job, nohup) stays ignored, as it
// does in the walk before. The earlier handlers come back at the end.
class AbortOnSignal {
public:
    explicit AbortOnSignal(Remote& session);
    ~AbortOnSignal();
    AbortOnSignal(const AbortOnSignal&) = delete;
    AbortOnSignal& operator=(const AbortOnSignal&) = delete;
};

// True when io.out can no longer be written (the reader has closed the
// pipe): the stop's cause becomes SIGPIPE, and a running apply stops as
// for SIGINT.
bool OutputClosed(CliStreams& io);

// After a command was stopped (StopSignal() != 0): the line that says so
// and what to do next, on stderr; returns the exit code, 128 + the signal
// (130 SIGINT, 143 SIGTERM, 141 for a closed standard output). applied is
// false when the stop came before the apply began.
int ReportStop(CliStreams& io, const char* command, bool applied);

// Runs an apply with a log sink that prints every log line on stdout (none
// with quiet) and, on a terminal, the progress on stderr; ends it with the
// summary line, also when the apply throws (the error then propagates).
// The summary counts as "stopped" the entries a stop (StopApply) cut off;
// an error cuts them off as failed.
ApplyResult ApplyWithSummary(CliStreams& io, bool quiet, bool checkout,
                             const std::function<ApplyResult(LogSink&)>& apply);

}  // namespace kelvra
