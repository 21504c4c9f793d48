#include "ftp/FtpSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "Errors.h"
#include "StringList.h"
#include "ftp/FtpReply.h"

namespace kelvra {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectSeconds = 120;
constexpr size_t kBufferSize = 1 << 20;  // one read or write of a transfer

const char kNotConnected[] = "Not connected";
const char kAborted[] = "Aborted";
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

// The result of one getaddrinfo call, run on its own thread so that a slow
// resolver can be given up on (time limit, Abort) without waiting for it.
struct Resolution {
    std::mutex mutex;
    bool done = false;
    int rc = 0;
    std::vector<sockaddr_in> addresses;
    bool anyFamilyFound = false;
    Fd ready{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

void ResolveOnThread(std::shared_ptr<Resolution> r, std::string host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    std::vector<sockaddr_in> addresses;
    bool anyFamily = false;
    if (rc == 0) {
        for (addrinfo* a = list; a; a = a->ai_next)
            if (a->ai_family == AF_INET)
                addresses.push_back(*reinterpret_cast<sockaddr_in*>(a->ai_addr));
        freeaddrinfo(list);
    } else if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
        // Tell "no such host" from "a host with IPv6 addresses only".
        hints.ai_family = AF_UNSPEC;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
            anyFamily = true;
            freeaddrinfo(list);
        }
    }
    std::lock_guard<std::mutex> lock(r->mutex);
    r->done = true;
    r->rc = rc;
    r->addresses = std::move(addresses);
    r->anyFamilyFound = anyFamily;
    uint64_t one = 1;
    if (write(r->ready.get(), &one, sizeof one) < 0) { /* the waiter polls done too */ }
}

std::string PortArgument(const sockaddr_in& addr) {
    uint32_t ip = ntohl(addr.sin_addr.s_addr);
    uint16_t port = ntohs(addr.sin_port);
    return std::to_string((ip >> 24) & 255) + "," + std::to_string((ip >> 16) & 255) + "," +
           std::to_string((ip >> 8) & 255) + "," + std::to_string(ip & 255) + "," +
           std::to_string(port >> 8) + "," + std::to_string(port & 255);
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
        for (int attempt = 0;; ++attempt) {
            path_ = dir + TemporaryName(base);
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
    // Flushed to disk before the rename, so that a power cut can't leave a
    // short file under the target's name.
    void Commit() {
        if (::fsync(fd_.get()) != 0) throw FileError(target_, SystemReason(errno));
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

    Fd ctrl;
    std::atomic<bool> connected{false};
    std::atomic<bool> aborted{false};
    Fd wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    FtpReplyReader reader;
    sockaddr_in localAddr{}, peerAddr{};
    std::unique_ptr<char[]> buffer;

    char* Buffer() {
        if (!buffer) buffer.reset(new char[kBufferSize]);
        return buffer.get();
    }

    void CloseControl() noexcept {
        connected = false;
        ctrl.Reset();
        reader = FtpReplyReader();
    }

    void CheckAborted() const {
        if (aborted.load()) throw NetError(kAborted);
    }

    // Waits until one of fds is ready, or timeoutMs passes (-1: no limit).
    // Returns false on time-out. Throws NetError "Aborted" when woken.
    bool Wait(pollfd* fds, int n, int timeoutMs = -1) {
        pollfd all[4];
        for (int i = 0; i < n; ++i) {
            all[i] = fds[i];
            all[i].revents = 0;
        }
        all[n] = {wake.get(), POLLIN, 0};
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            CheckAborted();
            int left = -1;
            if (timeoutMs >= 0) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                Clock::now());
                left = ms.count() < 0 ? 0 : static_cast<int>(ms.count());
            }
            int r = ::poll(all, static_cast<nfds_t>(n + 1), left);
            if (r < 0) {
                if (errno == EINTR) continue;
                throw NetError("Connection lost: " + SystemReason(errno));
            }
            CheckAborted();
            if (all[n].revents) throw NetError(kAborted);
            if (r == 0) return false;
            for (int i = 0; i < n; ++i) fds[i].revents = all[i].revents;
            return true;
        }
    }

    bool WaitOne(int fd, short events, int timeoutMs = -1) {
        pollfd p{fd, events, 0};
        return Wait(&p, 1, timeoutMs);
    }

    void Trace(TraceDirection d, const std::string& line) {
        if (trace) trace(d, line);
    }

    void RequireConnected() const {
        if (!connected.load() || ctrl.get() < 0) throw NetError(kNotConnected);
    }

