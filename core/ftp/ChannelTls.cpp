// The channel's TLS: the client context, session tickets for the data
// connections, and the certificate checks with their fingerprints.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <cctype>

#include "ftp/Channel.h"
#include "text/Errors.h"

namespace kelvra {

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
