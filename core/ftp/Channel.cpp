#include "ftp/Channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "text/Errors.h"

namespace kelvra {

namespace {

const char kAborted[] = "Aborted";

int MsUntil(SteadyClock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (ms.count() <= 0) return 0;
    return ms.count() > 1000LL * 1000 * 1000 ? 1000 * 1000 * 1000 : static_cast<int>(ms.count());
}

// The reason of the oldest OpenSSL error on this thread, the queue cleared.
std::string TlsReason(const char* fallback) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return fallback;
    const char* reason = ERR_reason_error_string(e);
    return reason ? reason : fallback;
}

// The result of one getaddrinfo call, made on a thread of its own so that a
// slow resolver can be given up on (time limit, Abort) without waiting.
struct Resolution {
    std::mutex mutex;
    bool done = false;
    int rc = 0;
    std::vector<SocketAddress> addresses;
    int ready = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Resolution() {
        if (ready >= 0) ::close(ready);
    }
};

void ResolveOnThread(std::shared_ptr<Resolution> r, std::string host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    std::vector<SocketAddress> addresses;
    if (rc == 0) {
        for (addrinfo* a = list; a; a = a->ai_next) {
            if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
                a->ai_addrlen > sizeof(sockaddr_storage))
                continue;
            SocketAddress s;
            std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
            s.length = a->ai_addrlen;
            addresses.push_back(s);
        }
        freeaddrinfo(list);
    }
    std::lock_guard<std::mutex> lock(r->mutex);
    r->done = true;
    r->rc = rc;
    r->addresses = std::move(addresses);
    uint64_t one = 1;
    if (write(r->ready, &one, sizeof one) < 0) { /* the waiter looks at done too */ }
}

bool IsIpLiteral(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// ---- Waiter --------------------------------------------------------------

Waiter::Waiter() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd_ < 0) throw NetError("Cannot create an event: " + SystemReason(errno));
}

Waiter::~Waiter() { ::close(wakeFd_); }

std::string Waiter::LimitText() const {
    return "No answer from the server within " + std::to_string(limitSeconds_) + " seconds";
}

void Waiter::Wake() noexcept {
    woken_ = true;
    uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) { /* the flag alone still stops it */ }
}

void Waiter::Rearm() noexcept {
    woken_ = false;
    uint64_t drained;
    while (read(wakeFd_, &drained, sizeof drained) > 0) {
    }
}

void Waiter::ThrowIfWoken() const {
    if (woken_.load()) throw NetError(kAborted);
}

bool Waiter::Wait(pollfd* fds, int n, int timeoutMs) {
    pollfd all[8];
    for (int i = 0; i < n; ++i) {
        all[i] = fds[i];
        all[i].revents = 0;
    }
    all[n] = {wakeFd_, POLLIN, 0};
    if (timeoutMs < 0) timeoutMs = limitSeconds_ > 2000000 ? 2000000000 : limitSeconds_ * 1000;
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ThrowIfWoken();
        int r = ::poll(all, static_cast<nfds_t>(n + 1), MsUntil(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw NetError("Connection lost: " + SystemReason(errno));
        }
        ThrowIfWoken();
        if (all[n].revents) throw NetError(kAborted);
        if (r == 0) return false;
        for (int i = 0; i < n; ++i) fds[i].revents = all[i].revents;
        return true;
    }
}

void Waiter::WaitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    if (!Wait(&p, 1)) throw NetError(LimitText());
}

// ---- addresses -----------------------------------------------------------

int SocketAddress::Port() const {
    if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (Family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

void SocketAddress::SetPort(int port) {
    if (Family() == AF_INET)
        reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(static_cast<uint16_t>(port));
    else if (Family() == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(static_cast<uint16_t>(port));
}

std::string SocketAddress::Host() const {
    char text[INET6_ADDRSTRLEN] = "";
    if (Family() == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
    else if (Family() == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text,
                  sizeof text);
    return text;
}

bool SocketAddress::SameHost(const SocketAddress& other) const {
    if (Family() != other.Family()) return false;
    if (Family() == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(&other.storage)->sin_addr.s_addr;
    if (Family() == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(&other.storage)->sin6_addr,
                           sizeof(in6_addr)) == 0;
    return false;
}

std::vector<SocketAddress> ResolveHost(const std::string& host, int port, Waiter& waiter,
                                       SteadyClock::time_point deadline) {
    auto r = std::make_shared<Resolution>();
    if (r->ready < 0) throw NetError("Cannot resolve " + host + ": " + SystemReason(errno));
    std::thread(ResolveOnThread, r, host).detach();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            if (r->done) break;
        }
        pollfd p{r->ready, POLLIN, 0};
        if (!waiter.Wait(&p, 1, MsUntil(deadline)) && MsUntil(deadline) == 0)
            throw NetError("Cannot connect to " + host + ":" + std::to_string(port) +
                           ": no answer within " + std::to_string(waiter.LimitSeconds()) +
                           " seconds");
    }
    if (r->rc == EAI_NONAME || r->rc == EAI_NODATA || r->rc == EAI_ADDRFAMILY || r->rc == EAI_FAIL ||
        (r->rc == 0 && r->addresses.empty()))
        throw NetError("Host not found: " + host);
    if (r->rc != 0) throw NetError("Cannot resolve " + host + ": " + gai_strerror(r->rc));
    for (SocketAddress& a : r->addresses) a.SetPort(port);
    return r->addresses;
}

// ---- TLS -----------------------------------------------------------------

std::string CertificateFingerprint(x509_st* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), md, &n) != 1) return "SHA256:?";
    static const char kHex[] = "0123456789ABCDEF";
    std::string text = "SHA256:";
    for (unsigned int i = 0; i < n; ++i) {
        text += kHex[md[i] >> 4];
        text += kHex[md[i] & 15];
    }
    return text;
}

