// A real proftpd for tests: the binary and modules that scripts/setup.sh
// extracts from Debian's packages, started as root with a generated
// configuration on 127.0.0.1 (or ::1) at a free port, serving a temporary
// root to a login of its own AuthUserFile (no account, PAM file or service
// on the machine), optionally with mod_tls (TLS 1.2 and 1.3, session reuse
// required on data connections, as proftpd's default is). The destructor
// stops it with every session process; failures throw std::runtime_error
// with proftpd's complaint.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvra::test {

struct ProftpdOptions {
    std::string host = "127.0.0.1";  // or "::1"
    std::string tlsCert, tlsKey;     // PEM files: mod_tls on, TLS required
    std::string tlsProtocols = "TLSv1.2 TLSv1.3";
    std::vector<std::string> extraConfig;  // more configuration lines
};

class ProftpdServer {
public:
    // Why proftpd can't run here ("" when it can): not root, or not
    // extracted into the build folder. Tests skip with this text.
    static std::string Unavailable();

    // Serves root (an existing folder, handed to nobody's uid, which the
    // sessions run as) as "/" to user() with a fresh password().
    explicit ProftpdServer(const std::string& root, const ProftpdOptions& options = {});
    ~ProftpdServer();
    ProftpdServer(const ProftpdServer&) = delete;
    ProftpdServer& operator=(const ProftpdServer&) = delete;

    int port() const { return port_; }
    const std::string& host() const { return options_.host; }
    const std::string& user() const;
    const std::string& password() const { return password_; }
    // Hands everything below root to nobody's uid again (after the test
    // wrote files there itself).
    void GiveTreeToUser() const;
    // Every command the server received so far, in order ("PASS ****").
    std::vector<std::string> Commands() const;
    // mod_tls's log (what it refused and why), for a test's failure text.
    std::string TlsLog() const;

private:
    std::string Start();

    std::string root_, dir_, password_;
    ProftpdOptions options_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace kelvra::test
