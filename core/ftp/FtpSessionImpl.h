// The inside of FtpSession shared by its sources (private to ftp/): the
// operations, FtpConnect.cpp and FtpTransfer.cpp. Owned by one session and
// driven by one thread; only the waiter's wake-up is touched from others.
// Failures are those listed in FtpSession.h.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "text/Errors.h"
#include "text/Files.h"
#include "ftp/Channel.h"
#include "ftp/DiskRoom.h"
#include "ftp/FtpReply.h"
#include "ftp/FtpSession.h"

namespace kelvra {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kBufferSize = 1 << 20;  // one read or write of a transfer

inline constexpr char kNotConnected[] = "Not connected";
inline constexpr char kClosedByServer[] = "Connection closed by the server";

inline bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Adds n bytes to a listing's total; past kMaxListingBytes throws NetError.
inline void CountListing(int64_t& total, size_t n) {
    total += static_cast<int64_t>(n);
    if (total > kMaxListingBytes) throw NetError("The listing is longer than 256 MiB");
}

// A server's text with the session's hint for the next step behind it.
inline std::string WithHint(const std::string& text, const std::string& hint) {
    return text + " (" + hint + ")";
}

inline bool OneOf(int code, std::initializer_list<int> codes) {
    for (int c : codes)
        if (c == code) return true;
    return false;
}

struct FtpSession::Impl {
    std::string host;
    int port = 21;
    std::string user, password;
    TraceFn trace;
    TransferType type = TransferType::Ascii;
    int graceMs = 10000;
    DiskFiguresFn diskFigures;  // SetDiskFigures; empty: statvfs
    bool passive = false;
    bool useTls = false;
    std::string fingerprint;

    Waiter waiter;
    Channel ctrl{waiter};
    std::unique_ptr<TlsClient> tls;
    std::atomic<bool> connected{false};
    // The connection stood after a login and was lost: the next operation
    // logs in again.
    bool lost = false;
    std::string lostReason;  // why it was lost, for the operations after it
    bool loginAgain = true;  // SetLoginAgain
    // The folder of the last CWD accepted since Connect(): a login again
    // goes back to it, so that a LIST after a CWD never lists another
    // folder.
    std::string currentDir;
    bool protectData = false;  // PROT P was accepted
    bool epsvRefused = false;  // this connection's server refused EPSV
    bool storeInPlace = false;  // StoreInPlace: this connection's server can't rename
    // Commands that need no reply before the next go out together, their
    // replies read in turn: in active mode a transfer's CWD, PORT or EPRT
    // and the transfer command; in passive mode a CWD and the EPSV behind
    // it; RNFR and RNTO, also ahead of a store's PORT or EPRT. Off for the
    // rest of the connection once a late PORT reply (latePortReply) has not
    // come by the end of its transfer.
    bool pipelining = true;
    // A PORT or EPRT, named, whose reply is still to come after the
    // preliminary reply of the transfer behind it (pyftpdlib answers PORT
    // only once it has connected); empty when none is due.
    std::string latePortReply;
    FtpReplyReader reader;
    SocketAddress localAddr, peerAddr;
    std::unique_ptr<char[]> buffer;

    char* Buffer() {
        if (!buffer) buffer.reset(new char[kBufferSize]);
        return buffer.get();
    }

    // Closes the control connection; markLost notes a connection that stood
    // as lost, for the next operation to log in again.
    void CloseControl(bool markLost) noexcept {
        if (connected.exchange(false) && markLost) lost = true;
        if (tls) tls->ForgetControl();
        ctrl.Close();
        reader = FtpReplyReader();
        protectData = false;
        epsvRefused = false;
        storeInPlace = false;
        pipelining = true;
        latePortReply.clear();
    }

    void Trace(TraceDirection d, const std::string& line) {
        if (trace) trace(d, line);
    }

    void RequireConnected() const {
        if (connected.load() && ctrl.IsOpen()) return;
        if (lost)
            throw NetError("Connection to " + host + ":" + std::to_string(port) + " lost (" +
                           lostReason + ")");
        throw NetError(kNotConnected);
    }

    // Where the hint of a refused active data connection points.
    static constexpr char kTryPassive[] = "try passive mode: kelvra-cli config WC Passive 1";

