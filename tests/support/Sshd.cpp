/*
 * Runs a real sshd that offers only SFTP, locked into a folder of its own, and separately an
 * ssh-agent, each as a child process with a temporary folder. The SshdServer constructor lays out
 * the folder, makes a host key and an authorized client key, and then calls Start() with up to ten
 * ports. The child enters private mounts, builds its /run there and becomes sshd, while the parent
 * polls the port for a banner unique to this folder. Authorize(), KnownHostsLine(), Log() and
 * DropSessions() work on the same folder and process. Both destructors wait for their process
 * before they remove its folder.
 */
#include "Sshd.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "Vsftpd.h"

namespace kelvra::test {

namespace {

// The copy that scripts/setup.sh extracts from openssh-server into the build
// folder: the package itself is never installed (it would enable a service).
#ifdef KELVRA_SSHD_BINARY
const std::string kSshd = KELVRA_SSHD_BINARY;
#else
// A path that does not exist, so Unavailable() reports sshd as missing and nothing else needs to
// know about the macro.
const std::string kSshd = "/nonexistent/sshd";
#endif
const std::string kKeygen = "/usr/bin/ssh-keygen";
// sshd's privilege-separation account and folder, in its namespace only.
const std::string kPrivsepUser = "sshd";

// Returns "" for a file that can't be read. DropSessions() counts on that for processes that end
// while it looks at them.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteOrThrow(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
    // chmod gives exactly this mode whatever the umask is, also to a file that existed before.
    chmod(path.c_str(), mode);
}

// Makes one shell word of s, spaces included. s must not contain a single quote, which would end
// the word early.
std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// The first line a server at host:port sends, within 5 seconds.
std::string FirstLine(const std::string& host, int port) {
    // Large enough for either address family; len passes on the size of the one filled in. A colon
    // occurs only in IPv6 addresses, so it decides the family.
    sockaddr_storage ss{};
    socklen_t len;
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string got;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        // The greeting may arrive in pieces, so it is collected until a newline, the end of the
        // connection or a wait of 5 seconds without data. A refused connection skips this and
        // gives "", which Start() treats as not up yet.
        while (got.find('\n') == std::string::npos && poll(&p, 1, 5000) == 1) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    if (fd >= 0) close(fd);
    return got;
}

}  // namespace

// Writes the private key to path and the public one to path + ".pub". -N is passed even for an
// empty passphrase, because ssh-keygen would otherwise ask for one, and stdin is /dev/null so that
// no question can hold up the test.
void MakeKeyPair(const std::string& path, const std::string& passphrase) {
    std::string command = kKeygen + " -q -t ed25519 -C kelvra-test -N " + Quoted(passphrase) + " -f " +
                          Quoted(path) + " </dev/null >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ssh-keygen failed for " + path);
}

std::string SshdServer::Unavailable() {
    if (geteuid() != 0) return "sshd tests run as root only";
    if (access(kSshd.c_str(), X_OK) != 0)
        return "sshd is missing: bash scripts/setup.sh extracts openssh-server into the build folder";
    if (access(kKeygen.c_str(), X_OK) != 0) return "ssh-keygen is missing (openssh-client)";
    if (!getpwnam(user().c_str())) return "there is no account " + user();
    // sshd gets its mounts the way vsftpd does, so that server's check is reused, with a text of
    // its own for the result.
    return VsftpdServer::Unavailable() == "" ? "" : "sshd tests need a mount namespace of their own";
}

