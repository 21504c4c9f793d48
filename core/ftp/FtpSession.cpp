#include "ftp/FtpSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <random>
#include <vector>

#include "Errors.h"
#include "ftp/Channel.h"
#include "ftp/FtpReply.h"

namespace kelvra {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBufferSize = 1 << 20;  // one read or write of a transfer

const char kNotConnected[] = "Not connected";
const char kClosedByServer[] = "Connection closed by the server";

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.Release()) {}
    Fd& operator=(Fd&& o) noexcept {
        Reset(o.Release());
        return *this;
    }
    int get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

std::string PortArgument(const SocketAddress& address) {
    const auto& addr = *reinterpret_cast<const sockaddr_in*>(&address.storage);
    uint32_t ip = ntohl(addr.sin_addr.s_addr);
    uint16_t port = ntohs(addr.sin_port);
    return std::to_string((ip >> 24) & 255) + "," + std::to_string((ip >> 16) & 255) + "," +
           std::to_string((ip >> 8) & 255) + "," + std::to_string(ip & 255) + "," +
           std::to_string(port >> 8) + "," + std::to_string(port & 255);
}

// RFC 2428's form: "|2|2001:db8::1|6446|".
std::string EprtArgument(const SocketAddress& address) {
    return std::string("|") + (address.Family() == AF_INET6 ? "2" : "1") + "|" + address.Host() +
           "|" + std::to_string(address.Port()) + "|";
}

bool ParsePortNumber(std::string_view digits, int& port) {
    if (digits.empty() || digits.size() > 5) return false;
    int n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return false;
    port = n;
    return true;
}

// The port of a 229 reply: "(|||6446|)", any printable delimiter. Lenient:
// the network-protocol and address fields may hold anything (they are never
// used).
int EpsvPort(const std::string& text) {
    size_t open = text.find('(');
    size_t close = text.find(')', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos && close - open >= 6) {
        std::string_view inner(text.data() + open + 1, close - open - 1);
        char d = inner[0];
        if (inner.back() == d) {
            size_t last = inner.size() - 1;
            size_t before = inner.rfind(d, last - 1);
            int port;
            if (before != std::string_view::npos &&
                ParsePortNumber(inner.substr(before + 1, last - before - 1), port))
                return port;
        }
    }
    throw NetError("Invalid reply to EPSV: " + text);
}

// The port of a 227 reply: the last two of the first six numbers joined by
// ",", with or without the parentheses around them. The four address
// numbers are checked for form only: the address itself is never used.
int PasvPort(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9' || (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9'))
            continue;
        int values[6];
        size_t j = i;
        int k = 0;
        for (; k < 6; ++k) {
            int v = 0, digits = 0;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9' && digits < 4) {
                v = v * 10 + (text[j++] - '0');
                ++digits;
            }
            if (digits == 0 || v > 255) break;
            values[k] = v;
            if (k < 5) {
                if (j >= text.size() || text[j] != ',') break;
                ++j;
            }
        }
        if (k == 6) {
            int port = values[4] * 256 + values[5];
            if (port >= 1) return port;
        }
    }
    throw NetError("Invalid reply to PASV: " + text);
}

// The size many servers announce in their 150 reply: "... (12345 bytes)".
int64_t AnnouncedSize(const std::string& text) {
    size_t end = text.rfind(" bytes)");
    if (end == std::string::npos) return -1;
    size_t open = text.rfind('(', end);
    if (open == std::string::npos || open + 1 == end) return -1;
    int64_t n = 0;
    for (size_t i = open + 1; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9' || n > (INT64_MAX - 9) / 10) return -1;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

bool OneOf(int code, std::initializer_list<int> codes) {
    for (int c : codes)
        if (c == code) return true;
    return false;
}

// The temporary file a download goes into: beside the target, its name
// beginning with "." so that a file left by a crash never enters a local
// snapshot. Removed on destruction unless committed.
class TempDownload {
public:
    explicit TempDownload(const std::string& target) : target_(target) {
        size_t slash = target.rfind('/');
        std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        if (base.size() > 200) base.resize(200);  // room for the suffix within NAME_MAX
        std::random_device rd;
        std::mt19937_64 rng((uint64_t(rd()) << 32) ^ rd() ^
                            uint64_t(Clock::now().time_since_epoch().count()));
        for (int attempt = 0;; ++attempt) {
            char suffix[24];
            snprintf(suffix, sizeof suffix, ".kelvra-%08llx",
                     static_cast<unsigned long long>(rng() & 0xffffffffu));
            path_ = dir + "." + base + suffix;
            int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_.Reset(fd);
                break;
            }
            if (errno != EEXIST || attempt > 20) {
                int err = errno;
                path_.clear();
                throw FileError(target_, SystemReason(err));
            }
        }
        // A replaced file keeps its permissions.
        struct stat st;
        if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            fchmod(fd_.get(), st.st_mode & 07777);
    }
    ~TempDownload() {
        fd_.Reset();
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    void Write(const char* data, size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd_.get(), data, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw FileError(target_, SystemReason(errno));
            }
            data += w;
            n -= static_cast<size_t>(w);
        }
    }
    void Commit() {
        if (::close(fd_.Release()) != 0) throw FileError(target_, SystemReason(errno));
        if (::rename(path_.c_str(), target_.c_str()) != 0)
            throw FileError(target_, SystemReason(errno));
        path_.clear();
    }

private:
    std::string target_, path_;
    Fd fd_;
};

}  // namespace