    // Strict: a line break in any part of a command would let the argument
    // add a command of its own, and a line longer than servers take gets
    // more replies than one (kMaxCommandBytes), so such a command is
    // refused with InputError before anything is sent or made.
    static void CheckCommand(const std::string& verb, const std::string* arg) {
        if (HasLineBreak(verb) || (arg && HasLineBreak(*arg)))
            throw InputError("Refused to send " + verb + ": its argument holds a line break");
        if (!CommandFits(verb, arg ? std::string_view(*arg) : std::string_view()))
            throw InputError("Refused to send " + verb + ": the command would be " +
                             std::to_string(verb.size() + 1 + (arg ? arg->size() : 0)) +
                             " bytes long, more than the " + std::to_string(kMaxCommandBytes) +
                             " servers take (shorten the path)");
    }

    struct Line {
        std::string verb;
        const std::string* arg;  // nullptr: the verb alone
    };

    // Sends the commands in one write, each "VERB" or "VERB arg"; every one
    // passes CheckCommand before any is sent.
    void SendAll(const std::vector<Line>& commands) {
        RequireConnected();
        for (const Line& c : commands) CheckCommand(c.verb, c.arg);
        std::string bytes;
        for (const Line& c : commands) {
            std::string line = c.arg ? c.verb + " " + *c.arg : c.verb;
            Trace(TraceDirection::Sent, c.verb == "PASS" ? std::string("PASS ****") : line);
            bytes += line + "\r\n";
        }
        if (!ctrl.Send(bytes.data(), bytes.size()))
            throw NetError("Connection lost: " + ctrl.LastError());
    }

    void Send(const std::string& verb, const std::string* arg) { SendAll({{verb, arg}}); }

    // Reads what the control connection has now; throws when it ended.
    void ReceiveControl() {
        char chunk[16384];
        long r = ctrl.ReceiveNow(chunk, sizeof chunk);
        if (r > 0) {
            reader.Feed(std::string_view(chunk, static_cast<size_t>(r)));
            return;
        }
        if (r == 0) throw NetError(kClosedByServer);
        if (r == -1) throw NetError("Connection lost: " + ctrl.LastError());
    }

    // Takes what the control connection has received by now, without
    // waiting: TLS 1.3 tickets the server sent since the last reply, which
    // the next data connection is to resume. An end or a failure is left to
    // the next read of a reply.
    void ReadControlNow() {
        for (;;) {
            pollfd p{ctrl.Fd(), POLLIN, 0};
            if (!ctrl.Buffered() && !waiter.Wait(&p, 1, 0)) return;
            char chunk[16384];
            long r = ctrl.ReceiveNow(chunk, sizeof chunk);
            if (r <= 0) return;
            reader.Feed(std::string_view(chunk, static_cast<size_t>(r)));
        }
    }

    // Waits for the control connection (and the others in fds after it);
    // false when timeoutMs passed (-1: the limit, which throws instead).
    bool WaitControl(pollfd* fds, int n, int timeoutMs) {
        if (ctrl.Buffered()) {
            for (int i = 0; i < n; ++i) fds[i].revents = 0;
            fds[0].revents = POLLIN;
            return true;
        }
        if (waiter.Wait(fds, n, timeoutMs)) return true;
        if (timeoutMs < 0) throw NetError(waiter.LimitText());
        return false;
    }

    // The oldest complete reply, false when none is there. A late PORT
    // reply (latePortReply) is taken here: 200 is passed over; a refusal is
    // thrown as the PORT's FtpError, and as what else the server owes for
    // the transfer is unknown, the control connection is given up.
    bool TakeReply(FtpReply& reply) {
        while (reader.Next(reply)) {
            if (latePortReply.empty() || (reply.code != 200 && reply.code < 400)) return true;
            const std::string port = std::move(latePortReply);
            latePortReply.clear();
            if (reply.code == 200) continue;
            CloseControl(true);
            throw FtpError(reply.Text(), reply.code, port);
        }
        return false;
    }

    // The moment the time limit from now passes.
    Clock::time_point LimitFromNow() const {
        return Clock::now() + std::chrono::seconds(waiter.LimitSeconds());
    }