SshdServer::SshdServer(const std::string& host) : host_(host) {
    if (std::string why = Unavailable(); !why.empty()) throw std::runtime_error(why);
    char dirTemplate[] = "/tmp/kelvra-sshd-XXXXXX";
    if (!mkdtemp(dirTemplate)) throw std::runtime_error("cannot create sshd's folder");
    dir_ = dirTemplate;
    try {
        // nobody reads the authorized keys through this folder.
        chmod(dir_.c_str(), 0755);
        // The chroot itself stays root's, as sshd demands; only the site folder below it is handed
        // to the login, so uploads have to go there.
        mkdir((dir_ + "/chroot").c_str(), 0755);
        mkdir((dir_ + "/chroot/site").c_str(), 0755);
        GiveSiteToUser();
        mkdir((dir_ + "/etc").c_str(), 0755);
        mkdir((dir_ + "/etc-work").c_str(), 0700);
        mkdir((dir_ + "/etc/pam.d").c_str(), 0755);
        std::string passwd;
        std::ifstream machine("/etc/passwd");
        // The colon is part of the match: "sshd:x:..." is left out, an account "sshd2" is kept.
        // With the line added below, the copy has exactly one sshd entry, whatever the machine
        // has, and the machine's own file is only read.
        for (std::string line; std::getline(machine, line);)
            if (line.rfind(kPrivsepUser + ":", 0) != 0) passwd += line + "\n";
        passwd += kPrivsepUser + ":x:65534:65534::/run/sshd:/usr/sbin/nologin\n";
        WriteOrThrow(dir_ + "/etc/passwd", passwd, 0644);
        MakeKeyPair(dir_ + "/host_key");
        MakeKeyPair(dir_ + "/client_key");
        // The generated client key can log in from the start; Authorize() adds further keys behind
        // it.
        WriteOrThrow(dir_ + "/authorized_keys", ReadAll(dir_ + "/client_key.pub"), 0644);
        // "256 SHA256:... kelvra-test (ED25519)"
        FILE* p = popen((kKeygen + " -l -E sha256 -f " + Quoted(dir_ + "/host_key.pub")).c_str(), "r");
        char line[512] = {};
        if (!p || !fgets(line, sizeof line, p)) throw std::runtime_error("ssh-keygen -l failed");
        pclose(p);
        std::istringstream fields(line);
        std::string bits;
        // Of the line shown above, "256" goes to bits and the "SHA256:..." word to fingerprint_.
        fields >> bits >> fingerprint_;
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the folder is
        // removed here.
        std::system(("rm -rf " + Quoted(dir_)).c_str());
        throw;
    }
    std::string complaint;
    // Keys and folders serve every attempt; the port is asked for anew, because another process
    // may have taken the last one before sshd bound it.
    for (int attempt = 0; attempt < 10; ++attempt) {
        port_ = FreePort(host_);
        complaint = Start();
        if (complaint.empty()) return;
    }
    std::system(("rm -rf " + Quoted(dir_)).c_str());
    throw std::runtime_error("sshd did not start: " + complaint);
}