    // Sends all of data on a non-blocking socket; errors are returned.
    int SendAll(int fd, const char* data, size_t n) {
        while (n > 0) {
            CheckAborted();
            ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    WaitOne(fd, POLLOUT);
                    continue;
                }
                return errno;
            }
            data += w;
            n -= static_cast<size_t>(w);
        }
        return 0;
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
        if (int err = SendAll(ctrl.get(), line.data(), line.size()))
            throw NetError("Connection lost: " + SystemReason(err));
    }

    // Reads what the control connection has now; throws when it ended.
    void ReceiveControl() {
        char chunk[16384];
        for (;;) {
            ssize_t r = ::recv(ctrl.get(), chunk, sizeof chunk, 0);
            if (r > 0) {
                reader.Feed(std::string_view(chunk, static_cast<size_t>(r)));
                return;
            }
            if (r == 0) throw NetError(kClosedByServer);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            throw NetError("Connection lost: " + SystemReason(errno));
        }
    }

    // The next reply; false when timeoutMs passed first (-1: no limit).
    bool ReadReply(FtpReply& reply, int timeoutMs = -1) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!reader.Next(reply)) {
            int left = -1;
            if (timeoutMs >= 0) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                Clock::now());
                left = ms.count() < 0 ? 0 : static_cast<int>(ms.count());
            }
            if (!WaitOne(ctrl.get(), POLLIN, left)) return false;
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

    // Runs one operation on an open session: a NetError (lost connection,
    // abort, unreadable reply) closes the control connection.
    template <class F>
    auto Guarded(F&& f) {
        RequireConnected();
        try {
            return f();
        } catch (const NetError&) {
            CloseControl();
            throw;
        }
    }

    void ConnectSocket();
    void Login();
    // One transfer over an active data connection. receive gets the bytes
    // of a download or listing; send fills the buffer for an upload and
    // returns how many bytes it put there (0 at the end); moved is told of
    // every chunk that went across.
    void Transfer(const std::string& verb, const std::string* arg,
                  std::initializer_list<int> preliminary,
                  const std::function<void(const char*, size_t)>& receive,
                  const std::function<size_t(char*, size_t)>& send,
                  const std::function<void(int64_t)>& announced,
                  const std::function<void(size_t)>& moved);
    void FinishTransfer(int dataError, const std::string& command);
};

void FtpSession::Impl::ConnectSocket() {
    if (port < 1 || port > 65535) throw NetError("Invalid port: " + std::to_string(port));
    auto deadline = Clock::now() + std::chrono::seconds(kConnectSeconds);
    auto msLeft = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return ms.count() < 0 ? 0 : static_cast<int>(ms.count());
    };
    const std::string where = host + ":" + std::to_string(port);
    const std::string timedOut =
        "Cannot connect to " + where + ": no answer within " + std::to_string(kConnectSeconds) +
        " seconds";

    auto resolution = std::make_shared<Resolution>();
    if (resolution->ready.get() < 0) throw NetError("Cannot resolve " + host + ": " + SystemReason(errno));
    std::thread(ResolveOnThread, resolution, host).detach();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(resolution->mutex);
            if (resolution->done) break;
        }
        if (!WaitOne(resolution->ready.get(), POLLIN, msLeft()) && msLeft() == 0)
            throw NetError(timedOut);
    }
    if (resolution->rc != 0) {
        int rc = resolution->rc;
        if (resolution->anyFamilyFound) throw NetError("Host " + host + " has no IPv4 address");
        if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY || rc == EAI_FAIL)
            throw NetError("Host not found: " + host);
        throw NetError("Cannot resolve " + host + ": " + gai_strerror(rc));
    }
    if (resolution->addresses.empty()) throw NetError("Host " + host + " has no IPv4 address");

    int lastError = 0;
    for (sockaddr_in addr : resolution->addresses) {
        addr.sin_port = htons(static_cast<uint16_t>(port));
        Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (s.get() < 0) throw NetError("Cannot connect to " + where + ": " + SystemReason(errno));
        int rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc != 0 && errno != EINPROGRESS) {
            lastError = errno;
            continue;
        }
        if (rc != 0) {
            if (!WaitOne(s.get(), POLLOUT, msLeft())) throw NetError(timedOut);
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                lastError = err;
                continue;
            }
        }
        int one = 1;
        setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        socklen_t len = sizeof localAddr;
        getsockname(s.get(), reinterpret_cast<sockaddr*>(&localAddr), &len);
        len = sizeof peerAddr;
        getpeername(s.get(), reinterpret_cast<sockaddr*>(&peerAddr), &len);
        ctrl = std::move(s);
        reader = FtpReplyReader();
        reader.SetLineHook([this](const std::string& line) { Trace(TraceDirection::Received, line); });
        connected = true;
        return;
    }
    throw NetError("Cannot connect to " + where + ": " + SystemReason(lastError));
}

