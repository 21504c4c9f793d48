// Channel: one connection of the FTP session (control or data) as a stack of
// transport layers (TCP, and TLS over it once started), with the resolver,
// the time limit and the wake-up (Waiter). One thread drives it; Waiter::Wake
// alone may come from another. A passed limit or a wake-up throws NetError;
// a failed send or receive returns false (LastError).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "text/Files.h"  // UniqueFd
#include "ftp/Transport.h"

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;
struct x509_st;

namespace kelvra {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds from now to deadline for poll: 0 once it has passed.
int MsUntil(SteadyClock::time_point deadline);
// The reason of the oldest OpenSSL error on this thread, the queue cleared;
// fallback when OpenSSL has none.
std::string TlsReason(const char* fallback);
// The text of OpenSSL error e: a received alert named ("the server sent the
// TLS alert \"bad record MAC\""); once established (after the handshake),
// bytes that are no TLS record as "the server closed the connection";
// otherwise OpenSSL's reason, or fallback when e is 0.
std::string TlsErrorText(unsigned long e, bool established, const char* fallback);

// The session's time limit and its wake-up. Every wait of its channels goes
// through Wait, which also watches the wake-up.
class Waiter {
public:
    Waiter();  // throws NetError when the system has no event descriptor left
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    void SetLimitSeconds(int seconds) { limitSeconds_ = seconds; }
    int LimitSeconds() const { return limitSeconds_; }
    // "No answer from the server within N seconds".
    std::string LimitText() const;

    // Any thread: the running wait and every later one throw NetError
    // "Aborted" until Rearm().
    void Wake() noexcept;
    void Rearm() noexcept;
    bool Woken() const { return woken_.load(); }
    void ThrowIfWoken() const;

    // Waits until one of fds is ready or timeoutMs passes (-1: the limit).
    // Returns false when the time passed; throws NetError "Aborted" when
    // woken. fds[i].revents are set.
    bool Wait(pollfd* fds, int n, int timeoutMs = -1);
    // Waits for one descriptor; the limit passing throws NetError LimitText().
    void WaitFor(int fd, short events);

private:
    UniqueFd wakeFd_;
    std::atomic<bool> woken_{false};
    int limitSeconds_ = 120;
};

// An address of either family, as connect, bind and accept take it.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int Family() const { return storage.ss_family; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* Get() { return reinterpret_cast<sockaddr*>(&storage); }
    int Port() const;
    void SetPort(int port);
    // The address without the port: "192.0.2.1" or "2001:db8::1".
    std::string Host() const;
    bool SameHost(const SocketAddress& other) const;
};

// The addresses of host in the resolver's order, every family. Runs the
// resolver on a thread of its own so that the wait can be limited and
// woken. Throws NetError "Host not found: HOST", "Cannot resolve HOST:
// REASON", or the waiter's limit and abort texts.
std::vector<SocketAddress> ResolveHost(const std::string& host, int port, Waiter& waiter,
                                       SteadyClock::time_point deadline);

// What the session's TLS needs, shared by its control and data connections:
// the client context, the server certificate seen on the control
// connection, and the session that data connections resume: the newest the
// control connection received (a TLS 1.3 server's later tickets replace its
// earlier ones, and servers that insist on resumption, proftpd and vsftpd,
// compare it with the control connection's). Each data connection resumes
// a copy of it, since OpenSSL takes a TLS 1.3 session once resumed as not to
// be offered again; the tickets a data connection brings are dropped, never
// taking the control connection's place. Owned by the session; one thread.
class TlsClient {
public:
    // fingerprint: empty (verify against the system's trust store and the
    // host name) or 64 hexadecimal digits (accept exactly that certificate).
    TlsClient(const std::string& host, const std::string& fingerprint);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    ssl_ctx_st* Context() const { return ctx_; }
    const std::string& Host() const { return host_; }
    // Judges the control connection's certificate after its handshake and
    // keeps it; throws NetError naming the reason and the fingerprint.
    void CheckControlCertificate(ssl_st* ssl);
    // A data connection must show the control connection's certificate.
    void CheckDataCertificate(ssl_st* ssl) const;
    // A copy of the control connection's newest session for the next data
    // connection to resume (the caller frees it), or nullptr.
    ssl_session_st* CopySession() const;
    // Drops what the last control connection left (its certificate and
    // session); control is the new control connection.
    void ForgetControl(ssl_st* control = nullptr);

private:
    static int OnNewSession(ssl_st* ssl, ssl_session_st* session);
    std::string host_;
    std::string fingerprint_;
    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* control_ = nullptr;
    ssl_session_st* session_ = nullptr;  // the control connection's newest
    x509_st* controlCert_ = nullptr;
};

