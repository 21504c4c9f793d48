#include "Vsftpd.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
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
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace kelvra::test {

namespace {

// The copy that scripts/setup.sh extracts into the build folder (no service,
// no account, no configuration of the package's); else an installed one.
#ifdef KELVRA_VSFTPD_BINARY
const std::string kBuiltVsftpd = KELVRA_VSFTPD_BINARY;
#else
const std::string kBuiltVsftpd;
#endif
const std::string kInstalledVsftpd = "/usr/sbin/vsftpd";

const std::string& Binary() {
    static const std::string binary =
        !kBuiltVsftpd.empty() && access(kBuiltVsftpd.c_str(), X_OK) == 0 ? kBuiltVsftpd
                                                                          : kInstalledVsftpd;
    return binary;
}

// vsftpd refuses an anonymous login into a root it may write to, so the
// tests log in as a local user. That user, its password and its PAM service
// exist only in vsftpd's own mount namespace: the child that becomes vsftpd
// lays a copy of /etc/passwd with the user added and a PAM service of its
// own over the machine's /etc. The machine's accounts and /etc/pam.d never
// change, nothing outlives the server, and servers side by side share nothing.
const std::string kUser = "kelvra-test";
// The sessions run with the uid and gid of this existing unprivileged account.
const std::string kServingAccount = "nobody";
const std::string kPamService = "kelvra-test-vsftpd";
const std::string kPamConfig =
    "# Kelvra's test vsftpd: the password of the namespace's own passwd file.\n"
    "auth required pam_unix.so nodelay\n"
    "account required pam_permit.so\n"
    "session required pam_permit.so\n";

std::string RandomText(size_t length, const char* alphabet, size_t alphabetSize) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string bytes(length, '\0');
    if (!random.read(bytes.data(), std::streamsize(length)))
        throw std::runtime_error("cannot read /dev/urandom for vsftpd's password");
    std::string text;
    for (unsigned char b : bytes) text += alphabet[b % alphabetSize];
    return text;
}

// A fresh password for each server, and the passwd line that holds its hash
// (pam_unix takes the hash from the passwd field when it is not "x").
std::string RandomPassword() {
    static const char digits[] = "0123456789abcdef";
    return RandomText(32, digits, 16);
}

std::string PasswdLine(const std::string& password) {
    static const char saltChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./";
    std::string setting = "$6$" + RandomText(16, saltChars, 64);
    crypt_data data{};
    const char* hash = crypt_r(password.c_str(), setting.c_str(), &data);
    if (!hash || hash[0] != '$') throw std::runtime_error("crypt_r cannot hash vsftpd's password");
    passwd* pw = getpwnam(kServingAccount.c_str());
    if (!pw) throw std::runtime_error("there is no account " + kServingAccount);
    // vsftpd enters the home folder before local_root: "/" always exists.
    return kUser + ":" + hash + ":" + std::to_string(pw->pw_uid) + ":" +
           std::to_string(pw->pw_gid) + "::/:/usr/sbin/nologin\n";
}

void WriteOrThrow(const std::string& path, const std::string& text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0) close(fd);
    if (!written) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

uid_t g_uid;
gid_t g_gid;
int ChownEntry(const char* path, const struct stat*, int, FTW*) {
    return lchown(path, g_uid, g_gid);
}

}  // namespace

// ---- shared with Proftpd.cpp and Sshd.cpp

