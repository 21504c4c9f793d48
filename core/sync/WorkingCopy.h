// A working copy: its local root, metadata folder and settings, opened from
// ftp.ini or created new, and its lock (one writer at a time). A value owned
// by its user (the Actions window, a kelvra-cli command); not shared between
// threads. Failures throw FileError, UsageError or, for a working copy in
// use, KelvraError, with the text the user sees.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "local/LocalFs.h"
#include "remote/Reconnect.h"
#include "text/Files.h"  // UniqueFd
#include "text/StringList.h"
#include "tree/Snapshot.h"  // kMetaDirName
#include "tree/uListTools.h"

namespace kelvra {

inline constexpr const char* kFileFtpIni = "ftp.ini";
inline constexpr const char* kFileLastRemote = "last.remote";
inline constexpr const char* kFileLastLocal = "last.local";
inline constexpr const char* kFileCurrentCheckout = "currentcheckout.remote";
inline constexpr const char* kFileCurrentCheckin = "currentcheckin.local";
// What an apply did on the other side and that side's baseline doesn't
// hold yet (Sync.h, CompleteOwedRefresh).
inline constexpr const char* kFileOwedLocal = "owed.local";
inline constexpr const char* kFileOwedRemote = "owed.remote";
// The lock of one writer at a time (WorkingCopyLock): its holder's process
// number and program.
inline constexpr const char* kFileLock = "lock";
inline constexpr const char* kFileShortcut = "Kelvra.lnk";
inline constexpr const char* kFileLauncher = "Kelvra.desktop";

struct WorkingCopy {
    std::string localRoot;  // absolute, always ends with "/"
    std::string metaDir;    // localRoot + ".kelvra/"
    StringList settings;    // ftp.ini as loaded
    // The tree under localRoot as the engine reads and writes it (the walk,
    // the probe, the apply's local actions, the owed refresh); nullptr: the
    // system's. The metadata folder is always on the system's.
    LocalFs* fs = nullptr;
    LocalFs& Fs() const { return fs ? *fs : SystemLocalFs(); }
    // The pause before the n-th login again after a lost connection
    // (Reconnects::pause); empty: the growing one. A test gives its own.
    std::function<std::chrono::milliseconds(int n)> reconnectPause;
    // How the remote walk, the refresh and the apply meet a lost
    // connection: Retries of ftp.ini, with reconnectPause.
    Reconnects Reconnect() const { return ReconnectsOf(settings, reconnectPause); }

    // The remote root this run's session resolved (UseRemoteRoot); unset
    // until then.
    std::optional<std::string> remoteRoot;

    std::string MetaFile(const char* name) const { return metaDir + name; }
    // The remote root every remote path is named from: remoteRoot once
    // resolved, else FTPDir as written.
    std::string FtpDir() const;
    std::string ExMask() const;
    // What each side's walk records under these settings (ExMask, and
    // DotFiles for the local walk): the rule Prepare reads that side's
    // baseline by, and the put-back and the remote refresh write it by.
    LocalWalkRule LocalRule() const;
    RemoteWalkRule RemoteRule() const;

    // Takes root as given (with "/" appended when missing) and loads
    // root/.kelvra/ftp.ini. Throws FileError naming ftp.ini when it can't be
    // read.
    static WorkingCopy Open(const std::string& root);
};

class Remote;
class SessionPool;

// Resolves wc's remote root on the session (RemoteRoot: FTPDir written
// absolute as it stands, else from the login folder) into wc.remoteRoot, or
// on the pool (SessionPool::ResolveRoot: its extra sessions must agree).
// Every entry of the engine that works on the server calls it first; a
// front end that shows the root (status, the Actions window's caption) may
// call it once logged in. Throws as the session's LoginFolder.
void UseRemoteRoot(WorkingCopy& wc, Remote& session);
void UseRemoteRoot(WorkingCopy& wc, SessionPool& pool);
// The resolved remote root as the user reads it ("/" for the server's),
// where it came from the login folder; "" when FTPDir is written absolute
// (the root is then FTPDir as written) or nothing was resolved yet.
std::string ResolvedRemoteFolder(const WorkingCopy& wc);

// How last.remote's stamps are set against those of a remote listing
// (exact: MLSD's) under wc's settings: exactly while both come from one
// kind of listing (the mark MLSDStamps, written by Prepare, says which kind
// last.remote's are), at the coarser one's precision across a switch.
StampRule RemoteStampRule(const WorkingCopy& wc, bool listingExact);

// One writer per working copy: an exclusive flock on the metadata folder's
// lock file, which names its holder ("PID PROGRAM"). Held while the value
// lives (movable, not copyable); the kernel releases it when the process
// ends, however it ends, so a lock a killed run held is free at once. Each
// open of the file is a holder of its own, also within one process.
class WorkingCopyLock {
public:
    WorkingCopyLock() = default;  // holds nothing