std::string NormalFingerprint(const std::string& text) {
    std::string_view t = text;
    if (t.size() >= 7 && strncasecmp(t.data(), "SHA256:", 7) == 0) t.remove_prefix(7);
    std::string digits;
    for (char c : t) {
        if (c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return digits.size() == 64 ? digits : "";
}

TlsClient::TlsClient(const std::string& host, const std::string& fingerprint)
    : host_(host), fingerprint_(fingerprint) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) throw NetError("TLS is not available: " + TlsReason("no context"));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // The certificate is judged after the handshake (CheckControlCertificate),
    // so that the failure can name the reason and the fingerprint.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_default_verify_paths(ctx_);
    // Lenient: many servers end a data connection without close_notify. A
    // cut-off transfer is still caught, since only the final reply on the
    // (protected) control connection completes it.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx_, &TlsClient::OnNewSession);
    SSL_CTX_set_app_data(ctx_, this);
}

TlsClient::~TlsClient() {
    ForgetControl();
    SSL_CTX_free(ctx_);
}

int TlsClient::OnNewSession(ssl_st* ssl, ssl_session_st* session) {
    auto* self = static_cast<TlsClient*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!self) return 0;
    constexpr size_t kKept = 8;
    if (self->fresh_.size() == kKept) {
        SSL_SESSION_free(self->fresh_.front());
        self->fresh_.erase(self->fresh_.begin());
    }
    self->fresh_.push_back(session);
    return 1;  // the reference is kept
}

ssl_session_st* TlsClient::TakeSession() {
    if (!fresh_.empty()) {
        if (last_) SSL_SESSION_free(last_);
        last_ = fresh_.front();
        fresh_.erase(fresh_.begin());
    }
    return last_;
}

void TlsClient::ForgetControl() {
    for (SSL_SESSION* s : fresh_) SSL_SESSION_free(s);
    fresh_.clear();
    if (last_) SSL_SESSION_free(last_);
    last_ = nullptr;
    if (controlCert_) X509_free(controlCert_);
    controlCert_ = nullptr;
}

void TlsClient::CheckControlCertificate(ssl_st* ssl) {
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) throw NetError("TLS handshake failed: the server showed no certificate");
    const std::string shown = CertificateFingerprint(cert);
    if (!fingerprint_.empty()) {
        if (shown != "SHA256:" + fingerprint_) {
            X509_free(cert);
            throw NetError("The server's certificate " + shown +
                           " is not the one TLSFingerprint names (SHA256:" + fingerprint_ + ")");
        }
    } else {
        long result = SSL_get_verify_result(ssl);
        if (result != X509_V_OK) {
            X509_free(cert);
            throw NetError(std::string("The server's certificate is not trusted (") +
                           X509_verify_cert_error_string(result) + "); its fingerprint is " +
                           shown);
        }
    }
    if (controlCert_) X509_free(controlCert_);
    controlCert_ = cert;
}

void TlsClient::CheckDataCertificate(ssl_st* ssl) const {
    X509* cert = SSL_get1_peer_certificate(ssl);
    bool same = cert && controlCert_ && X509_cmp(cert, controlCert_) == 0;
    if (cert) X509_free(cert);
    // Strict: the data may only come from the server whose certificate the
    // control connection accepted.
    if (!same) throw NetError("Data connection failed: its certificate is not the server's");
}

// ---- Channel -------------------------------------------------------------