    // The next reply, whole within timeoutMs; false when that passed first
    // (-1: the time limit, whose passing throws). The limit is the reply's,
    // not each wait's: a server that drips a reply byte by byte is not
    // waited on for longer.
    bool ReadReply(FtpReply& reply, int timeoutMs) {
        const Clock::time_point deadline =
            timeoutMs < 0 ? LimitFromNow() : Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!TakeReply(reply)) {
            pollfd p{ctrl.Fd(), POLLIN, 0};
            if (!WaitControl(&p, 1, MsUntil(deadline))) {
                if (timeoutMs < 0) throw NetError(waiter.LimitText());
                return false;
            }
            ReceiveControl();
        }
        return true;
    }

    FtpReply ReadReply() {
        FtpReply reply;
        ReadReply(reply, -1);
        return reply;
    }

    static void Expect(const FtpReply& reply, std::initializer_list<int> codes) {
        if (!OneOf(reply.code, codes)) throw FtpError(reply.Text(), reply.code);
    }

    // The command as an error names it: the verb and its argument. The
    // login's are not named (a refused login says so itself, and the
    // password is never shown).
    static std::string Named(const std::string& verb, const std::string* arg) {
        if (verb == "USER" || verb == "PASS") return {};
        return arg ? verb + " " + *arg : verb;
    }

    FtpReply Command(const std::string& verb, const std::string* arg,
                     std::initializer_list<int> codes) {
        Send(verb, arg);
        FtpReply reply = ReadReply();
        if (!OneOf(reply.code, codes)) throw FtpError(reply.Text(), reply.code, Named(verb, arg));
        return reply;
    }

    // Notices, without waiting, a control connection that the server has
    // closed since the last operation (often after its idle limit, with a
    // 421 first).
    void ProbeControl() {
        if (!connected.load()) return;
        for (;;) {
            pollfd p{ctrl.Fd(), POLLIN, 0};
            if (!ctrl.Buffered() && !waiter.Wait(&p, 1, 0)) break;
            char chunk[4096];
            long r = ctrl.ReceiveNow(chunk, sizeof chunk);
            if (r == -2) break;
            if (r <= 0) {
                lostReason = r == 0 ? "the server closed the connection" : ctrl.LastError();
                CloseControl(true);
                return;
            }
            reader.Feed(std::string_view(chunk, static_cast<size_t>(r)));
        }
        if (reader.FirstCode() == 421) {
            FtpReply bye;
            reader.Next(bye);
            lostReason = "421 " + bye.Text();
            CloseControl(true);
        }
    }

    void Reconnect() {
        Trace(TraceDirection::Note, "Connection lost; logging in again to " + host + ":" +
                                        std::to_string(port));
        lost = false;
        try {
            ConnectAndLogin();
            if (!currentDir.empty()) Command("CWD", &currentDir, {200, 250});
        } catch (const NetError&) {
            lost = true;  // the network may be back for the next operation
            throw;
        }
    }

    // Runs one operation: a connection lost since the last one is logged in
    // again first; a NetError (lost connection, time limit, abort,
    // unreadable reply) closes the control connection.
    template <class F>
    auto Guarded(F&& f) {
        try {
            waiter.ThrowIfWoken();
            ProbeControl();
            if (!connected.load() && lost && loginAgain && !waiter.Woken()) Reconnect();
            RequireConnected();
            return f();
        } catch (const NetError& e) {
            if (connected.load()) lostReason = e.what();
            CloseControl(true);
            throw;
        }
    }

    void ConnectAndLogin() {
        CloseControl(false);
        epsvRefused = false;
        try {
            ConnectSocket();
            Login();
        } catch (...) {
            CloseControl(false);
            throw;
        }
    }

    // LIST (125, 150 or 154, then 225, 226 or 250) into sink, after a CWD
    // to enter when it is not nullptr.
    void List(const std::string* enter, const DataSink& sink) {
        int64_t total = 0;
        Transfer(
            enter, "LIST", nullptr, {125, 150, 154},
            [&](const char* p, size_t n) {
                CountListing(total, n);
                sink(p, n);
            },
            {}, {}, {});
    }

