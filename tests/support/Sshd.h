// A real OpenSSH sshd for the SFTP tests: started as root with a generated
// configuration and host key on 127.0.0.1 or ::1 at a free port, serving
// only internal-sftp, chrooted, to the existing account "nobody" by a key
// pair generated here (no account is made, no password set), and stopped
// (with its session processes) by the destructor. Its privilege-separation
// account and folder exist only in its own mount namespace. Failures throw
// std::runtime_error with sshd's complaint.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvra::test {

class SshdServer {
public:
    // Why sshd can't run here ("" when it can): not root, not extracted into
    // the build folder, no ssh-keygen, or no mount namespace. Tests skip with it.
    static std::string Unavailable();

    explicit SshdServer(const std::string& host = "127.0.0.1");
    ~SshdServer();
    SshdServer(const SshdServer&) = delete;
    SshdServer& operator=(const SshdServer&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    // The login: an existing account without a password.
    static std::string user() { return "nobody"; }
    // The writable folder on this machine that the login lands in (as
    // /site inside the chroot); hand it back with GiveSiteToUser() after
    // writing there.
    std::string site() const { return dir_ + "/chroot/site"; }
    void GiveSiteToUser() const;
    // The client's private key (no passphrase), which the server takes.
    std::string clientKey() const { return dir_ + "/client_key"; }
    // Lets the public key at pubPath log in too.
    void Authorize(const std::string& pubPath) const;
    // The host key's fingerprint as ssh-keygen -l prints it ("SHA256:...")
    // and its line for a known_hosts file.
    const std::string& hostKeyFingerprint() const { return fingerprint_; }
    std::string KnownHostsLine() const;
    // Ends every session process (the server goes on listening), as a
    // server's idle limit or a reset would drop the connections.
    void DropSessions() const;
    // sshd's log so far (LogLevel DEBUG1: every authentication request).
    std::string Log() const;

private:
    std::string Start();

    std::string host_, dir_, fingerprint_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Makes a key pair at path (and path + ".pub") with ssh-keygen; passphrase
// "" for none. Throws std::runtime_error when ssh-keygen fails.
void MakeKeyPair(const std::string& path, const std::string& passphrase = "");

// An ssh-agent started for a test, holding the keys added, killed by the
// destructor.
class SshAgent {
public:
    SshAgent();
    ~SshAgent();
    SshAgent(const SshAgent&) = delete;
    SshAgent& operator=(const SshAgent&) = delete;
    const std::string& socket() const { return socket_; }
    void Add(const std::string& keyPath) const;

private:
    std::string dir_, socket_;
    pid_t pid_ = -1;
};

}  // namespace kelvra::test