    // Takes wc's lock for program (the name another run's message shows).
    // Once it is held, the metadata temporaries (TemporaryName) a killed
    // run left are removed: no live one can be there. Throws KelvraError
    // when another process holds it ("The working copy R is in use by
    // process N (P); wait for it to end."), FileError when the lock file
    // can't be opened or locked.
    static WorkingCopyLock Take(const WorkingCopy& wc, const std::string& program);
    // The same, but a lock held elsewhere gives an empty value and that
    // message in inUse.
    static WorkingCopyLock TryTake(const WorkingCopy& wc, const std::string& program,
                                   std::string& inUse);
    bool Held() const { return fd_.get() >= 0; }
    void Release() { fd_.Reset(); }  // the close gives the flock up

private:
    UniqueFd fd_;
};

// What "Create Checkout" takes: the texts of the dialog's fields as typed.
struct CheckoutNewFields {
    std::string localRoot;
    std::string ftpHost;
    std::string ftpPort = "21";
    std::string ftpDir;
    std::string exclusionMask;
    bool createShortcut = true;
    // Written only when set, after the four keys above: Passive=1, TLS=1,
    // TLSFingerprint, Timeout and Connections when not empty, DotFiles=1,
    // Protocol=SFTP, HostKeyFingerprint and KeyFile when not empty.
    bool passive = false;
    bool tls = false;
    std::string tlsFingerprint;
    std::string timeout;
    std::string connections;
    bool dotFiles = false;
    bool sftp = false;
    std::string hostKeyFingerprint;
    std::string keyFile;
};

// The ftp.ini that CreateCheckout writes for fields: FTPHost, FTPPort,
// FTPDir and ExMask set in this order by the set-value rule, then Passive,
// TLS, TLSFingerprint, Timeout, Connections, DotFiles, Protocol,
// HostKeyFingerprint and KeyFile, each only when set. Never fails.
StringList CheckoutSettings(const CheckoutNewFields& fields);

// The local root made absolute (a relative one counts from the current
// folder) with ".", ".." and runs of "/" collapsed, ending with "/"; the
// folder CreateCheckout writes into. root must not be empty.
std::string NormaliseRoot(const std::string& root);

// The metadata folder of the local root root: root, "/" appended when
// missing, and ".kelvra/". The one place its path is built; never fails.
std::string MetaDirOf(const std::string& root);

// Whether folder is a working copy's local root: it holds .kelvra/ftp.ini
// (an ftp.ini that is there but can't be read counts, so that opening it
// names why). The one test of it; never fails.
bool IsWorkingCopy(const std::string& folder);

// The local root of the working copy folder lies in, as git finds its
// repository: folder itself when it is one, else the nearest folder above
// it that is, up to the file-system root. folder is normalised first
// (NormaliseRoot: relative to the current folder, ".." taken textually);
// the result ends with "/". "" when no folder on the way is one.
std::string FindWorkingCopy(const std::string& folder);

// Writes a working copy: the local root made absolute and normalised (and
// created when missing; an empty one is refused with UsageError), the
// metadata folder, ftp.ini by the set-value rule, and, when asked, the
// shortcut Kelvra.lnk and the launcher Kelvra.desktop that start program
// (the one of its name on PATH where there is one: LauncherProgram).
// Returns the normalised local root (ending with "/"). Baselines stay.
std::string CreateCheckout(const CheckoutNewFields& fields, const std::string& program);

}  // namespace kelvra
