// Certificates for the TLS tests, made with OpenSSL's library: a test CA,
// server certificates it signs (for given names, or already expired), and
// self-signed ones, written as PEM files into a folder of the test's.
#pragma once

#include <string>
#include <vector>

namespace kelvra::test {

struct CertFiles {
    std::string cert;  // PEM certificate
    std::string key;   // PEM private key
    std::string fingerprint;  // "SHA256:" and 64 upper-case hex digits
};

class TestCa {
public:
    // A CA "Kelvra Test CA" with its files in folder.
    explicit TestCa(const std::string& folder);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The CA's certificate, for SSL_CERT_FILE.
    const std::string& CertFile() const { return ca_.cert; }
    // A server certificate named name (files name.pem, name.key) for the
    // subject alternative names given ("IP:127.0.0.1", "DNS:localhost"),
    // valid from daysFrom to daysTo around now (negative: in the past).
    CertFiles Issue(const std::string& name, const std::vector<std::string>& altNames,
                    int daysFrom = -1, int daysTo = 30) const;
    // A self-signed server certificate, valid as Issue's.
    CertFiles SelfSigned(const std::string& name, const std::vector<std::string>& altNames,
                         int daysFrom = -1, int daysTo = 30) const;

private:
    std::string folder_;
    CertFiles ca_;
    void* caKey_ = nullptr;
    void* caCert_ = nullptr;
};

}  // namespace kelvra::test
