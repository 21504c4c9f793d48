/*
 * Prepares a temporary folder holding a login, a configuration and logs, and runs proftpd from it
 * for as long as the object lives. The constructor writes the password and group files once, then
 * lets Start() write a configuration and fork, for up to ten ports, until it returns an empty
 * complaint. Commands() and TlsLog() read the logs that the configuration places in that folder,
 * so a log renamed in Start() must be renamed in its reader too. The destructor stops the
 * processes before it removes the folder.
 */
#include "Proftpd.h"
#include "TestSupport.h"

#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Vsftpd.h"

namespace kelvra::test {

namespace {

#ifdef KELVRA_PROFTPD_ROOT
const std::string kRoot = KELVRA_PROFTPD_ROOT;
#else
const std::string kRoot;
#endif
const std::string kUser = "kelvra-test";
const std::string kServingAccount = "nobody";

std::string Binary() { return kRoot + "/usr/sbin/proftpd"; }
std::string ModulePath() { return kRoot + "/usr/lib/proftpd"; }

std::string RandomHex(size_t length) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string bytes(length, '\0');
    if (!random.read(bytes.data(), std::streamsize(length)))
        throw std::runtime_error("cannot read /dev/urandom for proftpd's password");
    static const char hex[] = "0123456789abcdef";
    std::string text;
    // Each random byte gives one digit: 171 % 16 = 11 gives 'b'. 256 is a multiple of 16, so every
    // digit is equally likely, and the 32 digits of a password carry 128 random bits.
    for (unsigned char b : bytes) text += hex[b % 16];
    return text;
}

std::string Hash(const std::string& password) {
    crypt_data data{};
    // "$6$" asks crypt for SHA-512, with 16 random characters as the salt. The result points into
    // data, so it has to be copied into the returned string before data goes out of scope.
    const char* hash = crypt_r(password.c_str(), ("$6$" + RandomHex(16)).c_str(), &data);
    // crypt_r can report a failure as a string such as "*0" instead of null, hence the look at the
    // first character.
    if (!hash || hash[0] != '$') throw std::runtime_error("crypt_r cannot hash proftpd's password");
    return hash;
}

void WriteOrThrow(const std::string& path, const std::string& text, mode_t mode) {
    // mode counts only when the file is created, and the umask narrows it. O_TRUNC matters for
    // proftpd.conf, which each start attempt writes again.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0) close(fd);
    if (!written) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

// A file that can't be opened reads as "", so a log that proftpd has not created yet needs no
// special case.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string ProftpdServer::Unavailable() {
    if (geteuid() != 0) return "proftpd tests run as root only";
    // mod_tls.so is required even for a server without TLS, so the answer does not depend on the
    // options.
    if (access(Binary().c_str(), X_OK) != 0 || access((ModulePath() + "/mod_tls.so").c_str(), R_OK) != 0)
        return "proftpd is missing: bash scripts/setup.sh extracts it into the build folder";
    // The constructor and Start() use getpwnam's result for this account without a null check;
    // they rely on this test.
    if (!getpwnam(kServingAccount.c_str())) return "there is no account " + kServingAccount;
    return "";
}

const std::string& ProftpdServer::user() const { return kUser; }

ProftpdServer::ProftpdServer(const std::string& root, const ProftpdOptions& options)
    : root_(root), options_(options) {
    if (std::string why = Unavailable(); !why.empty()) throw std::runtime_error(why);
    char dirTemplate[] = "/tmp/kelvra-proftpd-XXXXXX";
    if (!mkdtemp(dirTemplate)) throw std::runtime_error("cannot create proftpd's folder");
    dir_ = dirTemplate;
    // mkdtemp makes the folder for its owner alone. Other accounts may now pass through it, while
    // the login files written below stay at 0600.
    chmod(dir_.c_str(), 0755);
    password_ = RandomHex(32);
    passwd* pw = getpwnam(kServingAccount.c_str());
    group* gr = getgrgid(pw->pw_gid);
    // Start() falls back to the same name for its Group directive; keep the two alike.
    const std::string groupName = gr ? gr->gr_name : "nogroup";
    std::string complaint;
    try {
        // The login exists in these files only; proftpd reads them itself.
        WriteOrThrow(dir_ + "/passwd",
                     kUser + ":" + Hash(password_) + ":" + std::to_string(pw->pw_uid) + ":" +
                         std::to_string(pw->pw_gid) + "::" + root_ + ":/usr/sbin/nologin\n",
                     0600);
        WriteOrThrow(dir_ + "/group", groupName + ":x:" + std::to_string(pw->pw_gid) + ":\n", 0600);
        GiveTreeToUser();
        // A start can fail because the port is no longer free by the time proftpd binds it, so
        // each attempt asks for a new one. The login files are valid for every attempt; only the
        // configuration names the port.
        for (int attempt = 0; attempt < 10; ++attempt) {
            port_ = FreePort(options_.host);
            complaint = Start();
            if (complaint.empty()) return;
        }
    } catch (...) {
        // An exception leaving the constructor means the destructor never runs, so the folder has
        // to go here.
        std::system(("rm -rf '" + dir_ + "'").c_str());
        throw;
    }
    std::system(("rm -rf '" + dir_ + "'").c_str());
    throw std::runtime_error("proftpd did not start: " + complaint);
}

// Makes one attempt at port_, which the constructor must have set. Returns "" once the server
// greets, otherwise the text for the failure message.
std::string ProftpdServer::Start() {
    passwd* pw = getpwnam(kServingAccount.c_str());
    group* gr = getgrgid(pw->pw_gid);
    std::ostringstream conf;
    // DefaultRoot ~ locks a session into the login's home, which the passwd line sets to root_, so
    // clients see root_ as "/". AuthOrder names the file module alone and PAM is off, so no
    // account of the machine can log in. SocketBindTight keeps the listener to the host's address
    // instead of all interfaces. ServerIdent carries the text that AwaitGreeting looks for below.
    conf << "ServerType standalone\n"
         << "ServerName \"Kelvra test proftpd\"\n"
         << "ServerIdent on \"" << BannerFor(dir_) << "\"\n"
         << "DefaultServer on\n"
         << "UseIPv6 on\n"
         << "DefaultAddress " << options_.host << "\n"
         << "SocketBindTight on\n"
         << "Port " << port_ << "\n"
         << "User " << kServingAccount << "\n"
         << "Group " << (gr ? gr->gr_name : "nogroup") << "\n"
         << "PidFile " << dir_ << "/proftpd.pid\n"
         << "ScoreboardFile " << dir_ << "/proftpd.scoreboard\n"
         << "DelayTable none\n"
         << "WtmpLog off\n"
         << "SystemLog " << dir_ << "/system.log\n"
         << "TransferLog none\n"
         << "UseReverseDNS off\n"
         << "UseFtpUsers off\n"
         << "RequireValidShell off\n"
         << "AuthPAM off\n"
         << "AuthOrder mod_auth_file.c\n"
         << "AuthUserFile " << dir_ << "/passwd\n"
         << "AuthGroupFile " << dir_ << "/group\n"
         << "DefaultRoot ~\n"
         << "Umask 022\n"
         << "AllowOverwrite on\n"
         << "MaxInstances 64\n";
    // Passive ports out of the kernel's crowded range (ServerPorts).
    if (const PortRange ports = ServerPorts(); ports.first > 0)
        conf << "PassivePorts " << ports.first << " " << ports.last << "\n";
    // "%r" logs the command line as the client sent it, one per line, which is the form Commands()
    // reads.
    conf << "LogFormat commands \"%r\"\n"
         << "ExtendedLog " << dir_ << "/commands.log ALL commands\n";
    // The certificate path alone switches TLS on; tlsKey has to come with it. Without TLS the
    // module is not loaded at all.
    if (!options_.tlsCert.empty()) {
        conf << "ModulePath " << ModulePath() << "\n"
             << "LoadModule mod_tls.c\n"
             << "<IfModule mod_tls.c>\n"
             << "TLSEngine on\n"
             << "TLSLog " << dir_ << "/tls.log\n"
             << "TLSProtocol " << options_.tlsProtocols << "\n"
             << "TLSRSACertificateFile " << options_.tlsCert << "\n"
             << "TLSRSACertificateKeyFile " << options_.tlsKey << "\n"
             << "TLSVerifyClient off\n"
             << "TLSRequired on\n"
             << "</IfModule>\n";
    }
    // These lines come last and outside the IfModule block, so they apply at server level with and
    // without TLS.
    for (const std::string& line : options_.extraConfig) conf << line << "\n";
    WriteOrThrow(dir_ + "/proftpd.conf", conf.str(), 0644);

    const std::string errPath = dir_ + "/stderr", confPath = dir_ + "/proftpd.conf";
    pid_ = ForkTestProcess(true);
    if (pid_ == 0) {
        // Both output streams go to one file, so what proftpd says before it opens its own logs
        // can still reach the complaint.
        int err = open(errPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) {
            dup2(err, 1);
            dup2(err, 2);
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        execl(Binary().c_str(), "proftpd", "--nodaemon", "--config", confPath.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when exec fails. _exit skips the exit handlers and buffers inherited from
        // the test process.
        _exit(127);
    }
    // The destructor signals the whole group through -pid_, so the server has to lead a group of
    // its own.
    setpgid(pid_, pid_);
    // The logs are passed as a function so that they are read when it is called, not now, when
    // proftpd may have written nothing.
    return AwaitGreeting(pid_, options_.host, port_, BannerFor(dir_),
                         [&] { return ReadAll(errPath) + ReadAll(dir_ + "/system.log"); });
}

ProftpdServer::~ProftpdServer() {
    // pid_ is -1 before the first fork, and kill(-pid_) would then address process 1.
    if (pid_ > 0) {
        kill(-pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        // The session processes are in the group too; none may outlive it.
        kill(-pid_, SIGKILL);
    }
    std::system(("rm -rf '" + dir_ + "'").c_str());
}

void ProftpdServer::GiveTreeToUser() const { GiveTreeTo(root_, kServingAccount); }

std::vector<std::string> ProftpdServer::Commands() const {
    std::vector<std::string> commands;
    std::ifstream in(dir_ + "/commands.log");
    for (std::string line; std::getline(in, line);) {
        // Only a line that begins with "PASS " is replaced, so a path containing that word stays
        // as it is.
        if (line.rfind("PASS ", 0) == 0) line = "PASS ****";
        commands.push_back(line);
    }
    return commands;
}

// Empty for a server started without TLS, since only the TLS block names this log.
std::string ProftpdServer::TlsLog() const { return ReadAll(dir_ + "/tls.log"); }

}  // namespace kelvra::test
