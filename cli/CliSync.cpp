// kelvra-cli's working-copy commands: init, status, checkout, checkin and
// remote-snapshot. Each opens the working copy, logs in only when a step
// needs the server, prints the system's own texts on stdout and leaves
// errors to RunCli (one line on stderr, exit 1; UsageError exit 2).
#include <malloc.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "text/Errors.h"
#include "text/Settings.h"
#include "text/StringList.h"
#include "text/TextCase.h"
#include "cli/Cli.h"
#include "cli/CliSession.h"
#include "remote/Remote.h"
#include "remote/SessionPool.h"
#include "sync/Sync.h"
#include "sync/WorkingCopy.h"
#include "tree/uListTools.h"

namespace kelvra {

namespace {

// ---- output --------------------------------------------------------------

// "conflict: PATH (changed on both sides)", or for a kind change its hint
// in the parentheses.
void PrintConflict(CliStreams& io, const std::string& path, const std::map<std::string, std::string>& hints) {
    const auto hint = hints.find(path);
    io.err << "conflict: " << PrintableText(path) << " ("
           << (hint == hints.end() ? std::string("changed on both sides") : PrintableText(hint->second)) << ")\n";
}

// The change list on stdout (names escaped: a name must not rewrite the
// terminal), then the walk's issues and the conflicts on stderr.
void PrintChanges(CliStreams& io, const PrepareResult& result, const char* nothing,
                  bool showChanges = true) {
    if (showChanges && result.Empty()) io.out << nothing << "\n";
    if (showChanges)
        for (const std::string& line : result.changes.lines()) io.out << PrintableText(line) << "\n";
    io.out.flush();
    PrintWalkIssues(io, result.issues);
    for (const std::string& path : result.conflicts) PrintConflict(io, path, result.conflictHints);
    io.err.flush();
}

// ---- checkout / checkin --------------------------------------------------

// The --skip paths as relative paths: a leading "/" added when missing, a
// closing "/" of a folder removed.
std::set<std::string> SkipPaths(const CliArgs& args) {
    std::set<std::string> paths;
    for (std::string p : args.All("skip")) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
        paths.insert(p);
    }
    return paths;
}

// Every entry checked but the skipped ones, the change lines taken out of
// result (its list is left empty). A --skip that names no entry is refused
// before anything is applied: a typo must not let through the very entry
// that was meant to stay.
CheckList CheckedItems(PrepareResult& result, const CliArgs& args) {
    std::set<std::string> skip = SkipPaths(args);
    CheckList items(result.changes);
    Release(result.changes.lines());
    // The change lines were a string each: their pages go back to the
    // system before the apply reads its lists.
    malloc_trim(0);
    std::set<std::string> used;
    for (size_t i = 0; i < items.Count(); ++i) {
        std::string path(StringList::NameOf(items.Line(i)));
        if (skip.count(path)) {
            items.SetChecked(i, false);
            used.insert(path);
        }
    }
    for (const std::string& p : skip)
        if (!used.count(p)) throw UsageError("--skip " + p + " names no entry of the change list");
    return items;
}

// Refuses an apply that would delete more than half of a baseline of at
// least 10 entries: a broken listing or an unreadable folder looks like a
// mass deletion, and a script must not wipe a site on it.
void GuardMassDelete(const WorkingCopy& wc, bool checkout, const CheckList& items,
                     const CliArgs& args, const char* sideName) {
    if (args.Has("allow-mass-delete")) return;
    const MassDeleteCheck check = CheckMassDelete(wc, checkout, items);
    if (check.Exceeds())
        throw KelvraError("refusing to delete " + std::to_string(check.checkedDeletes) + " of the " +
                          std::to_string(check.baselineEntries) + " entries of the " + sideName +
                          " baseline; nothing was applied (check the tree, or pass "
                          "--allow-mass-delete)");
}

ApplyOptions Options(const CliArgs& args) {
    ApplyOptions options;
    options.overwrite = args.Has("overwrite");
    // A signal's abort leaves no temporary upload on the server.
    options.cleanUpAfterAbort = true;
    return options;
}

// What the apply left pending: conflicts that Prepare did not show already
// (the other side changed in between) on stderr, and with --quiet (which
// leaves out the log) the failed entries as warnings. Exit 0 only when every
// checked entry was done: 1 when one failed or a conflict stays pending.
int Finish(CliStreams& io, const CliArgs& args, const PrepareResult& prepared,
           const ApplyResult& applied) {
    if (args.Has("quiet")) {
        WalkIssues failed;
        for (const FailedEntry& f : applied.failed) failed.push_back({f.path, "failed: " + f.reason});
        PrintWalkIssues(io, failed);
    }
    const std::set<std::string> shown(prepared.conflicts.begin(), prepared.conflicts.end());
    for (const std::string& path : applied.conflicts)
        if (!shown.count(path)) PrintConflict(io, path, applied.conflictHints);
    io.err.flush();
    return applied.Clean() ? 0 : 1;
}

// Runs an apply under AbortOnSignal: once a stop has come, whether the
// apply ended by its "Aborted" (or another error, which is shown first) or
// had done everything before, the command ends by ReportStop; an error
// without a stop goes on to RunCli.
template <class Fn>
int Stoppable(CliStreams& io, const char* command, Fn apply) {
    int rc;
    try {
        rc = apply();
    } catch (const std::exception& e) {
        if (StopSignal() == 0) throw;
        // The stop's own end is "Aborted"; anything else is said first.
        if (const std::string text = ShownMessage(e); text != "Aborted") PrintError(io, text);
        return ReportStop(io, command, true);
    }
    io.out.flush();
    return StopSignal() != 0 ? ReportStop(io, command, true) : rc;
}

// init over an existing working copy would silently drop its settings:
// refused unless --force, naming every line of ftp.ini that would go; and
// so is a working copy inside another one.
void RefuseExistingWorkingCopy(const CheckoutNewFields& fields) {
    if (fields.localRoot.empty()) return;  // CreateCheckout refuses it
    const std::string root = NormaliseRoot(fields.localRoot);
    if (!IsWorkingCopy(root)) {
        // One inside another would be walked by both: the outer one's
        // check-in would send the inner one's files, and each would
        // offer what the other writes.
        if (root == "/") return;
        const std::string outer = FindWorkingCopy(root + "..");
        if (!outer.empty())
            throw KelvraError(fields.localRoot + " lies inside the working copy " + outer +
                              ", which would take its files in too; pass --force to create it anyway");
        return;
    }
    const std::string iniFile = MetaDirOf(root) + kFileFtpIni;
    StringList old;
    old.LoadFromFile(iniFile);
    const StringList fresh = CheckoutSettings(fields);
    std::string replaced;
    for (const std::string& line : old.lines()) {
        if (line.empty()) continue;
        bool kept = false;
        for (const std::string& n : fresh.lines()) kept = kept || n == line;
        if (!kept) replaced += std::string(replaced.empty() ? "" : ", ") + "\"" + line + "\"";
    }
    if (replaced.empty())
        throw KelvraError(fields.localRoot +
                          " is a working copy already, with these settings; pass --force to "
                          "create it again");
    throw KelvraError(fields.localRoot + " is a working copy already; init would replace " +
                      replaced + " (pass --force to do so)");
}

// What checkout and checkin do after Prepare: the change list (not with
// --quiet), what the walk left out and the conflicts are printed; the items
// to apply come back (none for an empty change list, whose apply removes the
// pending snapshot), unless this is a dry run (then nothing); the change
// lines are taken out of result.
std::optional<CheckList> ItemsToApply(const CliArgs& args, CliStreams& io, const WorkingCopy& wc,
                                      PrepareResult& result, bool checkout) {
    PrintChanges(io, result, checkout ? kNothingChanged : kNothingModified, !args.Has("quiet"));
    CheckList items = CheckedItems(result, args);
    if (args.Has("dry-run")) return std::nullopt;
    GuardMassDelete(wc, checkout, items, args, checkout ? "remote" : "local");
    return items;
}

// The value of an init option that writes key, checked by the settings
// table as config checks it: a line break, or a text the key can't take, is
// a usage error naming the option as typed. The empty text passes where it
// leaves the key's line out (--port "").
std::string SettingOption(const CliArgs& args, const std::string& option, const char* keyName) {
    const std::string value = args.Get(option);
    const SettingKey& key = *FindSettingKey(keyName);
    if (value.find_first_of("\r\n") != std::string::npos)
        throw UsageError("--" + option + ": a value of ftp.ini can't hold a line break");
    if (!key.effective(value) && (!value.empty() || !key.effective(key.defaultValue)))
        throw UsageError("--" + option + " " + value + " is not " + SettingTakes(key));
    return value;
}

}  // namespace

