#include "sftp/SftpSession.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "ftp/DiskRoom.h"
#include "text/Files.h"
#include "text/Settings.h"

namespace kelvra {

namespace {

RemoteRefused::Kind KindOfStatus(int status) {
    if (status == SSH_FX_NO_SUCH_FILE || status == SSH_FX_NO_SUCH_PATH) return RemoteRefused::Kind::NotFound;
    if (status == SSH_FX_OP_UNSUPPORTED) return RemoteRefused::Kind::Unsupported;
    return RemoteRefused::Kind::Refused;
}

// The folder below which ssh keeps its files: $HOME first (as the shell
// and the tests set it), else the account's home.
std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "";
}

DateTime UtcMoment(uint64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    if (!gmtime_r(&t, &parts)) return ZeroMoment();
    return DateTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                    parts.tm_hour, parts.tm_min, parts.tm_sec, 0};
}

// The bytes of one read or write request: 32 KiB is what every server must
// take; a server that states its limits (limits@openssh.com, as OpenSSH's
// does: 255 KiB) gets requests of its size, up to kMaxChunk.
constexpr uint32_t kChunk = 32 * 1024;
constexpr uint32_t kMaxChunk = 255 * 1024;
// A transfer keeps about this many bytes in flight (at most kMaxInFlight
// requests), and the channel's receive window is held at it: the round trip
// is paid once per window, not per request, and the server never waits for
// the window while the link can carry more.
constexpr uint32_t kInFlightBytes = 4 << 20;
constexpr size_t kMaxInFlight = 64;
// A download of at least this many bytes is read over several connections
// at once where SetStreams allows (each part at least a quarter of it).
constexpr int64_t kSplitFrom = int64_t{64} << 20;
// The longest reply read raw: a data reply of kMaxChunk and its header, or
// a status with its message. Strict: a longer one puts the channel out of
// step.
constexpr uint32_t kMaxReply = kMaxChunk + 1024;
// The ciphers offered, in this order: OpenSSH's defaults.
constexpr char kCiphers[] =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr";
// The longest path a request carries. Strict: OpenSSH's server cuts at
// PATH_MAX, and a longer one names another file or none.
constexpr size_t kMaxPathBytes = 4096;
// The longest listing of one folder a session takes (names and their
// attributes, counted as 64 bytes each). Strict: a server may list without end.
constexpr int64_t kMaxListingBytes = int64_t{256} << 20;

}  // namespace

SftpError::SftpError(const std::string& text, int status, std::string request)
    : RemoteRefused(text, std::move(request), KindOfStatus(status)), status_(status) {}

struct SftpSession::Impl {
    std::string host, user, password, keyFile, pin, knownHosts;
    int port = 22;
    int timeout = kDefaultTimeout;
    std::string loginFolder;  // LoginFolder's answer, asked once
    TraceFn trace;
    bool storesInPlace = false;
    bool loginAgain = true;
    bool everConnected = false;
    // The request of the last rename refused because its target was there.
    std::string refusedAtTarget;
    // The request sizes this server takes (its limits, else kChunk).
    uint32_t readChunk = kChunk, writeChunk = kChunk;
    // Replies read raw: [replyBegin, replyEnd) of replyBuffer is received
    // and not yet taken; replyRoom bytes in all, allocated at first use.
    std::unique_ptr<char[]> replyBuffer;
    size_t replyBegin = 0, replyEnd = 0;
    static constexpr size_t replyRoom = 2 * size_t{kInFlightBytes} + kMaxReply;
    // Bytes read since the receive window was last raised.
    uint64_t sinceWindow = kInFlightBytes;
    // Raw requests whose status replies are still to come and matter to
    // nobody (the close of a file read whole): taken as they come, and all
    // before a request of libssh's own.
    std::set<uint32_t> deferred;
    // The connections a large download may use at once; the further ones
    // of a download under way, for Abort().
    int streams = 1;
    std::mutex helpersMutex;
    std::vector<SftpSession*> helpers;

    ssh_session ssh = nullptr;
    sftp_session sftp = nullptr;
    std::atomic<bool> connected{false};
    std::atomic<bool> aborted{false};
    std::atomic<int> fd{-1};

    // The watchdog: shuts the socket down when an operation waits past the
    // time limit without progress (libssh's own limit covers the connect
    // only), and for Abort().
    std::mutex mutex;
    std::condition_variable wake;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    bool stopping = false;
    std::atomic<bool> timedOut{false};
    std::thread watchdog;

    Impl() {
        watchdog = std::thread([this] {
            std::unique_lock<std::mutex> hold(mutex);
            while (!stopping) {
                if (deadline == std::chrono::steady_clock::time_point::max()) {
                    wake.wait(hold);
                    continue;
                }
                if (wake.wait_until(hold, deadline) == std::cv_status::timeout &&
                    std::chrono::steady_clock::now() >= deadline) {
                    deadline = std::chrono::steady_clock::time_point::max();
                    timedOut = true;
                    if (int f = fd.load(); f >= 0) ::shutdown(f, SHUT_RDWR);
                }
            }
        });
    }
    ~Impl() {
        Close();
        {
            std::lock_guard<std::mutex> hold(mutex);
            stopping = true;
        }
        wake.notify_all();
        watchdog.join();
    }

    // Called for every chunk: the watchdog is woken only when it had no
    // deadline; a later one it finds when the earlier one comes.
    void Arm() {
        bool idle;
        {
            std::lock_guard<std::mutex> hold(mutex);
            idle = deadline == std::chrono::steady_clock::time_point::max();
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
        }
        if (idle) wake.notify_all();
    }
    void Disarm() {
        std::lock_guard<std::mutex> hold(mutex);
        deadline = std::chrono::steady_clock::time_point::max();
    }

    void Trace(TraceDirection dir, const std::string& line) const {
        if (trace) trace(dir, line);
    }

    void Close() noexcept {
        connected = false;
        storesInPlace = false;
        {
            // Under the watchdog's lock, so that no shutdown from Abort()
            // or the watchdog meets a descriptor number used again.
            std::lock_guard<std::mutex> hold(mutex);
            fd = -1;
        }
        if (sftp) sftp_free(sftp);
        sftp = nullptr;
        if (ssh) {
            ssh_disconnect(ssh);
            ssh_free(ssh);
        }
        ssh = nullptr;
        replyBegin = replyEnd = 0;
        deferred.clear();
        sinceWindow = kInFlightBytes;
        readChunk = writeChunk = kChunk;
    }

    std::string Where() const {
        return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }

    // The NetError for a failed call on the connection: a time limit, an
    // abort, or what libssh says; the connection is closed. libssh's lost
    // session (a socket closed or reset under it, its session gone) of a
    // connection that stood is ConnectionLost.
    [[noreturn]] void Lost(const std::string& what) {
        const bool stood = !aborted && !timedOut && (ssh || everConnected);
        std::string why = aborted      ? std::string("Aborted")
                          : timedOut   ? "No answer from the server within " + std::to_string(timeout) + " seconds"
                          : ssh        ? what + ": the connection was lost (" + ssh_get_error(ssh) + ")"
                                       : what + ": not connected";
        Close();
        if (stood) throw ConnectionLost(why);
        throw NetError(why);
    }

