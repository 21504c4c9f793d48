// A real FTP server for tests: pyftpdlib, started on 127.0.0.1 at a free
// port of ServerPorts() (Vsftpd.h; its passive ports there too) with a
// temporary root, stopped (and waited for) by the destructor; a server that
// does not start throws with Python's last line of complaint.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvra::test {

struct RealFtpOptions {
    std::string host = "127.0.0.1";  // or "::1"
    std::string tlsCert, tlsKey;     // PEM files: explicit FTPS, required
    bool passiveOnly = false;        // PORT and EPRT refused
    // When above 0: the connection of the login with this number (1 the
    // first) is closed by the server at its first RETR or STOR, or at the
    // first RETR, STOR or RNFR after its first dropAfter RETR or STOR.
    int dropLogin = 0;
    int dropAfter = 0;
    // When set, every RNFR is answered with this reply ("502 Command not
    // implemented."): a server that can't rename, or an account without
    // the right.
    std::string rnfrReply;
    // When set ("RNFR", "RNTO"): the first such command is carried out, and
    // its connection gets no reply to it or to anything after it.
    std::string muteAfter;
    // When set ("/home"): the folder below the root that a login starts in
    // (what PWD then answers).
    std::string loginFolder;
};

class RealFtpServer {
public:
    // Serves root (an existing folder) to user with password. Throws
    // std::runtime_error when the server does not come up.
    explicit RealFtpServer(const std::string& root, const std::string& user = "user",
                           const std::string& password = "secret",
                           const RealFtpOptions& options = {});
    ~RealFtpServer();
    RealFtpServer(const RealFtpServer&) = delete;
    RealFtpServer& operator=(const RealFtpServer&) = delete;

    int port() const { return port_; }
    const std::string& host() const { return options_.host; }
    const std::string& root() const { return root_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // Every command line the server received so far, in order ("PASS ****").
    std::vector<std::string> Commands() const;
    // Forgets the commands received so far.
    void ClearCommands() const;

private:
    std::string root_, user_, password_, logPath_;
    RealFtpOptions options_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace kelvra::test