// ---- commands ------------------------------------------------------------

int CmdRemoteSnapshot(const CliArgs& args, CliStreams& io) {
    WorkingCopy wc = OpenWorkingCopy(args.positional.empty() ? "" : args.positional[0]);
    Login login(args, io, wc);
    StringList list;
    WalkIssues issues;
    UseRemoteRoot(wc, login.Pool());
    WalkOptions options;
    options.reconnects = wc.Reconnect();
    GetRemoteFileList(login.Pool(), wc.FtpDir(), wc.ExMask(), list, &issues, {}, options);
    for (const std::string& line : list.lines()) io.out << line << "\n";
    io.out.flush();
    PrintWalkIssues(io, issues);
    return 0;
}

int CmdInit(const CliArgs& args, CliStreams& io) {
    CheckoutNewFields fields;
    fields.localRoot = args.positional[0];
    if (!args.Has("host") || args.Get("host").empty())
        throw UsageError("init needs --host HOST");
    fields.ftpHost = SettingOption(args, "host", kKeyFTPHost);
    // The dialog's port field starts as "21"; --port "" clears it, and
    // ftp.ini then has no FTPPort line.
    if (args.Has("port")) fields.ftpPort = SettingOption(args, "port", kKeyFTPPort);
    fields.sftp = args.Has("sftp");
    if (fields.sftp) {
        if (!args.Has("port")) fields.ftpPort = std::to_string(kDefaultSFTPPort);
        for (const char* ftpOnly : {"passive", "tls", "tls-fingerprint"})
            if (args.Has(ftpOnly))
                throw UsageError(std::string("--") + ftpOnly +
                                 " is for FTP; SFTP has no data connections and no certificates "
                                 "(leave out --sftp or --" + ftpOnly + ")");
    } else {
        for (const char* sftpOnly : {"key-file", "host-key-fingerprint"})
            if (args.Has(sftpOnly))
                throw UsageError(std::string("--") + sftpOnly + " is for SFTP: add --sftp");
    }
    if (args.Has("host-key-fingerprint"))
        fields.hostKeyFingerprint = SettingOption(args, "host-key-fingerprint", kKeyHostKeyFingerprint);
    if (args.Has("key-file")) fields.keyFile = SettingOption(args, "key-file", kKeyKeyFile);
    fields.ftpDir = SettingOption(args, "dir", kKeyFTPDir);
    fields.exclusionMask = SettingOption(args, "mask", kKeyExMask);
    fields.passive = args.Has("passive");
    fields.tls = args.Has("tls");
    fields.dotFiles = args.Has("dot-files");
    if (args.Has("tls-fingerprint"))
        fields.tlsFingerprint = SettingOption(args, "tls-fingerprint", kKeyTLSFingerprint);
    if (args.Has("timeout")) fields.timeout = SettingOption(args, "timeout", kKeyTimeout);
    if (args.Has("connections"))
        fields.connections = SettingOption(args, "connections", kKeyConnections);
    fields.createShortcut = !args.Has("no-shortcut");
    WarnOfMasks(io, fields.exclusionMask);
    // Over an existing working copy, not while another run uses it.
    WorkingCopyLock lock;
    if (!fields.localRoot.empty()) {
        WorkingCopy existing;
        existing.localRoot = NormaliseRoot(fields.localRoot);
        existing.metaDir = MetaDirOf(existing.localRoot);
        if (IsWorkingCopy(existing.localRoot)) lock = LockWorkingCopy(existing);
    }
    if (!args.Has("force")) RefuseExistingWorkingCopy(fields);

    std::string program = "kelvra";
    if (auto slash = gCliProgramPath.rfind('/'); slash != std::string::npos)
        program = gCliProgramPath.substr(0, slash + 1) + "kelvra";
    std::string root = CreateCheckout(fields, program);
    io.out << "Working copy created: " << root << "\n";
    return 0;
}