    // A rename to be sent ahead of a transfer, and where its outcome goes.
    struct RenameAhead {
        const std::string& from;
        const std::string& to;
        RenameOutcome& outcome;
    };
    // RNFR from (350) and RNTO to (250), sent together while pipelining is
    // on: the refusal, or nothing when renamed. A refused RNFR leaves the
    // server with nothing to rename, so the RNTO behind it is refused too
    // (503): that reply is read and dropped, and the failure is the RNFR's.
    std::optional<FtpError> Rename(const std::string& from, const std::string& to);
    // The replies of an RNFR and RNTO already sent together.
    std::optional<FtpError> RenameReplies(const std::string& from, const std::string& to);
    // Runs the rename alone and puts its outcome in place.
    void RenameNow(const RenameAhead& ahead) {
        ahead.outcome.refused = Rename(ahead.from, ahead.to);
        ahead.outcome.answered = true;
    }
    // STOR of localPath (FtpSession::Store), after the rename ahead when
    // there is one: with PORT or EPRT and STOR in one write in active mode,
    // on its own before the EPSV in passive mode. Whatever fails before
    // anything is sent (the file, the path) fails after the rename ran.
    void Store(const std::string& localPath, const std::string& remotePath, const ProgressFn& progress,
               const RenameAhead* ahead);

    // FtpConnect.cpp.
    void ConnectSocket();
    void Login();
    // One transfer over a data connection (FtpTransfer.cpp), after a CWD
    // to enter when it is not nullptr (then kept as currentDir). receive
    // gets the bytes of a download or listing; send fills the buffer for an
    // upload and returns how many bytes it put there (0 at the end); moved
    // is told of every chunk that went across. A refused CWD throws its
    // FtpError once whatever was sent behind it has been answered. A rename
    // ahead, when given, goes first and its replies are read first.
    void Transfer(const std::string* enter, const std::string& verb, const std::string* arg,
                  std::initializer_list<int> preliminary,
                  const std::function<void(const char*, size_t)>& receive,
                  const std::function<size_t(char*, size_t)>& send,
                  const std::function<void(int64_t)>& announced,
                  const std::function<void(size_t)>& moved, const RenameAhead* ahead = nullptr);
    // The parts of Transfer.
    // The port of EPSV (or PASV after EPSV is refused); epsvReply is the
    // EPSV's reply when it was sent already.
    int PassivePort(std::optional<FtpReply> epsvReply = {});
    // Passive: connected to the control connection's peer; active: the
    // listening socket, announced with PORT or EPRT.
    void OpenDataPath(Channel& data, UniqueFd& listener, std::optional<FtpReply> epsvReply = {});
    // The listening socket of an active data connection, on the control
    // connection's local address; verb and arg are the command that
    // announces it (PORT over IPv4, EPRT over IPv6).
    void Listen(UniqueFd& listener, std::string& verb, std::string& arg);
    // Active mode with pipelining: RNFR and RNTO (when ahead), CWD (when
    // enter), PORT or EPRT and the transfer command sent together, and the
    // replies of all but the last read; a refused PORT is thrown once the
    // transfer's refusal is read.
    void SendPipelined(const std::string* enter, const std::string& verb,
                       const std::string* arg, UniqueFd& listener,
                       std::optional<FtpError>& cwdRefused,
                       std::optional<FtpReply>& early, const RenameAhead* ahead);
    // Waits for the preliminary reply (or takes early, one already read)
    // and the data connection; a final reply that came before the data
    // connection is put in final.
    void AwaitDataConnection(Channel& data, UniqueFd& listener,
                             std::initializer_list<int> preliminary,
                             const std::function<void(int64_t)>& announced,
                             std::optional<FtpReply> early, std::optional<FtpReply>& final);
    // Moves the bytes; returns the data connection's failure, or "". A
    // listing (whole) has the time limit for all of it; a download or an
    // upload has it for each wait, so a slow, steady one is not cut.
    std::string MoveData(Channel& data, const std::function<void(const char*, size_t)>& receive,
                         const std::function<size_t(char*, size_t)>& send,
                         const std::function<void(size_t)>& moved, bool whole);
    void AbandonTransfer(Channel& data, const std::optional<FtpReply>& final);
    // Throws the FtpError of a transfer's 426 or 450 (naming command) once
    // the reply owed after it is read; the control connection is closed
    // when that doesn't come within the grace or the server hangs up.
    [[noreturn]] void ThrowBrokenOff(const FtpReply& reply, const std::string& command);
    void FinishTransfer(std::optional<FtpReply> final, const std::string& dataError,
                        const std::string& command);
};

}  // namespace kelvra
