#include "sync/WorkingCopy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "text/Errors.h"
#include "text/Files.h"
#include "sync/RyDirsApps.h"
#include "text/Settings.h"
#include "text/TextCase.h"
#include "sync/Executor.h"  // RemoveStaleTemporaryFiles
#include "remote/Remote.h"
#include "remote/SessionPool.h"

namespace kelvra {

// This is the counterpart of the long form of the dialog's text: Linux has no short
// names and no case folding, so the names as written are the names as
// stored. Symbolic links are kept as written, not resolved: the path the
// user chose stays the one in ftp.ini's folder, the shortcut and the
// launcher, and ".." is taken textually, as a shell's "cd" does.
std::string NormaliseRoot(const std::string& root) {
    const std::string absolute = root[0] == '/' ? root : CurrentFolder() + "/" + root;
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos <= absolute.size()) {
        size_t end = absolute.find('/', pos);
        if (end == std::string::npos) end = absolute.size();
        const std::string name = absolute.substr(pos, end - pos);
        if (name == "..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        pos = end + 1;
    }
    std::string out = "/";
    for (const std::string& name : names) out += name + "/";
    return out;
}

std::string MetaDirOf(const std::string& root) {
    std::string dir = root;
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    return dir + kMetaDirName + "/";
}

bool IsWorkingCopy(const std::string& folder) {
    const std::string ini = MetaDirOf(folder) + kFileFtpIni;
    struct stat st {};
    return ::stat(ini.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

std::string FindWorkingCopy(const std::string& folder) {
    for (std::string root = NormaliseRoot(folder.empty() ? "." : folder);;) {
        if (IsWorkingCopy(root)) return root;
        if (root == "/") return "";
        root.pop_back();
        root.erase(root.rfind('/') + 1);
    }
}

std::string WorkingCopy::FtpDir() const { return remoteRoot ? *remoteRoot : SettingFTPDir(settings); }

void UseRemoteRoot(WorkingCopy& wc, Remote& session) { wc.remoteRoot = RemoteRoot(SettingFTPDir(wc.settings), session); }

void UseRemoteRoot(WorkingCopy& wc, SessionPool& pool) {
    wc.remoteRoot = pool.ResolveRoot(SettingFTPDir(wc.settings));
}

std::string ResolvedRemoteFolder(const WorkingCopy& wc) {
    if (!wc.remoteRoot || RemoteRootWritten(SettingFTPDir(wc.settings))) return "";
    return wc.remoteRoot->empty() ? "/" : *wc.remoteRoot;
}

std::string WorkingCopy::ExMask() const { return SettingExMask(settings); }

LocalWalkRule WorkingCopy::LocalRule() const { return LocalWalkRule(ExMask(), SettingDotFiles(settings)); }

RemoteWalkRule WorkingCopy::RemoteRule() const { return RemoteWalkRule(ExMask()); }

WorkingCopy WorkingCopy::Open(const std::string& root) {
    if (root.empty()) throw UsageError("The local root is empty");
    WorkingCopy wc;
    wc.localRoot = root.back() == '/' ? root : root + "/";
    wc.metaDir = MetaDirOf(wc.localRoot);
    wc.settings.LoadFromFile(wc.MetaFile(kFileFtpIni));
    return wc;
}

WorkingCopyLock WorkingCopyLock::TryTake(const WorkingCopy& wc, const std::string& program,
                                         std::string& inUse) {
    inUse.clear();
    const std::string file = wc.MetaFile(kFileLock);
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0)
        throw FileError(file, SystemReason(errno) + "; the working copy can't be locked");
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK)
            throw FileError(file, SystemReason(errno) + "; the working copy can't be locked");
        // Strict: only a whole number is shown as the holder; a holder that
        // has not written its line yet is "another process".
        char text[256];
        const ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
        std::string line(text, n > 0 ? static_cast<size_t>(n) : 0);
        line = line.substr(0, line.find('\n'));
        const size_t blank = line.find(' ');
        const std::string pid = line.substr(0, blank);
        std::string holder = "another process";
        if (!pid.empty() && pid.size() <= 10 && pid.find_first_not_of("0123456789") == std::string::npos) {
            holder = "process " + pid;
            if (blank != std::string::npos && blank + 1 < line.size())
                holder += " (" + PrintableText(line.substr(blank + 1)) + ")";
        }
        std::string root = wc.localRoot;
        if (root.size() > 1 && root.back() == '/') root.pop_back();
        inUse = "The working copy " + root + " is in use by " + holder + "; wait for it to end.";
        return {};
    }
    // The holder's line, for a run that finds the lock taken. Lenient: a
    // line that can't be written only leaves that run without the number.
    const std::string line = std::to_string(::getpid()) + " " + program + "\n";
    if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), line.data(), line.size(), 0);
    WorkingCopyLock lock;
    lock.fd_ = std::move(fd);
    RemoveStaleTemporaryFiles(SystemLocalFs(), wc.metaDir);
    return lock;
}

