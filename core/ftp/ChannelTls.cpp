// The channel's TLS: the error texts, the TLS layer over TCP, the client
// context, session tickets for the data connections, and the certificate
// checks with their fingerprints.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>

#include "ftp/Channel.h"
#include "ftp/Transport.h"
#include "text/Errors.h"

namespace kelvra {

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

// What a data connection's TLS reads from the socket at once: many
// records, where a read of its own for each record's header and body cost a
// system call per 8 KiB.
constexpr int kTlsReadAhead = 256 * 1024;

bool IsIpLiteral(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace


// ---- The TLS layer -------------------------------------------------------

bool TlsTransport::Retry(int result, const char* what) {
    int err = SSL_get_error(ssl_, result);
    if (err == SSL_ERROR_WANT_READ) {
        waiter_.WaitFor(lower_.Fd(), POLLIN);
        return true;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
        waiter_.WaitFor(lower_.Fd(), POLLOUT);
        return true;
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0)
        lastError_ = SystemReason(errno);
    else
        lastError_ = TlsReason(what);
    ERR_clear_error();
    return false;
}

void TlsTransport::Handshake(TlsClient& tls, bool control) {
    ssl_ = SSL_new(tls.Context());
    if (!ssl_ || SSL_set_fd(ssl_, lower_.Fd()) != 1)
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
    if (!control) {
        // A data connection reads ahead: what the socket holds comes in one
        // read, not a record header and a record body apiece.
        SSL_set_read_ahead(ssl_, 1);
        SSL_set_default_read_buffer_len(ssl_, kTlsReadAhead);
    }
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(ssl_);
        if (r == 1) break;
        if (!Retry(r, "the server ended the handshake"))
            throw NetError("TLS handshake failed: " + lastError_);
    }
    // The control connection's later TLS 1.3 tickets replace its session
    // as they are read (TlsClient::OnNewSession).
    if (control)
        tls.CheckControlCertificate(ssl_);
    else
        tls.CheckDataCertificate(ssl_);
}

long TlsTransport::ReadRecords(char* buffer, size_t capacity) {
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

long TlsTransport::ReceiveNow(char* buffer, size_t capacity) {
    if (held_) {
        const long r = *held_;
        held_.reset();
        return r;
    }
    // SSL_read gives one record (16 KiB at most): the records already read
    // from the socket are taken too, up to capacity, so that the caller
    // handles large pieces. An end or a failure after some of them is
    // given by the next call.
    long got = ReadRecords(buffer, capacity);
    while (got > 0 && static_cast<size_t>(got) < capacity && SSL_has_pending(ssl_)) {
        const long r = ReadRecords(buffer + got, capacity - static_cast<size_t>(got));
        if (r > 0) {
            got += r;
            continue;
        }
        if (r != -2) held_ = r;
        break;
    }
    return got;
}

bool TlsTransport::Send(const char* data, size_t n) {
    while (n > 0) {
        waiter_.ThrowIfWoken();
        ERR_clear_error();
        int w = SSL_write(ssl_, data, n > 1 << 30 ? 1 << 30 : static_cast<int>(n));
        if (w > 0) {
            data += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (!Retry(w, "the connection ended")) return false;
    }
    return true;
}

// Bytes a read gives without the socket: a result held back, records
// decoded, or (with read-ahead) read from the socket and not yet decoded.
bool TlsTransport::Buffered() const { return held_.has_value() || (ssl_ && SSL_has_pending(ssl_) == 1); }

void TlsTransport::End() noexcept {
    if (!ssl_) return;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

void TlsTransport::Close() noexcept {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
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
    if (!self || ssl != self->control_) return 0;  // a data connection's: dropped
    if (self->session_) SSL_SESSION_free(self->session_);
    self->session_ = session;
    return 1;  // the reference is kept
}

ssl_session_st* TlsClient::CopySession() const {
    return session_ ? SSL_SESSION_dup(session_) : nullptr;
}

void TlsClient::ForgetControl(ssl_st* control) {
    if (session_) SSL_SESSION_free(session_);
    session_ = nullptr;
    control_ = control;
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
            // The verifier names one reason; a self-signed certificate's
            // expiry is named beside it, and such a certificate can be
            // pinned by its fingerprint.
            std::string why = X509_verify_cert_error_string(result);
            const bool selfSigned = result == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                                    result == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
            if (selfSigned && X509_cmp_current_time(X509_get0_notAfter(cert)) < 0)
                why += ", " + std::string(X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED));
            X509_free(cert);
            std::string text = "The server's certificate is not trusted (" + why +
                               "); its fingerprint is " + shown;
            if (selfSigned)
                text += "; if that is the server's, trust it: kelvra-cli config WC TLSFingerprint " + shown;
            throw NetError(text);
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

}  // namespace kelvra
