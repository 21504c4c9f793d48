#include "ftp/Channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text/Errors.h"

namespace kelvra {

int MsUntil(SteadyClock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (ms.count() <= 0) return 0;
    return ms.count() > 1000LL * 1000 * 1000 ? 1000 * 1000 * 1000 : static_cast<int>(ms.count());
}

std::string TlsErrorText(unsigned long e, bool established, const char* fallback) {
    if (e == 0) return fallback;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    const int reason = ERR_GET_REASON(e);
    // OpenSSL files a received alert as reason 1000 + its description.
    if (ERR_GET_LIB(e) == ERR_LIB_SSL && reason > SSL_AD_REASON_OFFSET &&
        reason < SSL_AD_REASON_OFFSET + 256)
        return std::string("the server sent the TLS alert \"") +
               SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET) + "\"";
    // After the handshake, bytes that are no TLS record are what a server
    // writes once it has ended TLS (its plain reply, or a close) read as data.
    if (established && ERR_GET_LIB(e) == ERR_LIB_SSL &&
        (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING))
        return "the server closed the connection";
    const char* text = ERR_reason_error_string(e);
    return text ? text : fallback;
}

std::string TlsReason(const char* fallback) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    return TlsErrorText(e, false, fallback);
}

namespace {

bool IsIpLiteral(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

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
        tls.ForgetControl(ssl_);
    else if (SSL_SESSION* resume = tls.CopySession()) {
        SSL_set_session(ssl_, resume);
        SSL_SESSION_free(resume);
    }
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(ssl_);
        if (r == 1) break;
        if (!TlsRetry(r, "the server ended the handshake"))
            throw NetError("TLS handshake failed: " + lastError_);
    }
    // The control connection's later TLS 1.3 tickets replace its session
    // as they are read (TlsClient::OnNewSession).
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
        if (err == SSL_ERROR_SYSCALL) {
            lastError_ = SystemReason(errno);
        } else {
            lastError_ = TlsErrorText(ERR_get_error(), true, "TLS failure");
            ERR_clear_error();
        }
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

long Channel::Receive(char* buffer, size_t capacity,
                      std::optional<SteadyClock::time_point> deadline) {
    for (;;) {
        waiter_.ThrowIfWoken();
        long r = ReceiveNow(buffer, capacity);
        if (r != -2) return r;
        // TLS may want to write (renegotiation); it says so through the
        // error, and POLLIN then still wakes us once the peer answered.
        if (!deadline) {
            waiter_.WaitFor(fd_, POLLIN);
            continue;
        }
        pollfd p{fd_, POLLIN, 0};
        if (!waiter_.Wait(&p, 1, MsUntil(*deadline))) throw NetError(waiter_.LimitText());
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
        char rest[4096];
        while (Receive(rest, sizeof rest) > 0) {
        }
    }
    Close();
}

void Channel::EndTls() noexcept {
    if (!ssl_) return;
    // An orderly end of our side too: a TLS connection freed without a
    // shutdown of its own has its sessions marked as not to be resumed.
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