    // What the last request's failure was, read before anything else is
    // asked (closing a handle would replace it).
    struct Refusal {
        int status = SSH_FX_CONNECTION_LOST;
        std::string text;
    };
    Refusal Capture() const {
        Refusal r;
        if (sftp) r.status = sftp_get_error(sftp);
        if (ssh) r.text = ssh_get_error(ssh);
        return r;
    }
    // The error of a refused request: the server's status as SftpError,
    // or NetError once the connection is gone.
    [[noreturn]] void Fail(const std::string& request) { Fail(request, Capture()); }
    [[noreturn]] void Fail(const std::string& request, Refusal r) {
        if (aborted || timedOut || !ssh || ssh_is_connected(ssh) == 0 || r.status == SSH_FX_CONNECTION_LOST ||
            r.status == SSH_FX_NO_CONNECTION || r.status == SSH_FX_OK || r.status == SSH_FX_BAD_MESSAGE)
            Lost(request);
        // libssh gives "SFTP server: TEXT"; the server's own part is kept.
        if (const std::string prefix = "SFTP server: "; r.text.rfind(prefix, 0) == 0) r.text.erase(0, prefix.size());
        if (r.text.empty()) r.text = "refused (status " + std::to_string(r.status) + ")";
        Trace(TraceDirection::Received, r.text);
        throw SftpError(r.text, r.status, request);
    }
    // Closes a remote file at the end of its scope unless the connection
    // went in between (its handle went with it).
    struct FileCloser {
        Impl& s;
        sftp_file f;
        sftp_session owner;
        ~FileCloser() {
            if (f && s.sftp == owner && s.connected) sftp_close(f);
        }
    };

