// A real vsftpd for tests: started as root with a temporary configuration on
// 127.0.0.1 at a free port, serving a temporary root to a login and a fresh
// password that exist only in the server's own mount namespace (the machine
// gets no account and no PAM file), and stopped (with every session process
// it forked) by the destructor. Servers share nothing, so tests may run many
// at once; failures throw std::runtime_error with vsftpd's complaint.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelvra::test {

// Shared by the launchers of real servers (Proftpd.h and RealFtpServer.h too).
// The ports every test server listens on and takes passive data connections
// on: below the kernel's range for connect() and bind() to port 0
// (net.ipv4.ip_local_port_range), or above it when there is no room below.
// A parallel test run leaves thousands of sockets in TIME_WAIT for a minute
// in that range, and a server there may find no port to bind (vsftpd tries
// nine random passive ports and then ends the session: "OOPS:
// priv_sock_get_int" or a connection closed without a word). {0, 0} when
// neither side holds 1,000 ports: the kernel then chooses.
struct PortRange {
    int first = 0, last = 0;
};
PortRange ServerPorts();
// A port of ServerPorts() on host ("127.0.0.1" or "::1") that was free when
// looked at (one the kernel chooses when the range is {0, 0} or full).
int FreePort(const std::string& host);
// True once the server at host:port greets with "220 " + banner: a
// launcher gives its server a banner of its own, so that another test's
// server that took the port between FreePort and the bind is not taken
// for it.
bool Greets(const std::string& host, int port, const std::string& banner);
// True when process pid holds a socket that listens on port (the kernel's
// socket tables and the process's descriptors say so; nothing connects).
bool Listens(pid_t pid, int port);
// Waits for the server process pid, the leader of a process group of its
// own, to listen on port and then to greet with banner at host:port (a
// start-up limit of 10 seconds, not a test of timing): "" once it does;
// otherwise the group is ended, pid set to -1, and the text is what
// complaints() gives, or how it ended. Nothing connects to the port before
// the server holds it: whatever else took it meanwhile (another test's
// client waiting for an active data connection, a server's passive port)
// would take the look at the greeting for its data connection.
std::string AwaitGreeting(pid_t& pid, const std::string& host, int port, const std::string& banner,
                          const std::function<std::string()>& complaints);
// A banner no other server of the tests has: "kelvra test server" and the
// name of the server's own folder.
std::string BannerFor(const std::string& dir);
// In a child about to exec a server: enters a mount namespace of its own
// whose /etc shows dir/etc (passwd, pam.d) over the machine's (dir/etc-work
// is the overlay's work folder). "" when done, else why not.
std::string EnterPrivateMounts(const std::string& dir);
// Hands everything below root (root too) to account's uid and gid.
void GiveTreeTo(const std::string& root, const std::string& account);

class VsftpdServer {
public:
    // Why vsftpd can't run here ("" when it can): not root, not there (neither
    // extracted into the build folder nor installed), or no mount namespace
    // to be had. Tests skip with this text.
    static std::string Unavailable();

    // Serves root (an existing folder, handed with everything in it to the
    // uid of "nobody", which the sessions run as) as "/" to user()
    // ("kelvra-test") with password(), fresh for each server. extraConfig
    // holds "key=value" lines that replace the default line of the same key
    // or are added (TLS, passive ports, listen_address6, ...). Throws std::runtime_error when the server
    // does not come up, with vsftpd's own complaint when it gave one.
    explicit VsftpdServer(const std::string& root,
                          const std::vector<std::string>& extraConfig = {});
    ~VsftpdServer();
    VsftpdServer(const VsftpdServer&) = delete;
    VsftpdServer& operator=(const VsftpdServer&) = delete;

    int port() const { return port_; }
    // The address it listens on: "127.0.0.1", or "::1" when listen_address6 says so.
    const std::string& host() const { return host_; }
    const std::string& root() const { return root_; }
    const std::string& user() const;
    const std::string& password() const;

    // Hands everything below root to nobody's uid again: call it after the
    // test wrote files there itself, so that the server may replace or delete them.
    void GiveTreeToUser() const;

    // Every command the server received so far, in order ("PASS ****").
    std::vector<std::string> Commands() const;
    void ClearCommands() const;

private:
    void WriteConfig(std::map<std::string, std::string> overrides) const;
    std::string Start();

    std::string root_, host_ = "127.0.0.1", dir_, logPath_, password_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace kelvra::test
