/*
 * Builds X.509 certificates on fresh P-256 keys in memory and saves them with their keys as PEM.
 * The TestCa constructor makes the CA pair and keeps it for the object's life, so that Issue can
 * sign with it. Issue and SelfSigned go through the same MakeCert and Write steps, then free their
 * OpenSSL objects, as callers get only paths and a fingerprint.
 */
#include "TestCerts.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "ftp/Channel.h"

namespace kelvra::test {

namespace {

EVP_PKEY* NewKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("cannot make a test key");
    return key;
}

// Parses value in OpenSSL's configuration syntax. The context names issuer and subject, since a
// value such as "hash" is computed from the certificate itself; X509_add_ext stores a copy, so ext
// is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad test certificate extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuerKey (issuer nullptr: self-signed).
X509* MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
               const std::vector<std::string>& altNames, bool ca, int daysFrom, int daysTo) {
    // Counts across the whole process, so certificates under one issuer name get different
    // serials.
    static long serial = 1;
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Offsets are seconds from now: daysFrom -1 gives -86400, a start one day ago. A negative
    // daysTo yields an expired certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), long(daysFrom) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), long(daysTo) * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    if (ca) {
        AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert, signer, NID_basic_constraints, "CA:FALSE");
        AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    }
    // Hashes the public key, so it must come after X509_set_pubkey.
    AddExtension(cert, signer, NID_subject_key_identifier, "hash");
    if (!altNames.empty()) {
        std::string san;
        for (const std::string& a : altNames) san += (san.empty() ? "" : ",") + a;
        AddExtension(cert, signer, NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    if (!X509_sign(cert, issuerKey, EVP_sha256())) throw std::runtime_error("cannot sign");
    return cert;
}

// Existing files of the same name are overwritten, so names within a folder must differ, also from
// the CA's "ca".
CertFiles Write(const std::string& folder, const std::string& name, X509* cert, EVP_PKEY* key) {
    CertFiles files{folder + "/" + name + ".pem", folder + "/" + name + ".key",
                    CertificateFingerprint(cert)};
    FILE* f = std::fopen(files.cert.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(files.key.c_str(), "w");
    // No cipher and no passphrase: the key is stored unencrypted.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    return files;
}

}  // namespace

TestCa::TestCa(const std::string& folder) : folder_(folder) {
    EVP_PKEY* key = NewKey();
    X509* cert = MakeCert(key, "Kelvra Test CA", nullptr, key, {}, true, -1, 365);
    ca_ = Write(folder, "ca", cert, key);
    // Ownership passes to the object; the destructor frees both.
    caKey_ = key;
    caCert_ = cert;
}

TestCa::~TestCa() {
    X509_free(static_cast<X509*>(caCert_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(caKey_));
}

CertFiles TestCa::Issue(const std::string& name, const std::vector<std::string>& altNames,
                        int daysFrom, int daysTo) const {
    EVP_PKEY* key = NewKey();
    X509* cert = MakeCert(key, name, static_cast<X509*>(caCert_), static_cast<EVP_PKEY*>(caKey_),
                          altNames, false, daysFrom, daysTo);
    CertFiles files = Write(folder_, name, cert, key);
    X509_free(cert);
    // The certificate holds its own reference to the key, so each is freed separately.
    EVP_PKEY_free(key);
    return files;
}

CertFiles TestCa::SelfSigned(const std::string& name, const std::vector<std::string>& altNames,
                             int daysFrom, int daysTo) const {
    EVP_PKEY* key = NewKey();
    // No issuer, and its own key signs: trusting the CA's certificate does not make this one
    // verify.
    X509* cert = MakeCert(key, name, nullptr, key, altNames, false, daysFrom, daysTo);
    CertFiles files = Write(folder_, name, cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
}

}  // namespace kelvra::test