    // The path as the request names it.
    std::string Path(const std::string& path) const {
        if (path.size() > kMaxPathBytes)
            throw InputError("the path " + path.substr(0, 64) + "... is longer than " +
                             std::to_string(kMaxPathBytes) + " bytes, which an SFTP server can't take");
        if (path.find('\0') != std::string::npos) throw InputError("a path can't hold a NUL byte");
        return path;
    }
    static std::string NoSlash(std::string path) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return path;
    }

    // Whether the connection is still there: the server may have closed
    // it between two operations (an idle limit).
    bool StillOpen() const {
        const int f = fd.load();
        if (!connected || f < 0 || !ssh || ssh_is_connected(ssh) == 0) return false;
        pollfd p{f, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return true;
        if (p.revents & (POLLHUP | POLLERR)) return false;
        char byte;
        return ::recv(f, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
    }

    void Open();
    void VerifyHostKey();
    void Authenticate();
    bool PosixRename(const std::string& request, const std::string& from, const std::string& to);
    struct RawStatus {
        uint32_t id = 0, code = 0;
        std::string message;
    };
    uint32_t SendRaw(const std::string& request, uint8_t type, const std::string& payload);
    // Sends packet, whose first kRawHead bytes are left for its length,
    // type and id (filled in here); its id.
    static constexpr size_t kRawHead = 9;
    uint32_t SendPacket(const std::string& request, uint8_t type, std::string& packet);
    // One reply, pointing into replyBuffer until the next call.
    struct RawReply {
        uint8_t type = 0;
        uint32_t id = 0;
        const char* body = nullptr;  // after the id
        size_t size = 0;
    };
    RawReply ReadRawReply(const std::string& request);
    RawReply NextRawPacket(const std::string& request);
    void SettleDeferred(const std::string& request);
    // The handle of the open request id, or its refusal as SftpError.
    std::string ReadHandle(const std::string& request, uint32_t id);
    void FillReplies(const std::string& request);
    static RawStatus StatusOf(const RawReply& reply);
    RawStatus ReadRawStatus(const std::string& request);
    void ReadLimits();
    uint64_t ReadRange(const std::string& request, const std::string& handle, uint64_t from, uint64_t to,
                       const std::function<void(const char*, size_t)>& piece);
    uint64_t ReadSplit(const std::string& request, const std::string& path, const std::string& handle,
                       uint64_t total, uint64_t firstBytes, TempFile& temp, DiskGuard& disk,
                       const ProgressFn& progress);
    [[noreturn]] void Refused(const std::string& request, const RawStatus& status);

    // Runs op on a connection, logged in again first where it was lost and
    // that is allowed; within the time limit.
    // An op that sends only raw requests may leave the deferred replies
    // to come (settles false); any other has them taken first.
    template <class Op>
    auto Guarded(const std::string& what, Op op, bool settles = true) {
        if (aborted) throw NetError("Aborted");
        if (!StillOpen()) {
            if (!everConnected || !loginAgain) Lost(what);
            Trace(TraceDirection::Note, "the connection was lost; logging in again");
            Close();
            Open();
        }
        Trace(TraceDirection::Sent, what);
        timedOut = false;
        Arm();
        struct DisarmAtEnd {
            Impl* s;
            ~DisarmAtEnd() { s->Disarm(); }
        } disarm{this};
        if (settles) SettleDeferred(what);
        return op();
    }
};

void SftpSession::Impl::Open() {
    Close();
    timedOut = false;
    if (port < 1 || port > 65535) throw NetError("Invalid port: " + std::to_string(port));
    ssh = ssh_new();
    if (!ssh) throw NetError("Cannot connect to " + Where() + ": libssh could not make a session");
    const long seconds = timeout;
    const int verbosity = SSH_LOG_NOLOG;
    const int off = 0;
    ssh_options_set(ssh, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(ssh, SSH_OPTIONS_PORT, &port);
    if (!user.empty()) ssh_options_set(ssh, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(ssh, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    // ftp.ini alone says where and how to connect: ~/.ssh/config is not
    // read, so no Host block there changes the host, port or keys.
    ssh_options_set(ssh, SSH_OPTIONS_PROCESS_CONFIG, &off);
    // Every request goes out at once: with Nagle's rule a request sent
    // behind one not yet acknowledged (a window adjustment, the close behind
    // the last write) waits for the peer's delayed acknowledgement.
    const int on = 1;
    ssh_options_set(ssh, SSH_OPTIONS_NODELAY, &on);
    // OpenSSH's own ciphers, none added and none dropped, AES-GCM first:
    // where the processor has AES instructions (most have), it costs a
    // fraction of ChaCha20-Poly1305 per byte, on both ends.
    ssh_options_set(ssh, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
    ssh_options_set(ssh, SSH_OPTIONS_CIPHERS_S_C, kCiphers);
    const std::string known = knownHosts.empty() ? HomeFolder() + "/.ssh/known_hosts" : knownHosts;
    ssh_options_set(ssh, SSH_OPTIONS_KNOWNHOSTS, known.c_str());
    Trace(TraceDirection::Note, "connecting to " + Where() + " (SFTP)");
    if (ssh_connect(ssh) != SSH_OK) {
        const std::string why = aborted ? "Aborted" : ssh_get_error(ssh);
        Close();
        throw NetError("Cannot connect to " + Where() + ": " + why);
    }
    {
        std::lock_guard<std::mutex> hold(mutex);
        fd = ssh_get_fd(ssh);
    }
    connected = true;
    // The login and the start of SFTP within the time limit too.
    Arm();
    struct DisarmAtEnd {
        Impl* s;
        ~DisarmAtEnd() { s->Disarm(); }
    } disarm{this};
    try {
        VerifyHostKey();
        Authenticate();
        sftp = sftp_new(ssh);
        if (!sftp || sftp_init(sftp) != SSH_OK) {
            const std::string why = ssh_get_error(ssh);
            if (ssh_is_connected(ssh) == 0) Lost("starting SFTP");
            Close();
            throw RemoteRefused("The server " + Where() + " offers no SFTP (" + why +
                                "): ask its administrator for the sftp subsystem, or use FTP "
                                "(kelvra-cli config WC Protocol FTP)");
        }
        ReadLimits();
    } catch (...) {
        Close();
        throw;
    }
    everConnected = true;
    storesInPlace = false;
}

// Requests that libssh 0.10 has no call for (posix-rename@openssh.com) or
// can't keep several of in flight (writes) go out on the SFTP channel as
// they stand, and their status replies are read here. Only while no request
// of libssh's own is in flight (one thread drives the session, and each of
// its calls waits for its own replies), so no reply is taken from the other.
// Strict: a reply that is no status of a request in flight puts the channel
// out of step, so the connection is closed.
namespace {

void PutU32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
void PutU64(std::string& out, uint64_t v) {
    PutU32(out, static_cast<uint32_t>(v >> 32));
    PutU32(out, static_cast<uint32_t>(v));
}
void PutText(std::string& out, std::string_view t) {
    PutU32(out, static_cast<uint32_t>(t.size()));
    out.append(t.data(), t.size());
}
uint32_t GetU32(const char* b) {
    return (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) | (uint32_t(uint8_t(b[2])) << 8) |
           uint32_t(uint8_t(b[3]));
}

}  // namespace

uint32_t SftpSession::Impl::SendRaw(const std::string& request, uint8_t type, const std::string& payload) {
    std::string packet(kRawHead, '\0');
    packet += payload;
    return SendPacket(request, type, packet);
}

uint32_t SftpSession::Impl::SendPacket(const std::string& request, uint8_t type, std::string& packet) {
    const uint32_t id = ++sftp->id_counter;
    std::string head;
    PutU32(head, static_cast<uint32_t>(packet.size() - 4));
    head += static_cast<char>(type);
    PutU32(head, id);
    packet.replace(0, kRawHead, head);
    if (ssh_channel_write(sftp->channel, packet.data(), static_cast<uint32_t>(packet.size())) !=
        static_cast<int>(packet.size()))
        Lost(request);
    return id;
}

// Reads more of the channel into replyBuffer. Each read takes what libssh
// holds (so that its own buffer empties and never shifts), and once per half
// window asks for a whole window's worth, which makes libssh raise the
// receive window to that (it grows the window to what a read asks for).
void SftpSession::Impl::FillReplies(const std::string& request) {
    if (!replyBuffer) replyBuffer.reset(new char[replyRoom]);
    if (replyEnd > kInFlightBytes) {
        std::memmove(replyBuffer.get(), replyBuffer.get() + replyBegin, replyEnd - replyBegin);
        replyEnd -= replyBegin;
        replyBegin = 0;
    }
    const size_t room = replyRoom - replyEnd;
    uint32_t want;
    if (sinceWindow >= kInFlightBytes / 2) {
        want = kInFlightBytes;
        sinceWindow = 0;
    } else {
        const int held = ssh_channel_poll(sftp->channel, 0);
        if (held == SSH_ERROR || held == SSH_EOF) Lost(request);
        want = static_cast<uint32_t>(std::min<size_t>(held > 0 ? static_cast<size_t>(held) : 64 * 1024, room));
    }
    for (;;) {
        const int r = ssh_channel_read(sftp->channel, replyBuffer.get() + replyEnd, want, 0);
        if (r < 0 || (r == 0 && (ssh_channel_is_eof(sftp->channel) || ssh_is_connected(ssh) == 0 || aborted ||
                                 timedOut)))
            Lost(request);
        if (r == 0) continue;
        replyEnd += static_cast<size_t>(r);
        sinceWindow += static_cast<uint64_t>(r);
        return;
    }
}

// The next reply that isn't a deferred one.
SftpSession::Impl::RawReply SftpSession::Impl::ReadRawReply(const std::string& request) {
    for (;;) {
        const RawReply reply = NextRawPacket(request);
        if (!deferred.erase(reply.id)) return reply;
    }
}

void SftpSession::Impl::SettleDeferred(const std::string& request) {
    while (!deferred.empty())
        if (!deferred.erase(NextRawPacket(request).id)) {
            Close();
            throw NetError(request + ": the server answered out of turn; the connection was closed");
        }
}

std::string SftpSession::Impl::ReadHandle(const std::string& request, uint32_t id) {
    const RawReply opened = ReadRawReply(request);
    if (opened.id == id && opened.type == SSH_FXP_STATUS && opened.size >= 4) Refused(request, StatusOf(opened));
    if (opened.id != id || opened.type != SSH_FXP_HANDLE || opened.size < 4 ||
        GetU32(opened.body) > opened.size - 4) {
        Close();
        throw NetError(request + ": the server answered out of turn; the connection was closed");
    }
    return std::string(opened.body + 4, GetU32(opened.body));
}

SftpSession::Impl::RawReply SftpSession::Impl::NextRawPacket(const std::string& request) {
    while (replyEnd - replyBegin < 4) FillReplies(request);
    const uint32_t length = GetU32(replyBuffer.get() + replyBegin);
    if (length < 5 || length > kMaxReply) {
        Close();
        throw NetError(request + ": the server's reply is " + std::to_string(length) +
                       " bytes long, which no reply to it is; the connection was closed");
    }
    while (replyEnd - replyBegin < 4 + size_t{length}) FillReplies(request);
    const char* at = replyBuffer.get() + replyBegin + 4;
    RawReply reply;
    reply.type = static_cast<uint8_t>(at[0]);
    reply.id = GetU32(at + 1);
    reply.body = at + 5;
    reply.size = length - 5;
    replyBegin += 4 + size_t{length};
    if (replyBegin == replyEnd) replyBegin = replyEnd = 0;
    return reply;
}

SftpSession::Impl::RawStatus SftpSession::Impl::StatusOf(const RawReply& reply) {
    RawStatus status;
    status.id = reply.id;
    if (reply.size >= 4) status.code = GetU32(reply.body);
    if (reply.size >= 8) {
        const uint32_t size = GetU32(reply.body + 4);
        if (size <= reply.size - 8) status.message.assign(reply.body + 8, size);
    }
    if (status.message.empty()) status.message = "refused (status " + std::to_string(status.code) + ")";
    return status;
}

SftpSession::Impl::RawStatus SftpSession::Impl::ReadRawStatus(const std::string& request) {
    const RawReply reply = ReadRawReply(request);
    if (reply.type != SSH_FXP_STATUS || reply.size < 4) {
        Close();
        throw NetError(request + ": the server answered out of turn; the connection was closed");
    }
    return StatusOf(reply);
}

// limits@openssh.com: the request sizes the server takes. Lenient: a server
// without it, or a reply that says nothing, leaves the sizes every server
// must take.
void SftpSession::Impl::ReadLimits() {
    static constexpr char kName[] = "limits@openssh.com";
    if (!sftp_extension_supported(sftp, kName, "1")) return;
    std::string payload;
    PutText(payload, kName);
    const uint32_t id = SendRaw("limits", SSH_FXP_EXTENDED, payload);
    const RawReply reply = ReadRawReply("limits");
    if (reply.id != id) {
        Close();
        throw NetError("limits: the server answered out of turn; the connection was closed");
    }
    if (reply.type != SSH_FXP_EXTENDED_REPLY || reply.size < 32) return;
    auto u64 = [&](size_t at) { return (uint64_t{GetU32(reply.body + at)} << 32) | GetU32(reply.body + at + 4); };
    const uint64_t packet = u64(0), read = u64(8), write = u64(16);
    // A write request carries its handle and offsets beside the data.
    auto fit = [](uint64_t limit, uint64_t packetLimit) {
        if (packetLimit > 2048) limit = std::min(limit, packetLimit - 1024);
        return static_cast<uint32_t>(std::clamp<uint64_t>(limit, 1024, kMaxChunk));
    };
    if (read) readChunk = fit(read, packet);
    if (write) writeChunk = fit(write, packet);
}

[[noreturn]] void SftpSession::Impl::Refused(const std::string& request, const RawStatus& status) {
    Trace(TraceDirection::Received, status.message);
    throw SftpError(status.message, static_cast<int>(status.code), request);
}

// posix-rename@openssh.com replaces an existing target atomically, as
// rename(2) does. False when the server doesn't offer it.
bool SftpSession::Impl::PosixRename(const std::string& request, const std::string& from,
                                    const std::string& to) {
    static constexpr char kName[] = "posix-rename@openssh.com";
    if (!sftp_extension_supported(sftp, kName, "1")) return false;
    std::string payload;
    PutText(payload, kName);
    PutText(payload, from);
    PutText(payload, to);
    const uint32_t id = SendRaw(request, SSH_FXP_EXTENDED, payload);
    const RawStatus status = ReadRawStatus(request);
    if (status.id != id) {
        Close();
        throw NetError(request + ": the server answered out of turn; the connection was closed");
    }
    if (status.code != SSH_FX_OK) Refused(request, status);
    return true;
}

void SftpSession::Impl::VerifyHostKey() {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(ssh, &key) != SSH_OK) Lost("reading the host key");
    unsigned char* hash = nullptr;
    size_t length = 0;
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    const std::string keyType = type ? type : "unknown";
    std::string fingerprint;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == 0) {
        char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
        if (text) fingerprint = text;
        ssh_string_free_char(text);
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(key);
    if (fingerprint.empty()) Lost("reading the host key's fingerprint");
    const std::string pinIt = "kelvra-cli config WC " + std::string(kKeyHostKeyFingerprint) + " " + fingerprint;
    Trace(TraceDirection::Note, "host key " + keyType + " " + fingerprint);
    if (!pin.empty()) {
        if (fingerprint == pin) return;
        throw NetError("The host key of " + Where() + " has changed: the server shows the " + keyType +
                       " key " + fingerprint + ", but " + kKeyHostKeyFingerprint + " pins " + pin +
                       ". Someone may be posing as the server; nothing was sent. If its administrator "
                       "changed the key, pin the new one: " + pinIt);
    }
    switch (ssh_session_is_known_server(ssh)) {
    case SSH_KNOWN_HOSTS_OK:
        return;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
        throw NetError("The host key of " + Where() + " has changed: the server shows the " + keyType +
                       " key " + fingerprint + ", which ~/.ssh/known_hosts does not hold for it. Someone "
                       "may be posing as the server; nothing was sent. If its administrator changed "
                       "the key, pin the new one: " + pinIt);
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
        throw NetError("The host key of " + Where() + " is not known: the server shows the " + keyType +
                       " key " + fingerprint + ". Check that fingerprint with the server's administrator, "
                       "then pin it: " + pinIt + " (or connect once with ssh, which adds it to "
                       "~/.ssh/known_hosts)");
    default:
        throw NetError("The host key of " + Where() + " can't be checked: " + ssh_get_error(ssh) +
                       "; pin it: " + pinIt);
    }
}

void SftpSession::Impl::Authenticate() {
    // Only after the host key passed: no password, passphrase or key
    // signature goes to a server that isn't the one asked for.
    std::vector<std::string> tried;
    int rc = ssh_userauth_none(ssh, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return;
    if (rc == SSH_AUTH_ERROR) Lost("logging in");
    const int methods = ssh_userauth_list(ssh, nullptr);
    if ((methods & SSH_AUTH_METHOD_PUBLICKEY) && std::getenv("SSH_AUTH_SOCK")) {
        Trace(TraceDirection::Sent, "publickey (ssh-agent)");
        rc = ssh_userauth_agent(ssh, nullptr);
        if (rc == SSH_AUTH_SUCCESS) return;
        if (rc == SSH_AUTH_ERROR && ssh_is_connected(ssh) == 0) Lost("logging in");
        tried.push_back("the keys of ssh-agent");
    }
    if ((methods & SSH_AUTH_METHOD_PUBLICKEY) && !keyFile.empty()) {
        // Lenient: "~/" as a shell would read it, since ftp.ini is often
        // written by hand.
        const std::string path = keyFile.rfind("~/", 0) == 0 ? HomeFolder() + keyFile.substr(1) : keyFile;
        ssh_key key = nullptr;
        if (ssh_pki_import_privkey_file(path.c_str(), password.empty() ? nullptr : password.c_str(),
                                        nullptr, nullptr, &key) != SSH_OK) {
            struct stat st;
            throw FileError(keyFile, ::stat(path.c_str(), &st) != 0
                                         ? SystemReason(errno)
                                         : "can't be read as a private key (a wrong or missing "
                                           "passphrase, or not a key): give its passphrase as the "
                                           "password, or set KeyFile to another file");
        }
        Trace(TraceDirection::Sent, "publickey (" + keyFile + ")");
        rc = ssh_userauth_publickey(ssh, nullptr, key);
        ssh_key_free(key);
        if (rc == SSH_AUTH_SUCCESS) return;
        if (rc == SSH_AUTH_ERROR && ssh_is_connected(ssh) == 0) Lost("logging in");
        tried.push_back("the key file " + keyFile);
    }
    if ((methods & SSH_AUTH_METHOD_PASSWORD) && !password.empty()) {
        Trace(TraceDirection::Sent, "password ****");
        rc = ssh_userauth_password(ssh, nullptr, password.c_str());
        if (rc == SSH_AUTH_SUCCESS) return;
        if (rc == SSH_AUTH_ERROR && ssh_is_connected(ssh) == 0) Lost("logging in");
        tried.push_back("the password");
    } else if ((methods & SSH_AUTH_METHOD_INTERACTIVE) && !password.empty()) {
        // The password for the prompt that doesn't echo, as PAM asks it.
        Trace(TraceDirection::Sent, "keyboard-interactive ****");
        rc = ssh_userauth_kbdint(ssh, nullptr, nullptr);
        for (int round = 0; rc == SSH_AUTH_INFO && round < 4; ++round) {
            const int prompts = ssh_userauth_kbdint_getnprompts(ssh);
            for (int i = 0; i < prompts; ++i) {
                char echo = 0;
                ssh_userauth_kbdint_getprompt(ssh, static_cast<unsigned>(i), &echo);
                ssh_userauth_kbdint_setanswer(ssh, static_cast<unsigned>(i), echo ? "" : password.c_str());
            }
            rc = ssh_userauth_kbdint(ssh, nullptr, nullptr);
        }
        if (rc == SSH_AUTH_SUCCESS) return;
        if (rc == SSH_AUTH_ERROR && ssh_is_connected(ssh) == 0) Lost("logging in");
        tried.push_back("the password");
    }
    std::string offered;
    if (methods & SSH_AUTH_METHOD_PUBLICKEY) offered += " publickey";
    if (methods & SSH_AUTH_METHOD_PASSWORD) offered += " password";
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) offered += " keyboard-interactive";
    std::string triedText;
    for (size_t i = 0; i < tried.size(); ++i) triedText += (i ? ", " : "") + tried[i];
    const std::string text =
        "The server refused the login of " + user + " at " + Where() + ": " +
        (tried.empty() ? std::string("nothing it takes was at hand") : "it refused " + triedText) +
        " (it takes:" + (offered.empty() ? std::string(" nothing") : offered) +
        "); load the key into ssh-agent (ssh-add), set " + kKeyKeyFile +
        " (kelvra-cli config WC KeyFile ~/.ssh/id_ed25519), or give the password";
    Trace(TraceDirection::Received, text);
    throw RemoteRefused(text, "login " + user);
}

SftpSession::SftpSession() : impl_(std::make_unique<Impl>()) {}
SftpSession::~SftpSession() = default;

void SftpSession::SetHost(const std::string& host) { impl_->host = host; }
void SftpSession::SetPort(int port) { impl_->port = port; }
void SftpSession::SetUser(const std::string& user) { impl_->user = user; }
void SftpSession::SetPassword(const std::string& password) { impl_->password = password; }
void SftpSession::SetKeyFile(const std::string& path) { impl_->keyFile = path; }
void SftpSession::SetHostKeyPin(const std::string& fingerprint) { impl_->pin = fingerprint; }
void SftpSession::SetKnownHostsFile(const std::string& path) { impl_->knownHosts = path; }
void SftpSession::SetTimeout(int seconds) { impl_->timeout = seconds < 1 ? 1 : seconds; }
void SftpSession::SetStreams(int connections) { impl_->streams = std::clamp(connections, 1, 16); }
void SftpSession::SetTrace(TraceFn trace) { impl_->trace = std::move(trace); }

void SftpSession::Connect() {
    impl_->aborted = false;
    impl_->Open();
}
bool SftpSession::Connected() const { return impl_->connected; }
void SftpSession::Disconnect() noexcept { impl_->Close(); }
void SftpSession::Abort() noexcept {
    impl_->aborted = true;
    {
        std::lock_guard<std::mutex> hold(impl_->helpersMutex);
        for (SftpSession* extra : impl_->helpers) extra->Abort();
    }
    std::lock_guard<std::mutex> hold(impl_->mutex);
    if (int f = impl_->fd.load(); f >= 0) ::shutdown(f, SHUT_RDWR);
}
void SftpSession::SetLoginAgain(bool on) { impl_->loginAgain = on; }
bool SftpSession::Aborted() const noexcept { return impl_->aborted; }
void SftpSession::TraceNote(const std::string& text) { impl_->Trace(TraceDirection::Note, text); }
bool SftpSession::StoresInPlace() const { return impl_->storesInPlace; }
void SftpSession::StoreInPlace() { impl_->storesInPlace = true; }

bool SftpSession::PathFits(const std::string& path) const { return path.size() <= kMaxPathBytes; }

void SftpSession::KeepAlive() {
    // A request the server must answer, so that a dead link shows too.
    Impl& s = *impl_;
    s.Guarded("stat .", [&] {
        sftp_attributes a = sftp_stat(s.sftp, ".");
        if (!a) s.Fail("stat .");
        sftp_attributes_free(a);
    });
}

std::string SftpSession::LoginFolder() {
    Impl& s = *impl_;
    if (!s.loginFolder.empty()) return s.loginFolder;
    const std::string request = "realpath .";
    std::string folder = s.Guarded(request, [&] {
        char* path = sftp_canonicalize_path(s.sftp, ".");
        if (!path) s.Fail(request);
        std::string named = path;
        ssh_string_free_char(path);
        return named;
    });
    // Strict: a folder that is no absolute path can't be a root.
    if (folder.empty() || folder.front() != '/')
        throw RemoteRefused("The server names the login folder \"" + folder +
                                "\", which is no absolute folder to start from; write the remote folder "
                                "as an absolute path: kelvra-cli config WC FTPDir /path",
                            request);
    s.loginFolder = folder;
    return folder;
}

std::vector<RemoteEntry> SftpSession::ListFolder(const std::string& folder) {
    Impl& s = *impl_;
    const std::string request = "opendir " + folder;
    return s.Guarded(request, [&] {
        sftp_dir dir = sftp_opendir(s.sftp, s.Path(folder).c_str());
        if (!dir) s.Fail(request);
        std::vector<RemoteEntry> entries;
        int64_t bytes = 0;
        while (sftp_attributes a = sftp_readdir(s.sftp, dir)) {
            s.Arm();
            const std::string name = a->name ? a->name : "";
            bytes += static_cast<int64_t>(name.size()) + 64;
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
                // Strict: a name with a "/" would be a path of its own.
                sftp_attributes_free(a);
                continue;
            }
            RemoteEntry e;
            e.name = name;
            const uint32_t mode = a->permissions & S_IFMT;
            const bool haveMode = a->flags & SSH_FILEXFER_ATTR_PERMISSIONS;
            e.kind = (haveMode && mode == S_IFDIR) || (!haveMode && a->type == SSH_FILEXFER_TYPE_DIRECTORY)
                         ? EntryKind::Folder
                     : (haveMode && mode == S_IFLNK) || (!haveMode && a->type == SSH_FILEXFER_TYPE_SYMLINK)
                         ? EntryKind::Link
                         : EntryKind::File;
            e.size = e.kind == EntryKind::File ? static_cast<int64_t>(a->size) : 0;
            if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME) {
                e.modified = UtcMoment(a->mtime);
                e.precision = StampPrecision::Second;
            } else {
                e.modified = ZeroMoment();
                e.precision = StampPrecision::Unknown;
            }
            sftp_attributes_free(a);
            entries.push_back(std::move(e));
            if (bytes > kMaxListingBytes) {
                sftp_closedir(dir);
                s.Close();
                throw NetError("The listing of " + folder + " is longer than " +
                               std::to_string(kMaxListingBytes >> 20) + " MiB, more than a session takes");
            }
        }
        if (!sftp_dir_eof(dir)) {
            const Impl::Refusal why = s.Capture();
            if (s.connected) sftp_closedir(dir);
            s.Fail(request, why);
        }
        sftp_closedir(dir);
        s.Trace(TraceDirection::Received, std::to_string(entries.size()) + " entries");
        return entries;
    });
}

std::optional<std::vector<RemoteEntry>> SftpSession::ListFolderIfThere(const std::string& folder) {
    try {
        return ListFolder(folder);
    } catch (const SftpError&) {
        return std::nullopt;
    } catch (const InputError&) {
        return std::nullopt;
    }
}

LinkTarget SftpSession::LinkLeadsTo(const std::string& path) {
    Impl& s = *impl_;
    const std::string request = "stat " + path;
    return s.Guarded(request, [&] {
        sftp_attributes a = sftp_stat(s.sftp, s.Path(Impl::NoSlash(path)).c_str());
        if (!a) {
            const int status = sftp_get_error(s.sftp);
            if (status == SSH_FX_NO_SUCH_FILE || status == SSH_FX_NO_SUCH_PATH) return LinkTarget::Missing;
            if (status == SSH_FX_PERMISSION_DENIED || status == SSH_FX_FAILURE) return LinkTarget::File;
            s.Fail(request);
        }
        const bool folder = (a->permissions & S_IFMT) == S_IFDIR || a->type == SSH_FILEXFER_TYPE_DIRECTORY;
        sftp_attributes_free(a);
        return folder ? LinkTarget::Folder : LinkTarget::File;
    });
}

std::optional<bool> SftpSession::HasFile(const std::string& path) {
    Impl& s = *impl_;
    const std::string request = "stat " + path;
    return s.Guarded(request, [&]() -> std::optional<bool> {
        sftp_attributes a = sftp_stat(s.sftp, s.Path(path).c_str());
        if (!a) {
            const int status = sftp_get_error(s.sftp);
            if (status == SSH_FX_NO_SUCH_FILE || status == SSH_FX_NO_SUCH_PATH) return false;
            if (status == SSH_FX_PERMISSION_DENIED || status == SSH_FX_FAILURE) return std::nullopt;
            s.Fail(request);
        }
        const bool file = (a->permissions & S_IFMT) == S_IFREG || a->type == SSH_FILEXFER_TYPE_REGULAR;
        sftp_attributes_free(a);
        return file;
    });
}

bool SftpSession::CantRename(const RemoteRefused& refused, const std::string&) {
    return refused.kind() == RemoteRefused::Kind::Unsupported;
}

bool SftpSession::RefusedAtTarget(const RemoteRefused& refused) const {
    // The refusal may come back as a copy of its base (held for the next
    // upload): judged by the request that Rename found refused at its target.
    return !impl_->refusedAtTarget.empty() && refused.request() == impl_->refusedAtTarget;
}

// SFTP has no current folder: "entering" one is the check that a folder
// stands there (the apply asks it where an MKD was refused, so that a file
// of that name is not taken for the folder).
void SftpSession::ChangeDir(const std::string& folder) {
    Impl& s = *impl_;
    const std::string request = "stat " + folder;
    s.Guarded(request, [&] {
        sftp_attributes a = sftp_stat(s.sftp, s.Path(Impl::NoSlash(folder)).c_str());
        if (!a) s.Fail(request);
        const bool isFolder = (a->permissions & S_IFMT) == S_IFDIR || a->type == SSH_FILEXFER_TYPE_DIRECTORY;
        sftp_attributes_free(a);
        if (!isFolder) throw SftpError("not a folder", SSH_FX_FAILURE, request);
    });
}

void SftpSession::MakeDir(const std::string& folder) {
    Impl& s = *impl_;
    const std::string request = "mkdir " + folder;
    s.Guarded(request, [&] {
        if (sftp_mkdir(s.sftp, s.Path(Impl::NoSlash(folder)).c_str(), 0755) != 0) s.Fail(request);
    });
}

void SftpSession::DeleteFile(const std::string& path) {
    Impl& s = *impl_;
    const std::string request = "remove " + path;
    s.Guarded(request, [&] {
        if (sftp_unlink(s.sftp, s.Path(path).c_str()) != 0) s.Fail(request);
    });
}

void SftpSession::RemoveDir(const std::string& folder) {
    Impl& s = *impl_;
    const std::string request = "rmdir " + folder;
    s.Guarded(request, [&] {
        if (sftp_rmdir(s.sftp, s.Path(Impl::NoSlash(folder)).c_str()) != 0) s.Fail(request);
    });
}

void SftpSession::Rename(const std::string& from, const std::string& to) {
    Impl& s = *impl_;
    const std::string request = "rename " + from + " " + to;
    s.Guarded(request, [&] {
        const std::string source = s.Path(from), target = s.Path(to);
        s.refusedAtTarget.clear();
        if (s.PosixRename(request, source, target)) return;
        if (sftp_rename(s.sftp, source.c_str(), target.c_str()) == 0) return;
        // Without the extension, SFTP's own rename (OpenSSH: link, then
        // unlink) fails with a plain failure over an existing target, which
        // the apply then deletes and renames again: whether the target is
        // there tells.
        const Impl::Refusal why = s.Capture();
        if (why.status == SSH_FX_FAILURE && s.connected)
            if (sftp_attributes a = sftp_lstat(s.sftp, target.c_str())) {
                sftp_attributes_free(a);
                s.refusedAtTarget = request;
            }
        s.Fail(request, why);
    });
}

// Reads [from, to) of the open file with handle (to: UINT64_MAX for up to
// its end), giving each piece to piece in order; the bytes read (fewer than
// asked where the file ends before to). A refusal is SftpError.
uint64_t SftpSession::Impl::ReadRange(const std::string& request, const std::string& handle, uint64_t from,
                                      uint64_t to, const std::function<void(const char*, size_t)>& piece) {
    // Several reads in flight, sent and answered raw (libssh's own
    // reads copy each reply twice more and keep the window small): the
    // data is written from the reply buffer as it stands. Lenient: a
    // reply out of turn waits beside the others until its turn, and a
    // short reply (a server may give less than asked) is written, the
    // requests behind it are dropped as they come, and the rest is asked
    // again from where the data stopped, in requests of that size.
    struct Pending {
        uint32_t id = 0;
        uint64_t offset = 0;
        uint32_t size = 0;
        bool stale = false;  // behind a short reply: its answer is dropped
        bool answered = false;
        std::string early;  // an answer out of turn: its data
        std::optional<RawStatus> status;
    };
    std::deque<Pending> pending;
    uint32_t chunk = readChunk;
    uint64_t next = from, done = 0;
    bool end = false;
    std::optional<RawStatus> refused;
    auto send = [&] {
        std::string payload;
        PutText(payload, handle);
        PutU64(payload, next);
        Pending p;
        p.size = static_cast<uint32_t>(std::min<uint64_t>(chunk, to - next));
        PutU32(payload, p.size);
        p.id = SendRaw(request, SSH_FXP_READ, payload);
        p.offset = next;
        next += p.size;
        pending.push_back(std::move(p));
    };
    auto depth = [&] { return std::clamp<size_t>(kInFlightBytes / chunk, 1, kMaxInFlight); };
    auto dropBehind = [&] {
        std::erase_if(pending, [](const Pending& p) { return p.answered; });
        for (Pending& p : pending) p.stale = true;
    };
    // The front request's answer: data or a status.
    auto take = [&](const Pending& p, const char* data, size_t size, const std::optional<RawStatus>& st) {
        if (st) {
            if (st->code != SSH_FX_EOF && !refused) refused = st;
            end = true;
            dropBehind();
            return;
        }
        if (size > p.size) {
            Close();
            throw NetError(request + ": the server sent more than was asked; the connection was closed");
        }
        piece(data, size);
        done += size;
        if (size < p.size) {
            if (size >= 1024) chunk = static_cast<uint32_t>(size);
            dropBehind();
            next = p.offset + size;
        }
    };
    while ((!end && next < to) || !pending.empty()) {
        size_t live = 0;
        for (const Pending& p : pending) live += p.stale ? 0 : 1;
        while (!end && next < to && live < depth()) {
            send();
            ++live;
        }
        const RawReply reply = ReadRawReply(request);
        Arm();
        auto it = std::find_if(pending.begin(), pending.end(),
                               [&](const Pending& p) { return p.id == reply.id && !p.answered; });
        if (it == pending.end()) {
            Close();
            throw NetError(request + ": the server answered out of turn; the connection was closed");
        }
        const char* data = nullptr;
        size_t size = 0;
        std::optional<RawStatus> status;
        if (reply.type == SSH_FXP_DATA && reply.size >= 4) {
            size = GetU32(reply.body);
            data = reply.body + 4;
            if (size > reply.size - 4) {
                Close();
                throw NetError(request + ": the server's data reply is cut short; the connection was closed");
            }
        } else if (reply.type == SSH_FXP_STATUS && reply.size >= 4) {
            status = StatusOf(reply);
        } else {
            Close();
            throw NetError(request + ": the server answered out of turn; the connection was closed");
        }
        if (it->stale) {
            pending.erase(it);
            continue;
        }
        if (it != pending.begin()) {
            it->answered = true;
            it->status = status;
            if (data) it->early.assign(data, size);
            continue;
        }
        const Pending front = std::move(*it);
        pending.pop_front();
        take(front, data, size, status);
        // Answers that came early, now in turn.
        while (!pending.empty() && pending.front().answered && !pending.front().stale) {
            const Pending p = std::move(pending.front());
            pending.pop_front();
            take(p, p.early.data(), p.early.size(), p.status);
        }
    }
    if (refused) Refused(request, *refused);
    return done;
}

// A large file over several connections at once, in pieces of 16 MiB that
// each connection takes in turn as it finishes one (so that all end
// together): this one and the further ones (logged in as this one, their
// host key checked the same way before anything of the login is sent),
// every piece written into the temporary file at its offset; the last
// piece reads on to the file's end. Lenient toward servers that limit
// connections: a further connection that can't be made or fails costs only
// its time, as this one then reads what it didn't. Strict on the file: a
// piece that ends early (the file shrank while read) fails the download.
uint64_t SftpSession::Impl::ReadSplit(const std::string& request, const std::string& path,
                                      const std::string& handle, uint64_t total, uint64_t firstBytes,
                                      TempFile& temp, DiskGuard& disk, const ProgressFn& progress) {
    constexpr uint64_t kPiece = kSplitFrom / 4;
    struct Piece {
        uint64_t from = 0, to = 0;  // to: UINT64_MAX for the last
        std::atomic<uint64_t> done{0};
        std::string failure;  // what stopped the connection reading it
    };
    std::vector<Piece> pieces((total + kPiece - 1) / kPiece);
    for (size_t i = 0; i < pieces.size(); ++i) {
        pieces[i].from = i * kPiece;
        pieces[i].to = i + 1 == pieces.size() ? UINT64_MAX : (i + 1) * kPiece;
    }
    pieces[0].done = firstBytes;  // read already, at the file's start
    const size_t count = std::min<size_t>(static_cast<size_t>(streams), pieces.size());
    std::atomic<size_t> nextPiece{0};
    std::mutex waitMutex;
    std::condition_variable finished;
    size_t running = 0;
    auto readPiece = [&](Piece& piece, Impl& on, const std::string& pieceHandle, bool owner) {
        on.ReadRange(request, pieceHandle, piece.from + piece.done, piece.to, [&](const char* data, size_t size) {
            if (const int err = temp.WriteAt(data, size, piece.from + piece.done)) {
                if (owner) temp.Fail(err);
                throw FileError(temp.Path(), SystemReason(err));
            }
            piece.done += size;
        });
    };
    auto further = [&] {
        Piece* current = nullptr;
        try {
            SftpSession extra;
            Impl& e = *extra.impl_;
            e.host = host, e.user = user, e.password = password, e.keyFile = keyFile, e.pin = pin;
            e.knownHosts = knownHosts, e.port = port, e.timeout = timeout;
            e.loginAgain = false;
            {
                std::lock_guard<std::mutex> hold(helpersMutex);
                if (aborted) throw NetError("Aborted");
                helpers.push_back(&extra);
            }
            struct Unlist {
                Impl& s;
                SftpSession* extra;
                ~Unlist() {
                    std::lock_guard<std::mutex> hold(s.helpersMutex);
                    std::erase(s.helpers, extra);
                }
            } unlist{*this, &extra};
            extra.Connect();
            e.Guarded(request, [&] {
                sftp_file file = sftp_open(e.sftp, path.c_str(), O_RDONLY, 0);
                if (!file) e.Fail(request);
                FileCloser closer{e, file, e.sftp};
                const std::string own(static_cast<const char*>(ssh_string_data(file->handle)),
                                      ssh_string_len(file->handle));
                for (size_t i; (i = nextPiece++) < pieces.size();) {
                    current = &pieces[i];
                    readPiece(*current, e, own, false);
                    current = nullptr;
                }
            });
        } catch (const std::exception& failure) {
            if (current) current->failure = failure.what();
        }
        {
            std::lock_guard<std::mutex> hold(waitMutex);
            --running;
        }
        finished.notify_all();
    };
    // The further connections end before this frame does, however it ends.
    std::vector<std::thread> threads;
    struct JoinAll {
        Impl& s;
        std::vector<std::thread>& threads;
        ~JoinAll() {
            {
                std::lock_guard<std::mutex> hold(s.helpersMutex);
                for (SftpSession* extra : s.helpers) extra->Abort();
            }
            for (std::thread& thread : threads)
                if (thread.joinable()) thread.join();
        }
    } joinAll{*this, threads};
    Trace(TraceDirection::Note, "reading " + std::to_string(total) + " bytes over " + std::to_string(count) +
                                    " connections");
    for (size_t i = 1; i < count; ++i) {
        {
            std::lock_guard<std::mutex> hold(waitMutex);
            ++running;
        }
        threads.emplace_back(further);
    }
    uint64_t reported = 0;
    auto report = [&] {
        uint64_t all = 0;
        for (const Piece& piece : pieces) all += piece.done;
        disk.Write(static_cast<size_t>(all - reported));
        reported = all;
        if (progress) progress(static_cast<int64_t>(all), static_cast<int64_t>(total));
    };
    for (size_t i; (i = nextPiece++) < pieces.size();) {
        readPiece(pieces[i], *this, handle, true);
        report();
    }
    {
        std::unique_lock<std::mutex> hold(waitMutex);
        while (running > 0) {
            finished.wait_for(hold, std::chrono::milliseconds(200));
            hold.unlock();
            Arm();
            report();
            hold.lock();
        }
    }
    for (std::thread& thread : threads) thread.join();
    // What a further connection left, read here.
    for (Piece& piece : pieces) {
        if (piece.failure.empty()) continue;
        Trace(TraceDirection::Note, "a further connection stopped (" + piece.failure +
                                        "); this one reads the rest of its piece");
        readPiece(piece, *this, handle, true);
        report();
    }
    for (const Piece& piece : pieces)
        if (piece.to != UINT64_MAX && piece.done < piece.to - piece.from)
            throw RemoteRefused(request + ": the file became shorter while it was read; it is read again the "
                                          "next time",
                                request);
    report();
    return reported;
}

void SftpSession::Retrieve(const std::string& remotePath, const std::string& localPath,
                           const ProgressFn& progress) {
    Impl& s = *impl_;
    const std::string request = "open " + remotePath + " (read)";
    s.Guarded(
        request,
        [&] {
            const std::string path = s.Path(remotePath);
            TempFile temp(localPath, Durability::Unflushed);
            const size_t slash = localPath.rfind('/');
            DiskGuard disk(slash == std::string::npos ? "." : slash == 0 ? "/" : localPath.substr(0, slash),
                           ReadDiskFigures);
            // All raw: the open; then the size and the first piece asked at
            // once; the close sent behind the last reply, its own reply taken
            // when it comes (a small file costs two round trips).
            std::string open;
            PutText(open, path);
            PutU32(open, SSH_FXF_READ);
            PutU32(open, 0);
            const std::string handle = s.ReadHandle(request, s.SendRaw(request, SSH_FXP_OPEN, open));
            std::string closing;
            PutText(closing, handle);
            const sftp_session owner = s.sftp;
            struct CloseAtEnd {
                Impl& s;
                const std::string& closing;
                sftp_session owner;
                ~CloseAtEnd() {
                    if (s.connected && s.sftp == owner) try {
                            s.deferred.insert(s.SendRaw("close", SSH_FXP_CLOSE, closing));
                        } catch (...) {
                        }
                }
            } closeAtEnd{s, closing, owner};
            try {
                const uint32_t statId = s.SendRaw(request, SSH_FXP_FSTAT, closing);
                std::string firstRead = closing;
                PutU64(firstRead, 0);
                PutU32(firstRead, s.readChunk);
                const uint32_t readId = s.SendRaw(request, SSH_FXP_READ, firstRead);
                int64_t total = -1;
                std::string first;
                std::optional<Impl::RawStatus> firstStatus;
                for (int answered = 0; answered < 2; ++answered) {
                    const Impl::RawReply reply = s.ReadRawReply(request);
                    s.Arm();
                    if (reply.id == statId && reply.type == SSH_FXP_ATTRS && reply.size >= 4) {
                        if ((GetU32(reply.body) & SSH_FILEXFER_ATTR_SIZE) && reply.size >= 12)
                            total = static_cast<int64_t>((uint64_t{GetU32(reply.body + 4)} << 32) |
                                                         GetU32(reply.body + 8));
                    } else if (reply.id == statId && reply.type == SSH_FXP_STATUS) {
                        // Lenient: without the size the file is read to its end.
                    } else if (reply.id == readId && reply.type == SSH_FXP_DATA && reply.size >= 4 &&
                               GetU32(reply.body) <= std::min<size_t>(reply.size - 4, s.readChunk)) {
                        first.assign(reply.body + 4, GetU32(reply.body));
                    } else if (reply.id == readId && reply.type == SSH_FXP_STATUS && reply.size >= 4) {
                        firstStatus = Impl::StatusOf(reply);
                    } else {
                        s.Close();
                        throw NetError(request + ": the server answered out of turn; the connection was closed");
                    }
                }
                if (firstStatus && firstStatus->code != SSH_FX_EOF) s.Refused(request, *firstStatus);
                disk.Announced(total);
                uint64_t done = first.size();
                disk.Write(first.size());
                temp.Write(first.data(), first.size());
                if (progress) progress(static_cast<int64_t>(done), total);
                const bool ended = firstStatus || (total >= 0 && done >= static_cast<uint64_t>(total));
                if (ended) {
                } else if (s.streams > 1 && total >= kSplitFrom) {
                    done = s.ReadSplit(request, path, handle, static_cast<uint64_t>(total), done, temp, disk,
                                       progress);
                } else {
                    // Up to the size the server gave, so that the end needs no
                    // round trip of its own (a file that grows meanwhile is read
                    // as it was at the open, as over FTP); without a size, up to
                    // the end.
                    s.ReadRange(request, handle, done, total >= 0 ? static_cast<uint64_t>(total) : UINT64_MAX,
                                [&](const char* data, size_t size) {
                                    disk.Write(size);
                                    temp.Write(data, size);
                                    done += size;
                                    if (progress) progress(static_cast<int64_t>(done), total);
                                });
                }
                temp.Commit();
                s.Trace(TraceDirection::Received, std::to_string(done) + " bytes");
            } catch (const SftpError&) {
                throw;  // the channel in step: the close goes out
            } catch (...) {
                // Replies may still be under way: the channel is out of step.
                s.Close();
                throw;
            }
        },
        false);
}

namespace {

// A rename sent in the same flight as a store's open (RenameAndStore).
struct RenameAhead {
    std::string from, to;  // as the requests name them
    std::string request;
    RenameOutcome& renamed;
};

}  // namespace

void SftpSession::Store(const std::string& localPath, const std::string& remotePath,
                        const ProgressFn& progress) {
    StoreFile(localPath, remotePath, progress, nullptr);
}

// The rename goes out as posix-rename@openssh.com right before the store's
// open, and its status comes back before the handle: the held rename costs
// no round trip of its own. Without the extension, as Remote does it.
void SftpSession::RenameAndStore(const std::string& from, const std::string& to, RenameOutcome& renamed,
                                 const std::string& localPath, const std::string& remotePath,
                                 const ProgressFn& progress) {
    Impl& s = *impl_;
    if (!s.connected || !s.sftp || !sftp_extension_supported(s.sftp, "posix-rename@openssh.com", "1"))
        return Remote::RenameAndStore(from, to, renamed, localPath, remotePath, progress);
    RenameAhead ahead{s.Path(from), s.Path(to), "rename " + from + " " + to, renamed};
    StoreFile(localPath, remotePath, progress, &ahead);
}

void SftpSession::StoreFile(const std::string& localPath, const std::string& remotePath,
                            const ProgressFn& progress, const void* renameAhead) {
    Impl& s = *impl_;
    const auto* ahead = static_cast<const RenameAhead*>(renameAhead);
    const std::string request = "open " + remotePath + " (write)";
    const std::string path = s.Path(remotePath);
    // Read only, not blocking, a regular file only and no more of it than
    // its size when opened: the same rule as every upload.
    UniqueFd local(::open(localPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (local.get() < 0) throw FileError(localPath, SystemReason(errno));
    struct stat st;
    if (fstat(local.get(), &st) != 0) throw FileError(localPath, SystemReason(errno));
    if (S_ISDIR(st.st_mode)) throw FileError(localPath, SystemReason(EISDIR));
    if (!S_ISREG(st.st_mode)) throw FileError(localPath, "not a regular file (a pipe, socket or device)");
    const int64_t total = static_cast<int64_t>(st.st_size);
    s.Guarded(request, [&] {
        // Opened and closed raw as well, so that the close goes out right
        // behind the last write and the upload ends one round trip sooner.
        std::string open;
        PutText(open, path);
        PutU32(open, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC);
        PutU32(open, SSH_FILEXFER_ATTR_PERMISSIONS);
        PutU32(open, 0644);
        uint32_t renameId = 0;
        if (ahead) {
            s.Trace(TraceDirection::Sent, ahead->request);
            s.refusedAtTarget.clear();
            std::string rename;
            PutText(rename, "posix-rename@openssh.com");
            PutText(rename, ahead->from);
            PutText(rename, ahead->to);
            renameId = s.SendRaw(ahead->request, SSH_FXP_EXTENDED, rename);
        }
        const uint32_t openId = s.SendRaw(request, SSH_FXP_OPEN, open);
        if (ahead) {
            const Impl::RawStatus status = s.ReadRawStatus(ahead->request);
            if (status.id != renameId) {
                s.Close();
                throw NetError(ahead->request + ": the server answered out of turn; the connection was closed");
            }
            ahead->renamed.answered = true;
            if (status.code != SSH_FX_OK) {
                s.Trace(TraceDirection::Received, status.message);
                ahead->renamed.refused = SftpError(status.message, static_cast<int>(status.code), ahead->request);
            }
        }
        const std::string handle = s.ReadHandle(request, openId);
        std::string closing;
        PutText(closing, handle);
        // Several writes in flight, as OpenSSH's sftp keeps them: the round
        // trip is paid once per window. A refusal of any fails the upload,
        // once the replies of those sent behind it were read. Each request
        // is read from the file into its packet as it goes out.
        const uint32_t chunk = s.writeChunk;
        const size_t inFlightMax = std::clamp<size_t>(kInFlightBytes / chunk, 1, kMaxInFlight);
        std::string packet;
        std::set<uint32_t> inFlight;
        std::optional<Impl::RawStatus> refused;
        uint32_t closeId = 0;
        auto settleOne = [&] {
            const Impl::RawStatus status = s.ReadRawStatus(request);
            if (!inFlight.erase(status.id)) {
                s.Close();
                throw NetError(request + ": the server answered out of turn; the connection was closed");
            }
            if (status.code != SSH_FX_OK && !refused) refused = status;
            s.Arm();
        };
        auto closeFile = [&] {
            closeId = s.SendRaw(request, SSH_FXP_CLOSE, closing);
            inFlight.insert(closeId);
        };
        // A local failure closes the handle before it is reported.
        auto failLocally = [&](int err) {
            while (!inFlight.empty()) settleOne();
            closeFile();
            settleOne();
            throw FileError(localPath, SystemReason(err));
        };
        int64_t done = 0, sent = 0;
        while (sent < total && !refused) {
            const size_t want = static_cast<size_t>(std::min<int64_t>(chunk, total - sent));
            packet.assign(Impl::kRawHead, '\0');
            PutText(packet, handle);
            PutU64(packet, static_cast<uint64_t>(sent));
            const size_t lengthAt = packet.size();
            PutU32(packet, 0);
            packet.resize(lengthAt + 4 + want);
            ssize_t r;
            do r = ::read(local.get(), packet.data() + lengthAt + 4, want);
            while (r < 0 && errno == EINTR);
            if (r < 0) failLocally(errno);
            if (r == 0) break;
            packet.resize(lengthAt + 4 + static_cast<size_t>(r));
            std::string length;
            PutU32(length, static_cast<uint32_t>(r));
            packet.replace(lengthAt, 4, length);
            inFlight.insert(s.SendPacket(request, SSH_FXP_WRITE, packet));
            sent += r;
            if (inFlight.size() >= inFlightMax) {
                settleOne();
                done = sent - static_cast<int64_t>(inFlight.size()) * chunk;
                if (done < 0) done = 0;
                if (progress) progress(done, total);
            }
        }
        closeFile();
        while (!inFlight.empty()) settleOne();
        if (refused) s.Refused(request, *refused);
        done = sent;
        if (progress) progress(done, total);
        s.Trace(TraceDirection::Received, std::to_string(done) + " bytes");
    });
}

}  // namespace kelvra