bool Channel::Connect(const SocketAddress& address, SteadyClock::time_point deadline,
                      const std::string& timedOut) {
    Close();
    int s = ::socket(address.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        lastError_ = SystemReason(errno);
        return false;
    }
    fd_ = s;
    int rc = ::connect(s, address.Get(), address.length);
    if (rc != 0 && errno != EINPROGRESS) {
        lastError_ = SystemReason(errno);
        Close();
        return false;
    }
    if (rc != 0) {
        pollfd p{s, POLLOUT, 0};
        if (!waiter_.Wait(&p, 1, MsUntil(deadline))) {
            Close();
            throw NetError(timedOut);
        }
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            lastError_ = SystemReason(err);
            Close();
            return false;
        }
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

void Channel::Adopt(int fd) {
    Close();
    fd_ = fd;
}

bool Channel::TlsRetry(int result, const char* what) {
    int err = SSL_get_error(ssl_, result);
    if (err == SSL_ERROR_WANT_READ) {
        waiter_.WaitFor(fd_, POLLIN);
        return true;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
        waiter_.WaitFor(fd_, POLLOUT);
        return true;
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0)
        lastError_ = SystemReason(errno);
    else
        lastError_ = TlsReason(what);
    ERR_clear_error();
    return false;
}

void Channel::StartTls(TlsClient& tls, bool control) {
    ssl_ = SSL_new(tls.Context());
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1)
        throw NetError("TLS handshake failed: " + TlsReason("no connection object"));
    const std::string& host = tls.Host();
    if (IsIpLiteral(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_, host.c_str());
        SSL_set1_host(ssl_, host.c_str());
    }
    if (control)
        tls.ForgetControl();
    else if (SSL_SESSION* resume = tls.TakeSession())
        SSL_set_session(ssl_, resume);
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(ssl_);
        if (r == 1) break;
        if (!TlsRetry(r, "the server ended the handshake"))
            throw NetError("TLS handshake failed: " + lastError_);
    }
    // Sessions that arrive later (TLS 1.3 tickets) are kept by the
    // context's callback as they are read.
    if (control)
        tls.CheckControlCertificate(ssl_);
    else
        tls.CheckDataCertificate(ssl_);
}

long Channel::ReceiveNow(char* buffer, size_t capacity) {
    if (ssl_) {
        ERR_clear_error();
        int r = SSL_read(ssl_, buffer, capacity > 1 << 30 ? 1 << 30 : static_cast<int>(capacity));
        if (r > 0) return r;
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return -2;
        if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;  // a plain end
        lastError_ = err == SSL_ERROR_SYSCALL ? SystemReason(errno) : TlsReason("TLS failure");
        return -1;
    }
    for (;;) {
        ssize_t r = ::recv(fd_, buffer, capacity, 0);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
        lastError_ = SystemReason(errno);
        return -1;
    }
}

long Channel::Receive(char* buffer, size_t capacity) {
    for (;;) {
        waiter_.ThrowIfWoken();
        long r = ReceiveNow(buffer, capacity);
        if (r != -2) return r;
        // TLS may want to write (renegotiation); it says so through the
        // error, and POLLIN then still wakes us once the peer answered.
        waiter_.WaitFor(fd_, POLLIN);
    }
}

bool Channel::Buffered() const { return ssl_ && SSL_pending(ssl_) > 0; }

bool Channel::Send(const char* data, size_t n) {
    while (n > 0) {
        waiter_.ThrowIfWoken();
        if (ssl_) {
            ERR_clear_error();
            int w = SSL_write(ssl_, data, n > 1 << 30 ? 1 << 30 : static_cast<int>(n));
            if (w > 0) {
                data += w;
                n -= static_cast<size_t>(w);
                continue;
            }
            if (!TlsRetry(w, "the connection ended")) return false;
            continue;
        }
        ssize_t w = ::send(fd_, data, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waiter_.WaitFor(fd_, POLLOUT);
                continue;
            }
            lastError_ = SystemReason(errno);
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void Channel::FinishUpload() {
    if (ssl_) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
        ::shutdown(fd_, SHUT_WR);
        // The shutdown above keeps the sessions resumable too.
        char rest[4096];
        while (Receive(rest, sizeof rest) > 0) {
        }
    }
    Close();
}

void Channel::EndTls() noexcept {
    if (!ssl_) return;
    // A TLS connection freed without a shutdown of its own has its
    // sessions marked as not to be resumed; the next data connection needs
    // them.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

void Channel::Reset() noexcept {
    if (fd_ >= 0) {
        linger hard{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    Close();
}

void Channel::Close() noexcept {
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

SocketAddress Channel::LocalAddress() const {
    SocketAddress a;
    a.length = sizeof a.storage;
    if (getsockname(fd_, a.Get(), &a.length) != 0) a.length = 0;
    return a;
}

SocketAddress Channel::PeerAddress() const {
    SocketAddress a;
    a.length = sizeof a.storage;
    if (getpeername(fd_, a.Get(), &a.length) != 0) a.length = 0;
    return a;
}

}  // namespace kelvra