void FtpSession::Impl::Login() {
    Expect(ReadReply(), {220});
    FtpReply reply = Command("USER", &user, {230, 331});
    if (reply.code == 331) Command("PASS", &password, {230});
    const std::string t = type == TransferType::Binary ? "I" : "A";
    Command("TYPE", &t, {200});
    // The answer to SYST is not used; 500 from servers that don't know it.
    Command("SYST", nullptr, {200, 215, 500});
}

void FtpSession::Impl::Transfer(const std::string& verb, const std::string* arg,
                                std::initializer_list<int> preliminary,
                                const std::function<void(const char*, size_t)>& receive,
                                const std::function<size_t(char*, size_t)>& send,
                                const std::function<void(int64_t)>& announced,
                                const std::function<void(size_t)>& moved) {
    // The listening socket, on the control connection's local address at a
    // port the system picks.
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) throw NetError("Data connection failed: " + SystemReason(errno));
    sockaddr_in addr = localAddr;
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 4) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw NetError("Data connection failed: " + SystemReason(errno));

    const std::string portArg = PortArgument(addr);
    Command("PORT", &portArg, {200});
    Send(verb, arg);

    // Wait for both the preliminary reply and the server's data connection,
    // in whichever order they come, watching the control connection all the
    // while: a reply such as 425 there ends the wait with its text.
    bool gotPreliminary = false;
    Fd data;
    while (data.get() < 0 || !gotPreliminary) {
        FtpReply reply;
        if (reader.Next(reply)) {
            if (!gotPreliminary && OneOf(reply.code, preliminary)) {
                gotPreliminary = true;
                if (announced) announced(AnnouncedSize(reply.Text()));
                continue;
            }
            throw FtpError(reply.Text(), reply.code, Named(verb, arg));
        }
        pollfd fds[2];
        int n = 0;
        fds[n++] = {ctrl.get(), POLLIN, 0};
        if (data.get() < 0) fds[n++] = {listener.get(), POLLIN, 0};
        Wait(fds, n);
        if (fds[0].revents) ReceiveControl();
        if (n > 1 && fds[1].revents) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            int s = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &fromLen,
                              SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (s < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                    errno == ECONNABORTED)
                    continue;
                throw NetError("Data connection failed: " + SystemReason(errno));
            }
            // Strict: only the server we talk to may deliver or take the
            // data. Anyone else who reached the port is closed unheard.
            if (from.sin_family != AF_INET || from.sin_addr.s_addr != peerAddr.sin_addr.s_addr) {
                ::close(s);
                continue;
            }
            data.Reset(s);
        }
    }
    listener.Reset();

    char* buf = Buffer();
    int dataError = 0;
    try {
        if (receive) {
            for (;;) {
                CheckAborted();
                ssize_t r = ::recv(data.get(), buf, kBufferSize, 0);
                if (r > 0) {
                    receive(buf, static_cast<size_t>(r));
                    if (moved) moved(static_cast<size_t>(r));
                    continue;
                }
                if (r == 0) break;
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    WaitOne(data.get(), POLLIN);
                    continue;
                }
                dataError = errno;
                break;
            }
        } else {
            for (;;) {
                CheckAborted();
                size_t n = send(buf, kBufferSize);
                if (n == 0) break;
                dataError = SendAll(data.get(), buf, n);
                if (dataError) break;
                if (moved) moved(n);
            }
        }
    } catch (const NetError&) {
        throw;
    } catch (...) {
        // A local failure (a file that can't be read or written): reset the
        // data connection, so that the server doesn't take a cut-off upload
        // for a whole one, and take the transfer's final reply off the
        // control connection, so that the next command gets its own.
        linger hard{1, 0};
        setsockopt(data.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        data.Reset();
        try {
            FtpReply reply;
            if (!ReadReply(reply, graceMs) ||
                (OneOf(reply.code, {426, 450}) && !ReadReply(reply, graceMs)))
                CloseControl();
        } catch (const NetError&) {
            CloseControl();
        }
        throw;
    }
    data.Reset();
    FinishTransfer(dataError, Named(verb, arg));
}

void FtpSession::Impl::FinishTransfer(int dataError, const std::string& command) {
    FtpReply reply = ReadReply();
    if (OneOf(reply.code, {426, 450})) {
        // The server reports the transfer as broken off. It follows this
        // with one more reply (226 or 225), which belongs to this transfer.
        // Lenient: many servers never send it, so it is waited for only a
        // while; after that the control connection is given up, since a late
        // reply would otherwise be taken for the next command's.
        FtpError failure(reply.Text(), reply.code, command);
        FtpReply extra;
        try {
            if (!ReadReply(extra, graceMs)) CloseControl();
        } catch (const NetError&) {
            CloseControl();
        }
        throw failure;
    }
    if (!OneOf(reply.code, {225, 226, 250})) throw FtpError(reply.Text(), reply.code, command);
    if (dataError) throw NetError("Data connection lost: " + SystemReason(dataError));
}