// In the child about to become a server: a mount namespace of its own whose
// /etc shows the server folder's passwd and PAM service over the machine's.
// An overlay on /etc, not binds on the files themselves: a bind on
// /etc/passwd vanishes as soon as anything on the machine replaces that file
// (useradd and passwd write a new one and rename it over the old). Where no
// overlay can be made (an upper folder on overlayfs), the files are bound.
// "" when done, else why not.
std::string EnterPrivateMounts(const std::string& dir) {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // Private first, so that nothing below ever reaches the machine's mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    std::string options = "lowerdir=/etc,upperdir=" + dir + "/etc,workdir=" + dir + "/etc-work";
    if (mount("overlay", "/etc", "overlay", 0, options.c_str()) == 0) return "";
    for (const char* name : {"passwd", "pam.d"}) {
        std::string from = dir + "/etc/" + name, onto = std::string("/etc/") + name;
        if (mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "binding " + from + " onto " + onto + ": " + std::strerror(errno);
    }
    return "";
}


// The address host:port (an IPv4 or IPv6 literal) in storage; its length.
static socklen_t AddressOf(const std::string& host, int port, sockaddr_storage& ss) {
    ss = {};
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    return sizeof *a;
}

PortRange ServerPorts() {
    static const PortRange range = [] {
        // The kernel's default when the setting can't be read.
        int low = 32768, high = 60999;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
        // Below 10000 lie the ports services commonly listen on.
        constexpr int kFloor = 10000, kCeiling = 65535, kEnough = 1000;
        if (low - 1 - kFloor + 1 >= kEnough) return PortRange{kFloor, low - 1};
        if (kCeiling - (high + 1) + 1 >= kEnough) return PortRange{high + 1, kCeiling};
        return PortRange{};
    }();
    return range;
}

int FreePort(const std::string& host) {
    const PortRange range = ServerPorts();
    // Random picks, so that tests starting servers at once rarely try the
    // same port; a port another socket holds (TIME_WAIT too: no
    // SO_REUSEADDR here) is passed over.
    static std::mt19937 pick{std::random_device{}()};
    static std::mutex pickLock;
    for (int attempt = 0; attempt < 200; ++attempt) {
        int port = 0;
        if (range.first > 0) {
            std::lock_guard<std::mutex> hold(pickLock);
            port = std::uniform_int_distribution<int>(range.first, range.last)(pick);
        }
        sockaddr_storage ss;
        socklen_t len = AddressOf(host, port, ss);
        int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error(std::string("no socket for a port: ") + std::strerror(errno));
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
                           getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
        const int error = errno;
        close(fd);
        if (bound)
            return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        if (port == 0 || error != EADDRINUSE)
            throw std::runtime_error("no free port on " + host + ": " + std::strerror(error));
    }
    throw std::runtime_error("no free port on " + host + " in " + std::to_string(range.first) + "-" +
                             std::to_string(range.last) + " after 200 tries");
}

bool Greets(const std::string& host, int port, const std::string& banner) {
    sockaddr_storage ss;
    socklen_t len = AddressOf(host, port, ss);
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const std::string expected = "220 " + banner + "\r\n";
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        while (got.size() < expected.size() && poll(&p, 1, 5000) == 1) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return got.compare(0, expected.size(), expected) == 0;
}

bool Listens(pid_t pid, int port) {
    // The inodes of the process's sockets ("socket:[INODE]" links in /proc/PID/fd).
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fdDir.c_str())) {
        while (dirent* entry = readdir(dir)) {
            char target[64];
            const std::string link = fdDir + "/" + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 9 && std::string_view(target, 8) == "socket:[")
                inodes.insert(std::string(target + 8, static_cast<size_t>(n) - 9));
        }
        closedir(dir);
    }
    if (inodes.empty()) return false;
    // A line of the table: sl local_address rem_address st queues timer
    // retransmits uid timeout inode; a listening socket's st is 0A.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos || !inodes.count(inode)) continue;
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) return true;
        }
    }
    return false;
}

std::string AwaitGreeting(pid_t& pid, const std::string& host, int port, const std::string& banner,
                          const std::function<std::string()>& complaints) {
    int status = 0;
    bool ended = false;
    for (int attempt = 0; attempt < 200 && !ended; ++attempt) {
        if (Listens(pid, port) && Greets(host, port, banner)) return "";
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) usleep(50 * 1000);
    }
    if (!ended) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    pid = -1;
    std::string why = complaints();
    if (why.empty())
        why = ended ? "it ended with status " + std::to_string(status) : "no greeting in 10 seconds";
    return why;
}

std::string BannerFor(const std::string& dir) { return "kelvra test server " + dir.substr(dir.rfind('/') + 1); }

void GiveTreeTo(const std::string& root, const std::string& account) {
    passwd* pw = getpwnam(account.c_str());
    if (!pw) throw std::runtime_error("no account " + account);
    g_uid = pw->pw_uid;
    g_gid = pw->pw_gid;
    if (nftw(root.c_str(), ChownEntry, 32, FTW_PHYS) != 0)
        throw std::runtime_error("cannot hand " + root + " to " + account);
}

