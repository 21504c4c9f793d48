// The inside of FtpSession shared by its sources (private to ftp/): the
// operations, FtpConnect.cpp, FtpTransfer.cpp and FtpDataPath.cpp, over the
// command/reply layer (FtpControl), with the reconnect policy. Owned by one session and
// driven by one thread; only the waiter's wake-up is touched from others.
// Failures are those listed in FtpSession.h.
#pragma once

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
#include "ftp/FtpControl.h"
#include "ftp/FtpReply.h"
#include "ftp/FtpSession.h"

namespace kelvra {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kBufferSize = 1 << 20;  // one read or write of a transfer

// What an upload sends: a regular file's bytes from where its descriptor
// stands, no more than left of them (a file grown since it was opened sends
// only its size then). Plain, the kernel sends them from the file
// (sendfile) until it can't for this file (bySendFile then false); over TLS
// they are read into the buffer. A failed read throws FileError naming
// path.
struct UploadSource {
    int fd = -1;
    int64_t left = 0;
    std::string path;
    bool bySendFile = true;
};
inline constexpr char kNotConnected[] = "Not connected";

// The most folders whose CWD and STAT go out before their replies come.
inline constexpr size_t kStatWindow = 16;

// Adds n bytes to a listing's total; past kMaxListingBytes throws NetError.
inline void CountListing(int64_t& total, size_t n) {
    total += static_cast<int64_t>(n);
    if (total > kMaxListingBytes) throw NetError("The listing is longer than 256 MiB");
}

// A server's text with the session's hint for the next step behind it.
inline std::string WithHint(const std::string& text, const std::string& hint) {
    return text + " (" + hint + ")";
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
    // The command/reply layer of the control connection, and its channel.
    FtpControl control{waiter, [this](TraceDirection d, const std::string& line) { Trace(d, line); },
                       [this] { CloseControl(true); }};
    Channel& ctrl = control.Link();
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
    // LoginFolder's answer, asked once for the session's life.
    std::string loginFolder;
    bool protectData = false;  // PROT P was accepted
    bool epsvRefused = false;  // this connection's server refused EPSV
    bool storeInPlace = false;  // StoreInPlace: this connection's server can't rename
    bool useMlsd = false;       // SetMlsd: machine listings where the server offers them
    bool machineListings = false;  // this connection's FEAT offered MLSD: listings are MLSD
    bool useStat = false;       // SetListOverControl: STAT listings where the probe finds them
    bool statListings = false;  // this connection's probe found STAT listing folders
    bool hideDotNames = false;  // its LIST hides the names that begin with "." that STAT shows
    size_t statWindow = kStatWindow;  // folders whose STAT goes out at once; 1 after a refusal
    // Commands that need no reply before the next go out together, their
    // replies read in turn: in active mode a transfer's CWD, PORT or EPRT
    // and the transfer command; in passive mode a CWD and the EPSV behind
    // it; RNFR and RNTO, also ahead of a store's PORT or EPRT. Off for the
    // rest of the connection once a late PORT reply (FtpControl::ExpectLatePortReply) has not
    // come by the end of its transfer.
    bool pipelining = true;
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
        control.Close();
        protectData = false;
        epsvRefused = false;
        storeInPlace = false;
        machineListings = false;
        statListings = false;
        hideDotNames = false;
        statWindow = kStatWindow;
        pipelining = true;
    }

    void Trace(TraceDirection d, const std::string& line) {
        if (trace) trace(d, line);
    }

    void RequireConnected() const {
        if (connected.load() && ctrl.IsOpen()) return;
        if (lost)
            throw ConnectionLost("Connection to " + host + ":" + std::to_string(port) + " lost (" +
                           lostReason + ")");
        throw NetError(kNotConnected);
    }

    // Where the hint of a refused active data connection points.
    static constexpr char kTryPassive[] = "try passive mode: kelvra-cli config WC Passive 1";

    using Line = FtpControl::Line;

    // Sends the commands in one write over the connection that stands.
    void SendAll(const std::vector<Line>& commands) {
        RequireConnected();
        control.Send(commands);
    }

    void Send(const std::string& verb, const std::string* arg) { SendAll({{verb, arg}}); }

    // The moment the time limit from now passes.
    Clock::time_point LimitFromNow() const {
        return Clock::now() + std::chrono::seconds(waiter.LimitSeconds());
    }

    FtpReply Command(const std::string& verb, const std::string* arg,
                     std::initializer_list<int> codes) {
        Send(verb, arg);
        FtpReply reply = control.ReadReply();
        if (!OneOf(reply.code, codes))
            throw FtpError(reply.Text(), reply.code, FtpControl::Named(verb, arg));
        return reply;
    }