FtpSession::FtpSession() : impl_(std::make_unique<Impl>()) {}
FtpSession::~FtpSession() { Disconnect(); }

void FtpSession::SetHost(const std::string& host) { impl_->host = host; }
void FtpSession::SetPort(int port) { impl_->port = port; }
void FtpSession::SetUser(const std::string& user) { impl_->user = user; }
void FtpSession::SetPassword(const std::string& password) { impl_->password = password; }
void FtpSession::SetTrace(TraceFn trace) { impl_->trace = std::move(trace); }
void FtpSession::SetBrokenTransferGrace(int milliseconds) { impl_->graceMs = milliseconds; }

void FtpSession::Connect() {
    Impl& s = *impl_;
    s.CloseControl();
    s.aborted = false;
    uint64_t drained;
    while (read(s.wake.get(), &drained, sizeof drained) > 0) {
    }
    try {
        s.ConnectSocket();
        s.Login();
    } catch (...) {
        s.CloseControl();
        throw;
    }
}

bool FtpSession::Connected() const { return impl_->connected.load(); }

void FtpSession::Disconnect() noexcept { impl_->CloseControl(); }

void FtpSession::Abort() noexcept {
    impl_->aborted = true;
    uint64_t one = 1;
    if (write(impl_->wake.get(), &one, sizeof one) < 0) { /* the flag alone still stops it */ }
}

bool FtpSession::Aborted() const noexcept { return impl_->aborted.load(); }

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

void FtpSession::Rename(const std::string& from, const std::string& to) {
    impl_->Guarded([&] {
        impl_->Command("RNFR", &from, {350});
        impl_->Command("RNTO", &to, {250});
    });
}

void FtpSession::TraceNote(const std::string& text) { impl_->Trace(TraceDirection::Note, text); }

void FtpSession::DeleteFile(const std::string& path) {
    impl_->Guarded([&] { impl_->Command("DELE", &path, {250}); });
}

std::string FtpSession::List() {
    std::string text;
    impl_->Guarded([&] {
        impl_->Transfer(
            "LIST", nullptr, {125, 150, 154},
            [&](const char* p, size_t n) { text.append(p, n); }, {}, {}, {});
    });
    return text;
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
        // In ASCII mode the server's CR LF becomes this platform's LF; a
        // lone CR or LF stays. A CR at the end of a chunk waits for the next.
        const bool ascii = s.type == TransferType::Ascii;
        bool heldCr = false;
        std::string text;
        auto receive = [&](const char* p, size_t n) {
            if (!ascii) return temp.Write(p, n);
            text.clear();
            for (size_t i = 0; i < n; ++i) {
                if (heldCr && p[i] != '\n') text += '\r';
                heldCr = p[i] == '\r';
                if (!heldCr) text += p[i];
            }
            temp.Write(text.data(), text.size());
        };
        s.Transfer(
            "RETR", &remotePath, {125, 150, 154}, receive, {},
            [&](int64_t announced) { total = announced; },
            [&](size_t n) {
                done += static_cast<int64_t>(n);
                if (progress) progress(done, total);
            });
        if (heldCr) temp.Write("\r", 1);
        temp.Commit();
    });
}

void FtpSession::Store(const std::string& localPath, const std::string& remotePath,
                       const ProgressFn& progress) {
    Impl& s = *impl_;
    s.Guarded([&] {
        if (HasLineBreak(remotePath))
            throw UsageError("Refused to send STOR: its argument holds a line break");
        // Read only, so other programs may go on reading and writing it; not
        // blocking, so that a pipe swapped in since the walk can't hold the
        // open. Strict: only a regular file is sent, and no more of it than
        // its size when opened (a file swapped for a link to a device would
        // send without end).
        Fd file(::open(localPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (file.get() < 0) throw FileError(localPath, SystemReason(errno));
        struct stat st;
        if (fstat(file.get(), &st) != 0) throw FileError(localPath, SystemReason(errno));
        if (S_ISDIR(st.st_mode)) throw FileError(localPath, SystemReason(EISDIR));
        if (!S_ISREG(st.st_mode))
            throw FileError(localPath, "not a regular file (a pipe, socket or device)");
        const int64_t total = static_cast<int64_t>(st.st_size);
        int64_t done = 0, left = total;
        s.Transfer(
            "STOR", &remotePath, {125, 150}, {},
            [&](char* p, size_t cap) -> size_t {
                if (static_cast<int64_t>(cap) > left) cap = static_cast<size_t>(left);
                if (cap == 0) return 0;
                for (;;) {
                    ssize_t r = ::read(file.get(), p, cap);
                    if (r > 0) left -= r;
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