WorkingCopyLock WorkingCopyLock::Take(const WorkingCopy& wc, const std::string& program) {
    std::string inUse;
    WorkingCopyLock lock = TryTake(wc, program, inUse);
    if (!lock.Held()) throw KelvraError(inUse);
    return lock;
}

StringList CheckoutSettings(const CheckoutNewFields& fields) {
    StringList ini;
    ini.SetValue(kKeyFTPHost, fields.ftpHost);
    ini.SetValue(kKeyFTPPort, fields.ftpPort);
    ini.SetValue(kKeyFTPDir, fields.ftpDir);
    ini.SetValue(kKeyExMask, fields.exclusionMask);
    if (fields.passive) ini.SetValue(kKeyPassive, "1");
    if (fields.tls) ini.SetValue(kKeyTLS, "1");
    if (!fields.tlsFingerprint.empty()) ini.SetValue(kKeyTLSFingerprint, fields.tlsFingerprint);
    if (!fields.timeout.empty()) ini.SetValue(kKeyTimeout, fields.timeout);
    if (!fields.connections.empty()) ini.SetValue(kKeyConnections, fields.connections);
    if (fields.dotFiles) ini.SetValue(kKeyDotFiles, "1");
    if (fields.sftp) ini.SetValue(kKeyProtocol, kProtocolSFTP);
    if (!fields.hostKeyFingerprint.empty()) ini.SetValue(kKeyHostKeyFingerprint, fields.hostKeyFingerprint);
    if (!fields.keyFile.empty()) ini.SetValue(kKeyKeyFile, fields.keyFile);
    return ini;
}

std::string CreateCheckout(const CheckoutNewFields& fields, const std::string& program) {
    if (fields.localRoot.empty()) throw UsageError("The local root is empty");
    const std::string root = NormaliseRoot(fields.localRoot);
    // A root that doesn't exist yet is created first, so that the working
    // copy lands where the user asked (the long form alone would cut the
    // missing names off).
    ForceDirs(root);

    const StringList ini = CheckoutSettings(fields);
    const std::string metaDir = MetaDirOf(root);
    ForceDirs(metaDir);
    ini.SaveToFile(metaDir + kFileFtpIni);

    if (fields.createShortcut) {
        // The root as the program takes it back as its argument: without its
        // closing "/", but for the file-system root itself.
        const std::string argument = root.size() > 1 ? root.substr(0, root.size() - 1) : root;
        std::string quoted = "\"";
        for (char c : argument) {
            if (c == '"') quoted += '"';
            quoted += c;
        }
        quoted += '"';
        // The installed program where there is one: a launcher made from a
        // build must not point into the build tree.
        const std::string target = LauncherProgram(program);
        CreateShortcut(metaDir + "/" + kFileShortcut, target, quoted, "");
        CreateDesktopLauncher(metaDir + "/" + kFileLauncher, target, argument,
                              "Kelvra - " + argument);
    }
    return root;
}

StampRule RemoteStampRule(const WorkingCopy& wc, bool listingExact) {
    const bool baselineExact = SettingMLSDStamps(wc.settings);
    StampRule rule;
    rule.today = LocalNow();
    if (baselineExact != listingExact)
        rule.how = listingExact ? StampsCompared::AtBaselinePrecision : StampsCompared::AtFreshPrecision;
    return rule;
}

}  // namespace kelvra