int CmdStatus(const CliArgs& args, CliStreams& io) {
    WorkingCopy wc = OpenWorkingCopy(args.positional.empty() ? "" : args.positional[0]);
    WorkingCopyLock lock = LockWorkingCopy(wc);
    WarnOfMasks(io, wc.ExMask());
    Login login(args, io, wc);
    PrepareResult local = CheckinPrepare(wc, &login.Connect(), {}, WalkOptionsOfEnvironment());
    // Where FTPDir leaves the folder to the login: the one it resolved to.
    if (const std::string folder = ResolvedRemoteFolder(wc); !folder.empty())
        io.out << "Remote folder: " << folder << "\n";
    io.out << "Local changes (checkin):\n";
    PrintChanges(io, local, kNothingModified);

    PrepareResult remote = CheckoutPrepare(wc, login.Pool(), {}, WalkOptionsOfEnvironment());
    io.out << "Remote changes (checkout):\n";
    PrintChanges(io, remote, kNothingChanged);
    // --exit-code, for scripts: 1 when either side has changes (RunCli
    // makes a failure 3 then).
    return args.Has("exit-code") && !(local.Empty() && remote.Empty()) ? 1 : 0;
}

int CmdCheckout(const CliArgs& args, CliStreams& io) {
    WorkingCopy wc = OpenWorkingCopy(args.positional.empty() ? "" : args.positional[0]);
    WorkingCopyLock lock = LockWorkingCopy(wc);
    WarnOfMasks(io, wc.ExMask());
    Login login(args, io, wc);
    PrepareResult result = CheckoutPrepare(wc, login.Pool(), {}, WalkOptionsOfEnvironment());
    std::optional<CheckList> items = ItemsToApply(args, io, wc, result, true);
    if (!items) return 0;
    if (OutputClosed(io)) return ReportStop(io, "checkout", false);
    SessionPool& pool = login.Pool();
    AbortOnSignal stop(pool.First());
    return Stoppable(io, "checkout", [&] {
        return Finish(io, args, result, ApplyWithSummary(io, args.Has("quiet"), true, [&](LogSink& log) {
                          return CheckoutApply(wc, pool, std::move(*items), log, Options(args));
                      }));
    });
}