// The SHA-256 fingerprint of a certificate as ftp.ini takes it:
// "SHA256:" and 64 upper-case hexadecimal digits.
std::string CertificateFingerprint(x509_st* cert);

// The connection the session works with: the TCP layer at the bottom, the
// TLS layer on it after StartTls; reads and writes go to the top layer, and
// every wait of either goes through the waiter.
class Channel {
public:
    explicit Channel(Waiter& waiter) : waiter_(waiter), tcp_(waiter) {}
    ~Channel() { Close(); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Connects to address before deadline. Returns false with LastError()
    // when the connection is refused or fails; throws NetError when the
    // deadline passes (timedOut is its text) or the waiter is woken.
    bool Connect(const SocketAddress& address, SteadyClock::time_point deadline,
                 const std::string& timedOut);
    // Takes a connected non-blocking socket (one accepted).
    void Adopt(int fd);
    // The TLS handshake as a client over the connection, resuming tls's
    // control session when this is a data connection. Throws NetError
    // "TLS handshake failed: REASON" or the certificate's failure.
    void StartTls(TlsClient& tls, bool control);
    bool Secure() const { return tls_ != nullptr; }

    // Reads what has arrived, waiting (within the limit, or until deadline
    // when one is given) when nothing has. Returns the byte count, 0 at the
    // end of the stream, -1 on failure (LastError()). Throws NetError on
    // the limit and on waking.
    long Receive(char* buffer, size_t capacity,
                 std::optional<SteadyClock::time_point> deadline = std::nullopt);
    // Reads without waiting: the byte count, 0 at the end, -1 on failure,
    // -2 when nothing is there yet.
    long ReceiveNow(char* buffer, size_t capacity);
    // Whether bytes are already decrypted and waiting (poll won't tell).
    bool Buffered() const;
    // Sends all of data. False on failure (LastError()).
    bool Send(const char* data, size_t n);
    // Plain TCP only: up to n bytes of file sent by the kernel, as
    // TcpTransport::SendFile; -3 over TLS.
    long SendFile(int file, size_t n, int& fileError);
    // The end of an upload: TLS close_notify and the write side shut, then
    // what the server still sends read until its end, within the limit;
    // then closed.
    void FinishUpload();
    // After the peer ended a TLS connection in order: our close_notify, so
    // that the sessions it brought stay resumable. Nothing for plain TCP.
    void EndTls() noexcept;
    // Resets the connection (no orderly end) and closes it.
    void Reset() noexcept;
    void Close() noexcept;

    int Fd() const { return tcp_.Fd(); }
    bool IsOpen() const { return tcp_.Fd() >= 0; }
    // The failure of the layer that failed last: the top one, or TCP's
    // before TLS stands.
    const std::string& LastError() const { return Top().LastError(); }
    SocketAddress LocalAddress() const;
    SocketAddress PeerAddress() const;

private:
    Transport& Top() { return tls_ ? static_cast<Transport&>(*tls_) : tcp_; }
    const Transport& Top() const { return tls_ ? static_cast<const Transport&>(*tls_) : tcp_; }

    Waiter& waiter_;
    TcpTransport tcp_;
    std::unique_ptr<TlsTransport> tls_;
};

}  // namespace kelvra
