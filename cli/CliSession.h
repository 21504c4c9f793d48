// kelvra-cli's login and output for the working-copy commands: the session
// (and the pool of extra ones) set up from ftp.ini with the user and password
// resolved on the terminal or from the environment, and the log sink that
// prints an apply's lines, progress and summary. Internal to cli/.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "cli/Cli.h"
#include "ftp/Remote.h"
#include "ftp/SessionPool.h"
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

// Runs an apply with a log sink that prints every log line on stdout (none
// with quiet) and, on a terminal, the progress on stderr; ends it with the
// summary line, also when the apply throws (the error then propagates).
ApplyResult ApplyWithSummary(CliStreams& io, bool quiet, bool checkout,
                             const std::function<ApplyResult(LogSink&)>& apply);

}  // namespace kelvra