int CmdCheckin(const CliArgs& args, CliStreams& io) {
    WorkingCopy wc = OpenWorkingCopy(args.positional.empty() ? "" : args.positional[0]);
    WorkingCopyLock lock = LockWorkingCopy(wc);
    WarnOfMasks(io, wc.ExMask());
    // Check-in Prepare is local only: a dry run needs no login at all, and
    // the server is asked for nothing until there is something to apply.
    std::optional<Login> login;
    if (!args.Has("dry-run")) login.emplace(args, io, wc);
    // The conflicts on the server are found by the apply, once logged in.
    PrepareResult result = CheckinPrepare(wc, nullptr, {}, WalkOptionsOfEnvironment());
    std::optional<CheckList> items = ItemsToApply(args, io, wc, result, false);
    if (!items) return 0;
    if (OutputClosed(io)) return ReportStop(io, "checkin", false);
    // An empty change list asks nothing of the server: no login for it.
    if (items->Count() == 0)
        return Finish(io, args, result, ApplyWithSummary(io, args.Has("quiet"), false, [&](LogSink& log) {
                          return CheckinApply(wc, *login->session, std::move(*items), log, Options(args));
                      }));
    // A failed login is no failed apply: it comes before the summary's count.
    SessionPool& pool = login->Pool();
    AbortOnSignal stop(pool.First());
    return Stoppable(io, "checkin", [&] {
        return Finish(io, args, result, ApplyWithSummary(io, args.Has("quiet"), false, [&](LogSink& log) {
                          return CheckinApply(wc, pool, std::move(*items), log, Options(args));
                      }));
    });
}

}  // namespace kelvra