    // The reconnect policy: a control connection the server closed since
    // the last operation is noticed without waiting and closed as lost; the
    // next operation logs in again (Guarded), once, unless SetLoginAgain
    // turned that off or the session was aborted.
    void ProbeControl() {
        if (!connected.load()) return;
        if (std::optional<std::string> reason = control.ClosedByServer()) {
            lostReason = *reason;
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
    // unreadable reply) closes the control connection. A 421 reply (the
    // server ends the session: "Timeout.", "Service not available") is the
    // connection lost (ConnectionLost), whichever command it answered.
    template <class F>
    auto Guarded(F&& f) {
        try {
            waiter.ThrowIfWoken();
            ProbeControl();
            if (!connected.load() && lost && loginAgain && !waiter.Woken()) Reconnect();
            RequireConnected();
            try {
                return f();
            } catch (const FtpError& e) {
                if (e.code() != 421) throw;
                lostReason = (e.command().empty() ? std::string() : e.command() + ": ") + "421 " + e.what();
                CloseControl(true);
                throw ConnectionLost("Connection to " + host + ":" + std::to_string(port) + " lost (" +
                                     lostReason + ")");
            }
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

    // LIST, or MLSD where this connection's server offers it (125, 150 or
    // 154, then 225, 226 or 250), into sink, after a CWD to enter when it
    // is not nullptr; machine (when given) is told which before any byte.
    void List(const std::string* enter, const DataSink& sink, bool* machine = nullptr) {
        int64_t total = 0;
        if (machine) *machine = machineListings;
        Transfer(
            enter, machineListings ? "MLSD" : "LIST", nullptr, {125, 150, 154},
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
    // Reads the replies of a rename sent in one write with what follows it
    // and puts its outcome in place.
    void RenameAnswered(const RenameAhead& ahead) {
        ahead.outcome.refused = RenameReplies(ahead.from, ahead.to);
        ahead.outcome.answered = true;
    }
    // STOR of localPath (FtpSession::Store), after the rename ahead when
    // there is one: with PORT or EPRT and STOR in one write in active mode,
    // with the EPSV in passive mode (alone once EPSV was refused). Whatever fails before
    // anything is sent (the file, the path) fails after the rename ran.
    void Store(const std::string& localPath, const std::string& remotePath, const ProgressFn& progress,
               const RenameAhead* ahead);

    // FtpConnect.cpp.
    void ConnectSocket();
    void Login();
    // FtpStat.cpp. "STAT ." in the login folder, and LIST there when its
    // reply is a listing that names an entry: statListings when the two
    // hold the same names, those LIST hides left out (hideDotNames).
    void ProbeStat();
    // A STAT listing's entries as LIST gives them: without "." and "..",
    // and without the names LIST hides.
    std::vector<RemoteEntry> StatEntries(std::vector<RemoteEntry> entries) const;
    // CWD and "STAT ." for each of folders, a window of them sent at once
    // and their replies read in turn, each folder handed to listed in
    // order; byList lists one by LIST instead (a STAT refused or not a
    // listing, a path that can't be sent, and every folder once the STAT
    // listings were given up). A refused CWD is the folder's refusal. A
    // refused STAT or a reply out of turn turns the window down to one;
    // out of turn with a window of one, the connection lists by LIST.
    void ListByStat(const std::vector<std::string>& folders, const FolderListedFn& listed,
                    const std::function<std::vector<RemoteEntry>(const std::string&)>& byList);
    // One transfer over a data connection (FtpTransfer.cpp), after a CWD
    // to enter when it is not nullptr (then kept as currentDir). receive
    // gets the bytes of a download or listing; send is the file an upload
    // sends (nullptr for the others); moved
    // is told of every chunk that went across. A refused CWD throws its
    // FtpError once whatever was sent behind it has been answered. A rename
    // ahead, when given, goes first and its replies are read first.
    void Transfer(const std::string* enter, const std::string& verb, const std::string* arg,
                  std::initializer_list<int> preliminary,
                  const std::function<void(const char*, size_t)>& receive, UploadSource* send,
                  const std::function<void(int64_t)>& announced,
                  const std::function<void(size_t)>& moved, const RenameAhead* ahead = nullptr);
    // The parts of Transfer; the data connection's way in FtpDataPath.cpp.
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
    // Waits until data has bytes to read (or its end) within the deadline
    // (none: the limit for this wait), watching the control connection
    // meanwhile: a reply that comes is read ahead (and the control
    // connection left alone from then on: what follows is that reply's
    // business), and the connection's end before any reply (a server or a
    // link that dropped the session) fails the transfer at once as
    // ConnectionLost instead of after the time limit.
    void AwaitData(Channel& data, std::optional<Clock::time_point> deadline);
    std::string MoveData(Channel& data, const std::function<void(const char*, size_t)>& receive,
                         UploadSource* send, const std::function<void(size_t)>& moved, bool whole);
    void AbandonTransfer(Channel& data, const std::optional<FtpReply>& final);
    // Throws the FtpError of a transfer's 426 or 450 (naming command) once
    // the reply owed after it is read; the control connection is closed
    // when that doesn't come within the grace or the server hangs up.
    [[noreturn]] void ThrowBrokenOff(const FtpReply& reply, const std::string& command);
    void FinishTransfer(std::optional<FtpReply> final, const std::string& dataError,
                        const std::string& command);
};

}  // namespace kelvra