// ---- vsftpd

std::string VsftpdServer::Unavailable() {
    if (geteuid() != 0) return "vsftpd tests run as root only";
    if (access(Binary().c_str(), X_OK) != 0)
        return "vsftpd is missing: bash scripts/setup.sh extracts it into the build folder";
    if (!getpwnam(kServingAccount.c_str())) return "there is no account " + kServingAccount;
    // Containers may refuse mount namespaces: tried once, in a child.
    static const std::string mounts = [] {
        int pipefd[2];
        if (pipe2(pipefd, O_CLOEXEC) != 0) return std::string("pipe failed");
        pid_t child = fork();
        if (child == 0) {
            close(pipefd[0]);
            std::string why;
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                why = std::strerror(errno);
            if (!why.empty() && write(pipefd[1], why.data(), why.size()) < 0) _exit(2);
            _exit(0);
        }
        close(pipefd[1]);
        char buf[200];
        ssize_t n = child > 0 ? read(pipefd[0], buf, sizeof buf) : -1;
        close(pipefd[0]);
        if (child > 0) waitpid(child, nullptr, 0);
        if (child < 0) return std::string("fork failed");
        return n > 0 ? "vsftpd tests need a mount namespace of their own: " + std::string(buf, n)
                     : std::string();
    }();
    return mounts;
}

const std::string& VsftpdServer::user() const { return kUser; }
const std::string& VsftpdServer::password() const { return password_; }