// Makes one attempt at port_. Returns "" when this very server has greeted, otherwise the reason
// with sshd's log; after a failure pid_ is -1 again.
std::string SshdServer::Start() {
    // A folder ending in "-AbC123" gives "kelvra-test-AbC123". mkdtemp's suffix has no dash, so
    // the last dash is the one before it. sshd adds the text to its version line, the first thing
    // a client receives.
    const std::string banner = "kelvra-test-" + dir_.substr(dir_.rfind('-') + 1);
    // The chroot's every component must be root's and not writable by
    // others, which /tmp is not: the namespace's own /run (a tmpfs) holds
    // it, bound from the folder here.
    const std::string config =
        "Port " + std::to_string(port_) + "\n"
        "ListenAddress " + host_ + "\n"
        "HostKey " + dir_ + "/host_key\n"
        "PidFile none\n"
        "VersionAddendum " + banner + "\n"
        "AuthorizedKeysFile " + dir_ + "/authorized_keys\n"
        "StrictModes no\n"
        "PubkeyAuthentication yes\n"
        "PasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\n"
        "UsePAM no\n"
        "PermitRootLogin no\n"
        "AllowUsers " + user() + "\n"
        "AllowTcpForwarding no\n"
        "X11Forwarding no\n"
        "LogLevel DEBUG1\n"
        "MaxStartups 64\n"
        "Subsystem sftp internal-sftp\n"
        "ChrootDirectory /run/kelvra-sftp\n"
        "ForceCommand internal-sftp -d /site -u 022\n";
    // StrictModes is off because the authorized keys lie below /tmp, whose mode, writable by all,
    // sshd would reject. internal-sftp runs inside sshd, so the chroot needs no programs or
    // libraries. The -d /site path is resolved inside the chroot.
    WriteOrThrow(dir_ + "/sshd_config", config, 0644);
    const std::string logPath = dir_ + "/sshd.log";
    pid_ = ForkTestProcess(true);
    if (pid_ == 0) {
        // O_TRUNC starts the log afresh for each attempt, so a complaint speaks of the last one
        // only.
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        int null = open("/dev/null", O_RDONLY);
        if (log < 0 || null < 0) _exit(126);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        // Descriptor 2 is the log by now, so this text reaches the test through the
        // ReadAll(logPath) in the parent. errno must still be that of the failed call.
        auto fail = [](const std::string& why) {
            std::string text = "kelvra test: " + why + ": " + std::strerror(errno) + "\n";
            if (write(2, text.data(), text.size()) < 0) _exit(126);
            _exit(126);
        };
        // Has to come before the mounts below, which would otherwise cover the machine's own /run.
        if (std::string why = EnterPrivateMounts(dir_); !why.empty()) fail(why);
        if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) fail("mounting a tmpfs on /run");
        // The new tmpfs is empty, so both folders are made after it is mounted: the home named in
        // the passwd line above, and the mount point for the chroot.
        if (mkdir("/run/sshd", 0755) != 0 || mkdir("/run/kelvra-sftp", 0755) != 0) fail("mkdir in /run");
        // A bind mount shows the same files in both places: what a test writes below
        // dir_/chroot/site is what a session sees in /site.
        if (mount((dir_ + "/chroot").c_str(), "/run/kelvra-sftp", nullptr, MS_BIND, nullptr) != 0)
            fail("binding the chroot");
        const std::string confPath = dir_ + "/sshd_config";
        // -D keeps sshd in the foreground, so pid_ stays the listener's, and -e sends its log to
        // stderr, that is, to sshd.log. The absolute path is needed because sshd executes itself
        // again for connections.
        execl(kSshd.c_str(), kSshd.c_str(), "-D", "-e", "-f", confPath.c_str(), static_cast<char*>(nullptr));
        fail("exec " + kSshd);
    }
    // The destructor and the timeout below signal the group, -pid_, so sshd must lead one.
    setpgid(pid_, pid_);
    int status = 0;
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Looking for the banner, not just any answer, keeps another server at this port from
        // being taken for this one.
        if (FirstLine(host_, port_).find(banner) != std::string::npos) return "";
        // WNOHANG returns 0 while sshd runs, so an early death is noticed within one round instead
        // of after the full wait. Once reaped, the number may be given to another process, so pid_
        // is reset before anyone can signal it.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return ReadAll(logPath);
        }
        usleep(50 * 1000);
    }
    // 200 rounds with a pause of 50 ms make the 10 seconds. The silent server has to be gone
    // before the next attempt replaces pid_.
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return "no greeting in 10 seconds: " + ReadAll(logPath);
}