struct FtpSession::Impl {
    std::string host;
    int port = 21;
    std::string user, password;
    TraceFn trace;
    TransferType type = TransferType::Ascii;
    int graceMs = 10000;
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
    bool protectData = false;  // PROT P was accepted
    bool epsvRefused = false;  // this connection's server refused EPSV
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
    }

    void Trace(TraceDirection d, const std::string& line) {
        if (trace) trace(d, line);
    }

    void RequireConnected() const {
        if (!connected.load() || !ctrl.IsOpen()) throw NetError(kNotConnected);
    }

    // Sends "VERB" or "VERB arg". Strict: a line break in any part would let
    // the argument add a command of its own, so nothing is sent then.
    void Send(const std::string& verb, const std::string* arg) {
        RequireConnected();
        if (HasLineBreak(verb) || (arg && HasLineBreak(*arg)))
            throw UsageError("Refused to send " + verb + ": its argument holds a line break");
        std::string line = arg ? verb + " " + *arg : verb;
        Trace(TraceDirection::Sent, verb == "PASS" ? std::string("PASS ****") : line);
        line += "\r\n";
        if (!ctrl.Send(line.data(), line.size()))
            throw NetError("Connection lost: " + ctrl.LastError());
    }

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

    // The next reply; false when timeoutMs passed first (-1: the time
    // limit, whose passing throws).
    bool ReadReply(FtpReply& reply, int timeoutMs) {
        while (!reader.Next(reply)) {
            pollfd p{ctrl.Fd(), POLLIN, 0};
            if (!WaitControl(&p, 1, timeoutMs)) return false;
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

    FtpReply Command(const std::string& verb, const std::string* arg,
                     std::initializer_list<int> codes) {
        Send(verb, arg);
        FtpReply reply = ReadReply();
        Expect(reply, codes);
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
                CloseControl(true);
                return;
            }
            reader.Feed(std::string_view(chunk, static_cast<size_t>(r)));
        }
        if (reader.FirstCode() == 421) CloseControl(true);
    }

    void Reconnect() {
        Trace(TraceDirection::Note, "Connection lost; logging in again to " + host + ":" +
                                        std::to_string(port));
        lost = false;
        try {
            ConnectAndLogin();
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
            if (!connected.load() && lost && !waiter.Woken()) Reconnect();
            RequireConnected();
            return f();
        } catch (const NetError&) {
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

    void ConnectSocket();
    void Login();
    int PassivePort();
    // One transfer over a data connection. receive gets the bytes of a
    // download or listing; send fills the buffer for an upload and returns
    // how many bytes it put there (0 at the end); moved is told of every
    // chunk that went across.
    void Transfer(const std::string& verb, const std::string* arg,
                  std::initializer_list<int> preliminary,
                  const std::function<void(const char*, size_t)>& receive,
                  const std::function<size_t(char*, size_t)>& send,
                  const std::function<void(int64_t)>& announced,
                  const std::function<void(size_t)>& moved);
    void FinishTransfer(std::optional<FtpReply> final, const std::string& dataError);
};

void FtpSession::Impl::ConnectSocket() {
    if (port < 1 || port > 65535) throw NetError("Invalid port: " + std::to_string(port));
    auto deadline = Clock::now() + std::chrono::seconds(waiter.LimitSeconds());
    const std::string where = host + ":" + std::to_string(port);
    const std::string timedOut = "Cannot connect to " + where + ": no answer within " +
                                 std::to_string(waiter.LimitSeconds()) + " seconds";
    std::string lastError = "no address";
    for (const SocketAddress& address : ResolveHost(host, port, waiter, deadline)) {
        if (!ctrl.Connect(address, deadline, timedOut)) {
            lastError = ctrl.LastError();
            continue;
        }
        localAddr = ctrl.LocalAddress();
        peerAddr = ctrl.PeerAddress();
        reader = FtpReplyReader();
        reader.SetLineHook([this](const std::string& line) { Trace(TraceDirection::Received, line); });
        connected = true;
        return;
    }
    throw NetError("Cannot connect to " + where + ": " + lastError);
}

void FtpSession::Impl::Login() {
    Expect(ReadReply(), {220});
    if (useTls) {
        // Strict: with TLS asked for, nothing of the login goes out unless
        // the handshake and the certificate have passed; there is no quiet
        // fall back to plain FTP.
        const std::string mechanism = "TLS";
        Send("AUTH", &mechanism);
        FtpReply reply = ReadReply();
        if (reply.code != 234) throw FtpError("The server refused TLS: " + reply.Text(), reply.code);
        // Bytes after the 234 were sent in the clear, before the handshake:
        // someone on the way may have put them there.
        if (reader.Pending() || reader.FirstCode() != 0)
            throw NetError("TLS handshake failed: the server sent more after its 234 reply");
        tls = std::make_unique<TlsClient>(host, fingerprint);
        ctrl.StartTls(*tls, true);
    }
    FtpReply reply = Command("USER", &user, {230, 331});
    if (reply.code == 331) Command("PASS", &password, {230});
    if (useTls) {
        const std::string zero = "0", priv = "P";
        Command("PBSZ", &zero, {200});
        Command("PROT", &priv, {200});
        protectData = true;
    }
    const std::string t = type == TransferType::Binary ? "I" : "A";
    Command("TYPE", &t, {200});
    // The answer to SYST is not used; 500 from servers that don't know it.
    Command("SYST", nullptr, {200, 215, 500});
}

int FtpSession::Impl::PassivePort() {
    if (!epsvRefused) {
        Send("EPSV", nullptr);
        FtpReply reply = ReadReply();
        if (reply.code == 229) return EpsvPort(reply.Text());
        // Lenient: a server that doesn't know EPSV gets PASV, now and for
        // the rest of this connection.
        if (!OneOf(reply.code, {500, 501, 502})) throw FtpError(reply.Text(), reply.code);
        epsvRefused = true;
    }
    return PasvPort(Command("PASV", nullptr, {227}).Text());
}

void FtpSession::Impl::Transfer(const std::string& verb, const std::string* arg,
                                std::initializer_list<int> preliminary,
                                const std::function<void(const char*, size_t)>& receive,
                                const std::function<size_t(char*, size_t)>& send,
                                const std::function<void(int64_t)>& announced,
                                const std::function<void(size_t)>& moved) {
    Channel data(waiter);
    Fd listener;
    if (passive) {
        // Strict: the data connection goes to the control connection's
        // peer, whatever address a 227 names: a server behind NAT names one
        // the client can't reach, and a hostile one could aim it at a third
        // host.
        SocketAddress target = peerAddr;
        target.SetPort(PassivePort());
        if (!data.Connect(target, Clock::now() + std::chrono::seconds(waiter.LimitSeconds()),
                          waiter.LimitText()))
            throw NetError("Data connection failed: " + data.LastError());
    } else {
        // The listening socket, on the control connection's local address
        // at a port the system picks.
        listener.Reset(::socket(localAddr.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (listener.get() < 0) throw NetError("Data connection failed: " + SystemReason(errno));
        SocketAddress addr = localAddr;
        addr.SetPort(0);
        addr.length = localAddr.length;
        socklen_t len = sizeof addr.storage;
        if (::bind(listener.get(), addr.Get(), addr.length) != 0 || ::listen(listener.get(), 4) != 0 ||
            getsockname(listener.get(), addr.Get(), &len) != 0)
            throw NetError("Data connection failed: " + SystemReason(errno));
        addr.length = len;
        if (addr.Family() == AF_INET) {
            const std::string portArg = PortArgument(addr);
            Command("PORT", &portArg, {200});
        } else {
            const std::string eprtArg = EprtArgument(addr);
            Command("EPRT", &eprtArg, {200});
        }
    }
    Send(verb, arg);

    // Wait for both the preliminary reply and the data connection, in
    // whichever order they come, watching the control connection all the
    // while: a reply such as 425 there ends the wait with its text. Lenient:
    // a final reply that comes before the data connection was accepted is
    // kept, and the data connection still waited for.
    bool gotPreliminary = false;
    std::optional<FtpReply> final;
    while (!data.IsOpen() || !gotPreliminary) {
        FtpReply reply;
        if (reader.Next(reply)) {
            if (!gotPreliminary && OneOf(reply.code, preliminary)) {
                gotPreliminary = true;
                if (announced) announced(AnnouncedSize(reply.Text()));
                continue;
            }
            if (gotPreliminary && !final && OneOf(reply.code, {225, 226, 250})) {
                final = std::move(reply);
                continue;
            }
            throw FtpError(reply.Text(), reply.code);
        }
        pollfd fds[2];
        int n = 0;
        fds[n++] = {ctrl.Fd(), POLLIN, 0};
        if (!data.IsOpen()) fds[n++] = {listener.get(), POLLIN, 0};
        WaitControl(fds, n, -1);
        if (fds[0].revents) ReceiveControl();
        if (n > 1 && fds[1].revents) {
            SocketAddress from;
            from.length = sizeof from.storage;
            int s = ::accept4(listener.get(), from.Get(), &from.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (s < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                    errno == ECONNABORTED)
                    continue;
                throw NetError("Data connection failed: " + SystemReason(errno));
            }
            // Strict: only the server we talk to may deliver or take the
            // data. Anyone else who reached the port is closed unheard.
            if (!from.SameHost(peerAddr)) {
                ::close(s);
                continue;
            }
            data.Adopt(s);
        }
    }
    listener.Reset();

    char* buf = Buffer();
    std::string dataError;
    try {
        if (protectData) data.StartTls(*tls, false);
        if (receive) {
            for (;;) {
                long r = data.Receive(buf, kBufferSize);
                if (r > 0) {
                    receive(buf, static_cast<size_t>(r));
                    if (moved) moved(static_cast<size_t>(r));
                    continue;
                }
                if (r < 0)
                    dataError = data.LastError();
                else
                    data.EndTls();
                break;
            }
            data.Close();
        } else {
            for (;;) {
                waiter.ThrowIfWoken();
                size_t n = send(buf, kBufferSize);
                if (n == 0) break;
                if (!data.Send(buf, n)) {
                    dataError = data.LastError();
                    break;
                }
                if (moved) moved(n);
            }
            data.FinishUpload();
        }
    } catch (const NetError&) {
        throw;
    } catch (...) {
        // A local failure (a file that can't be read or written, a listing
        // that can't be read): reset the data connection, so that the
        // server doesn't take a cut-off upload for a whole one, and take the
        // transfer's final reply off the control connection, so that the
        // next command gets its own.
        data.Reset();
        try {
            FtpReply reply;
            if (!final && (!ReadReply(reply, graceMs) ||
                           (OneOf(reply.code, {426, 450}) && !ReadReply(reply, graceMs))))
                CloseControl(true);
        } catch (const NetError&) {
            CloseControl(true);
        }
        throw;
    }
    FinishTransfer(std::move(final), dataError);
}

void FtpSession::Impl::FinishTransfer(std::optional<FtpReply> final, const std::string& dataError) {
    FtpReply reply = final ? std::move(*final) : ReadReply();
    if (OneOf(reply.code, {426, 450})) {
        // The server reports the transfer as broken off. It follows this
        // with one more reply (226 or 225), which belongs to this transfer.
        // Lenient: many servers never send it, so it is waited for only a
        // while; after that the control connection is given up, since a late
        // reply would otherwise be taken for the next command's.
        FtpError failure(reply.Text(), reply.code);
        FtpReply extra;
        try {
            if (!ReadReply(extra, graceMs)) CloseControl(true);
        } catch (const NetError&) {
            CloseControl(true);
        }
        throw failure;
    }
    Expect(reply, {225, 226, 250});
    if (!dataError.empty()) throw NetError("Data connection lost: " + dataError);
}

FtpSession::FtpSession() : impl_(std::make_unique<Impl>()) {}
FtpSession::~FtpSession() { Disconnect(); }

void FtpSession::SetHost(const std::string& host) { impl_->host = host; }
void FtpSession::SetPort(int port) { impl_->port = port; }
void FtpSession::SetUser(const std::string& user) { impl_->user = user; }
void FtpSession::SetPassword(const std::string& password) { impl_->password = password; }
void FtpSession::SetTrace(TraceFn trace) { impl_->trace = std::move(trace); }
void FtpSession::SetPassive(bool passive) { impl_->passive = passive; }
void FtpSession::SetTls(bool tls, const std::string& fingerprint) {
    impl_->useTls = tls;
    impl_->fingerprint = fingerprint;
}
void FtpSession::SetTimeout(int seconds) { impl_->waiter.SetLimitSeconds(seconds); }
void FtpSession::SetBrokenTransferGrace(int milliseconds) { impl_->graceMs = milliseconds; }

void FtpSession::Connect() {
    Impl& s = *impl_;
    s.lost = false;
    s.waiter.Rearm();
    s.ConnectAndLogin();
}

bool FtpSession::Connected() const { return impl_->connected.load(); }

void FtpSession::Disconnect() noexcept {
    impl_->CloseControl(false);
    impl_->lost = false;
}

void FtpSession::Abort() noexcept { impl_->waiter.Wake(); }

void FtpSession::SetTransferType(TransferType type) {
    Impl& s = *impl_;
    if (type == s.type) return;
    if (!s.connected.load()) {
        s.type = type;
        return;
    }
    s.Guarded([&] {
        const std::string t = type == TransferType::Binary ? "I" : "A";
        s.Command("TYPE", &t, {200});
        s.type = type;
    });
}

TransferType FtpSession::GetTransferType() const { return impl_->type; }

void FtpSession::KeepAlive() {
    impl_->Guarded([&] { impl_->Command("PWD", nullptr, {257}); });
}

void FtpSession::ChangeDir(const std::string& folder) {
    impl_->Guarded([&] { impl_->Command("CWD", &folder, {200, 250}); });
}

void FtpSession::MakeDir(const std::string& folder) {
    impl_->Guarded([&] { impl_->Command("MKD", &folder, {257}); });
}

void FtpSession::DeleteFile(const std::string& path) {
    impl_->Guarded([&] { impl_->Command("DELE", &path, {250}); });
}

void FtpSession::ListInto(const DataSink& sink) {
    int64_t total = 0;
    impl_->Guarded([&] {
        impl_->Transfer(
            "LIST", nullptr, {125, 150, 154},
            [&](const char* p, size_t n) {
                total += static_cast<int64_t>(n);
                if (total > kMaxListingBytes) throw NetError("The listing is longer than 256 MiB");
                sink(p, n);
            },
            {}, {}, {});
    });
}

void FtpSession::Retrieve(const std::string& remotePath, const std::string& localPath,
                          const ProgressFn& progress) {
    Impl& s = *impl_;
    s.Guarded([&] {
        // Checked before the temporary file is made, so a refused path
        // leaves nothing behind.
        if (HasLineBreak(remotePath))
            throw UsageError("Refused to send RETR: its argument holds a line break");
        TempDownload temp(localPath);
        int64_t done = 0, total = -1;
        s.Transfer(
            "RETR", &remotePath, {125, 150, 154},
            [&](const char* p, size_t n) { temp.Write(p, n); }, {},
            [&](int64_t announced) { total = announced; },
            [&](size_t n) {
                done += static_cast<int64_t>(n);
                if (progress) progress(done, total);
            });
        temp.Commit();
    });
}

void FtpSession::Store(const std::string& localPath, const std::string& remotePath,
                       const ProgressFn& progress) {
    Impl& s = *impl_;
    s.Guarded([&] {
        if (HasLineBreak(remotePath))
            throw UsageError("Refused to send STOR: its argument holds a line break");
        // Read only, so other programs may go on reading and writing it.
        Fd file(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) throw FileError(localPath, SystemReason(errno));
        struct stat st;
        if (fstat(file.get(), &st) != 0) throw FileError(localPath, SystemReason(errno));
        if (S_ISDIR(st.st_mode)) throw FileError(localPath, SystemReason(EISDIR));
        int64_t total = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
        int64_t done = 0;
        s.Transfer(
            "STOR", &remotePath, {125, 150}, {},
            [&](char* p, size_t cap) -> size_t {
                for (;;) {
                    ssize_t r = ::read(file.get(), p, cap);
                    if (r >= 0) return static_cast<size_t>(r);
                    if (errno != EINTR) throw FileError(localPath, SystemReason(errno));
                }
            },
            {},
            [&](size_t n) {
                done += static_cast<int64_t>(n);
                if (progress) progress(done, total);
            });
    });
}

}  // namespace kelvra