VsftpdServer::VsftpdServer(const std::string& root, const std::vector<std::string>& extraConfig)
    : root_(root) {
    if (std::string why = Unavailable(); !why.empty()) throw std::runtime_error(why);
    char dirTemplate[] = "/tmp/kelvra-vsftpd-XXXXXX";
    if (!mkdtemp(dirTemplate)) throw std::runtime_error("cannot create vsftpd's folder");
    dir_ = dirTemplate;
    chmod(dir_.c_str(), 0755);
    mkdir((dir_ + "/empty").c_str(), 0755);
    logPath_ = dir_ + "/vsftpd.log";
    password_ = RandomPassword();
    try {
        // The machine's passwd with the test user added, and a PAM folder
        // that holds the one service: vsftpd's namespace sees these only.
        // A machine account of the same name is left out of the copy.
        std::ifstream machine("/etc/passwd");
        std::string text;
        for (std::string line; std::getline(machine, line);)
            if (line.rfind(kUser + ":", 0) != 0) text += line + "\n";
        mkdir((dir_ + "/etc").c_str(), 0755);
        mkdir((dir_ + "/etc-work").c_str(), 0700);
        WriteOrThrow(dir_ + "/etc/passwd", text + PasswdLine(password_), 0644);
        mkdir((dir_ + "/etc/pam.d").c_str(), 0755);
        WriteOrThrow(dir_ + "/etc/pam.d/" + kPamService, kPamConfig, 0644);
    } catch (...) {
        std::system(("rm -rf '" + dir_ + "'").c_str());
        throw;
    }

    std::map<std::string, std::string> overrides;
    for (const std::string& line : extraConfig) {
        size_t eq = line.find('=');
        overrides[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
    if (auto it = overrides.find("listen_address6"); it != overrides.end()) host_ = it->second;
    GiveTreeToUser();
    // The free port is only free when it was looked at: another test may take
    // it before vsftpd binds it, and vsftpd then ends. A new port is tried.
    std::string complaint;
    try {
        for (int attempt = 0; attempt < 10; ++attempt) {
            port_ = FreePort(host_);
            WriteConfig(overrides);
            complaint = Start();
            if (complaint.empty()) return;
        }
    } catch (...) {  // no free port, no fork: the folder goes all the same
        std::system(("rm -rf '" + dir_ + "'").c_str());
        throw;
    }
    std::string cleanup = "rm -rf '" + dir_ + "'";
    std::system(cleanup.c_str());
    throw std::runtime_error("vsftpd did not start: " + complaint);
}

void VsftpdServer::WriteConfig(std::map<std::string, std::string> overrides) const {
    bool v6 = host_ != "127.0.0.1";
    std::vector<std::pair<std::string, std::string>> config = {
        {"listen", v6 ? "NO" : "YES"},
        {"listen_ipv6", v6 ? "YES" : "NO"},
        {v6 ? "listen_address6" : "listen_address", host_},
        {"listen_port", std::to_string(port_)},
        {"ftpd_banner", BannerFor(dir_)},
        {"background", "NO"},
        {"anonymous_enable", "NO"},
        {"local_enable", "YES"},
        {"write_enable", "YES"},
        {"local_umask", "022"},
        {"chroot_local_user", "YES"},
        {"allow_writeable_chroot", "YES"},
        {"local_root", root_},
        {"pam_service_name", kPamService},
        {"userlist_enable", "NO"},
        // Containers often refuse the sandbox's seccomp filter and namespaces.
        {"seccomp_sandbox", "NO"},
        {"isolate", "NO"},
        {"isolate_network", "NO"},
        {"connect_from_port_20", "NO"},
        {"xferlog_enable", "YES"},
        {"xferlog_std_format", "NO"},
        {"log_ftp_protocol", "YES"},
        {"vsftpd_log_file", logPath_},
        {"syslog_enable", "NO"},
        {"secure_chroot_dir", dir_ + "/empty"},
        {"nopriv_user", kServingAccount},
        {"use_localtime", "NO"},
        {"max_per_ip", "0"},
        {"max_clients", "0"},
        // Passive ports out of the kernel's crowded range (ServerPorts).
        {"pasv_min_port", std::to_string(ServerPorts().first)},
        {"pasv_max_port", std::to_string(ServerPorts().last)},
    };
    std::ofstream conf(dir_ + "/vsftpd.conf");
    for (auto& [key, value] : config) {
        auto it = overrides.find(key);
        conf << key << "=" << (it != overrides.end() ? it->second : value) << "\n";
        if (it != overrides.end()) overrides.erase(it);
    }
    for (auto& [key, value] : overrides) conf << key << "=" << value << "\n";
}

// Starts vsftpd on port_ and waits for its greeting: "" once it greets, or
// what it said (or how it ended) when it did not come up.
std::string VsftpdServer::Start() {
    std::string errPath = dir_ + "/stderr";
    // A group of its own, so that the destructor ends the session processes
    // too; and never outliving the test that started it.
    pid_ = ForkTestProcess(true);
    if (pid_ == 0) {
        // vsftpd writes its start-up complaints ("500 OOPS: ...") to fd 0.
        int err = open(errPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) {
            dup2(err, 0);
            dup2(err, 1);
            dup2(err, 2);
        }
        if (std::string why = EnterPrivateMounts(dir_); !why.empty()) {
            std::string text = "500 OOPS: " + why + "\n";
            if (write(0, text.data(), text.size()) < 0) _exit(126);
            _exit(126);
        }
        std::string confPath = dir_ + "/vsftpd.conf";
        execl(Binary().c_str(), "vsftpd", confPath.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid_, pid_);
    return AwaitGreeting(pid_, host_, port_, BannerFor(dir_), [&] {
        std::ifstream err(errPath);
        std::stringstream text;
        text << err.rdbuf();
        return text.str();
    });
}

VsftpdServer::~VsftpdServer() {
    if (pid_ > 0) {
        kill(-pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string cleanup = "rm -rf '" + dir_ + "'";
    std::system(cleanup.c_str());
}

void VsftpdServer::GiveTreeToUser() const { GiveTreeTo(root_, kServingAccount); }

std::vector<std::string> VsftpdServer::Commands() const {
    // Lines read: ... FTP command: Client "127.0.0.1", "LIST"
    static const std::string marker = "FTP command: Client \"";
    std::vector<std::string> commands;
    std::ifstream in(logPath_);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        size_t start = line.find("\", \"", at + marker.size());
        if (start == std::string::npos || line.back() != '"') continue;
        std::string command = line.substr(start + 4, line.size() - start - 5);
        if (command.rfind("PASS ", 0) == 0) command = "PASS ****";
        commands.push_back(command);
    }
    return commands;
}

void VsftpdServer::ClearCommands() const { std::ofstream(logPath_, std::ios::trunc); }

}  // namespace kelvra::test