SshdServer::~SshdServer() {
    if (pid_ > 0) {
        // Signals the group; the check above matters, since with pid_ at -1 this would address
        // process 1.
        kill(-pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf " + Quoted(dir_)).c_str());
}

// sshd reads the file at each login, so an added key works without a restart, and keys already
// there stay valid.
void SshdServer::Authorize(const std::string& pubPath) const {
    std::ofstream keys(dir_ + "/authorized_keys", std::ios::app);
    keys << ReadAll(pubPath);
    if (!keys.flush()) throw std::runtime_error("cannot add " + pubPath + " to the authorized keys");
}

void SshdServer::GiveSiteToUser() const { GiveTreeTo(site(), user()); }

std::string SshdServer::KnownHostsLine() const {
    const std::string pub = ReadAll(dir_ + "/host_key.pub");
    std::istringstream fields(pub);
    std::string type, key;
    fields >> type >> key;
    // The form "[host]:port type key" is how known_hosts names a server on a port other than 22.
    // The third field of the .pub file, its comment, is dropped.
    return "[" + host_ + "]:" + std::to_string(port_) + " " + type + " " + key + "\n";
}

// Cuts every open connection while the listener goes on, so a client can connect again at the same
// port.
void SshdServer::DropSessions() const {
    // Every process below the listener: a connection's monitor and the
    // session process that holds the connection too. Found by their
    // parents in /proc/PID/stat ("PID (NAME) STATE PPID ...").
    std::map<pid_t, pid_t> parents;
    DIR* proc = opendir("/proc");
    if (!proc) throw std::runtime_error("cannot read /proc");
    while (dirent* e = readdir(proc)) {
        // Names in /proc that are no process, such as "self", give 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        const std::string stat = ReadAll("/proc/" + std::string(e->d_name) + "/stat");
        // The name in parentheses may itself contain spaces or a ")", so the fields are counted
        // from the last one: "812 (sshd) S 790" leaves "S" and 790.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        parents[pid] = parent;
    }
    closedir(proc);
    std::vector<pid_t> killed;
    // Follows each process up through its parents. With a listener 700, a monitor 710 and its
    // session 720, the walk from 720 goes over 710 to 700 and matches. The listener's own parent
    // is the test, so it is not hit. The limit of 16 steps ends the walk even if the snapshot,
    // taken while processes come and go, contains a loop.
    for (const auto& [pid, parent] : parents) {
        pid_t up = parent;
        for (int depth = 0; depth < 16 && up > 1 && up != pid_; ++depth)
            up = parents.count(up) ? parents[up] : 0;
        if (up == pid_ && kill(pid, SIGKILL) == 0) killed.push_back(pid);
    }
    // Until each is gone or a zombie: its sockets are closed by then, and
    // over loopback the peer has the end of the connection.
    for (pid_t pid : killed)
        for (int attempt = 0; attempt < 400; ++attempt) {
            // An empty text means the process is gone. 400 rounds of 10 ms allow each process
            // about 4 seconds; after that the method goes on without an error.
            const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0 ||
                stat.compare(close + 1, 3, " X ") == 0)
                break;
            usleep(10 * 1000);
        }
}

std::string SshdServer::Log() const { return ReadAll(dir_ + "/sshd.log"); }

// Returns once the agent's socket exists, so Add() can be called at once.
SshAgent::SshAgent() {
    char dirTemplate[] = "/tmp/kelvra-agent-XXXXXX";
    if (!mkdtemp(dirTemplate)) throw std::runtime_error("cannot create the agent's folder");
    dir_ = dirTemplate;
    socket_ = dir_ + "/agent.sock";
    pid_ = ForkTestProcess(false);
    if (pid_ == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // -D keeps the agent in the foreground, so pid_ is the process to stop, and -a fixes the
        // socket's path, so its output need not be parsed.
        execl("/usr/bin/ssh-agent", "ssh-agent", "-D", "-a", socket_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Up to 200 pauses of 50 ms, about 10 seconds.
    for (int attempt = 0; attempt < 200 && access(socket_.c_str(), F_OK) != 0; ++attempt) usleep(50 * 1000);
    if (access(socket_.c_str(), F_OK) != 0) throw std::runtime_error("ssh-agent did not start");
}

SshAgent::~SshAgent() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf " + Quoted(dir_)).c_str());
}

// SSH_AUTH_SOCK is set for this one command, so the test's environment and an agent already
// running for the user stay untouched. A key that ssh-add does not accept shows in its exit status
// and throws.
void SshAgent::Add(const std::string& keyPath) const {
    std::string command = "SSH_AUTH_SOCK=" + Quoted(socket_) + " /usr/bin/ssh-add " + Quoted(keyPath) +
                          " </dev/null >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ssh-add failed for " + keyPath);
}

}  // namespace kelvra::test
