// What a site that several people change needs of check-out and check-in,
// end to end against pyftpdlib and vsftpd: no change is lost to the other
// direction's refresh, a change on both sides is a conflict, masks leave
// things alone, a kind change doesn't block, and an apply stopped part-way
// runs again. A change made during an apply and an entry that fails alone
// are the engine's own cases, on the in-memory server (OnMemory_test.cpp).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>

#include "text/Errors.h"
#include "text/Settings.h"
#include "sync/Plan.h"
#include "SyncFixture.h"
#include "Vsftpd.h"

namespace kelvra::test {
namespace {

namespace fs = std::filesystem;

// A working copy in local/ against /site of a real server over remote/.
class Safety : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        vsftpd_ = GetParam() == "vsftpd";
        if (vsftpd_)
            if (std::string why = VsftpdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
        MakeDirs(served / "site");
        MakeDirs(tmp / "local");
        std::string user, password;
        int port;
        if (vsftpd_) {
            vs_ = std::make_unique<VsftpdServer>(served.path());
            port = vs_->port(), user = vs_->user(), password = vs_->password();
        } else {
            py_ = std::make_unique<RealFtpServer>(served.path());
            port = py_->port(), user = py_->user(), password = py_->password();
        }
        CheckoutNewFields fields;
        fields.localRoot = tmp / "local";
        fields.ftpHost = "127.0.0.1";
        fields.ftpPort = std::to_string(port);
        fields.ftpDir = "/site";
        fields.createShortcut = false;
        CreateCheckout(fields, "/usr/bin/kelvra");
        wc = WorkingCopy::Open(tmp / "local");
        session.SetHost("127.0.0.1");
        session.SetPort(port);
        session.SetUser(user);
        session.SetPassword(password);
        session.Connect();
    }

    std::string remote(const std::string& rel) const { return served / ("site" + rel); }
    std::string local(const std::string& rel) const { return tmp / ("local" + rel); }
    // A remote file as a colleague writes it, stamped when.
    void PutRemote(const std::string& rel, const std::string& bytes, time_t when) {
        WriteFile(remote(rel), bytes);
        SetMTime(remote(rel), when);
        if (vs_) vs_->GiveTreeToUser();
    }
    void PutLocal(const std::string& rel, const std::string& bytes, time_t when) {
        WriteFile(local(rel), bytes);
        SetMTime(local(rel), when);
    }
    void Served() {
        if (vs_) vs_->GiveTreeToUser();
    }
    std::vector<std::string> Commands() const { return vs_ ? vs_->Commands() : py_->Commands(); }
    void ClearCommands() const { vs_ ? vs_->ClearCommands() : py_->ClearCommands(); }
    int Count(const std::string& verb) const {
        const std::vector<std::string> all = Commands();
        return static_cast<int>(std::count_if(all.begin(), all.end(),
                                              [&](const std::string& c) { return c.rfind(verb + " ", 0) == 0; }));
    }

    ApplyResult Checkout(const ApplyOptions& options = {}) {
        RecordingLog log;
        return CheckoutApply(wc, session, AllChecked(CheckoutPrepare(wc, session).changes), log, options);
    }
    ApplyResult Checkin(const ApplyOptions& options = {}) {
        RecordingLog log;
        return CheckinApply(wc, session, AllChecked(CheckinPrepare(wc).changes), log, options);
    }
    // Both trees and every record of them gone, as before a first check-out
    // (the settings stay): for a test that runs several cases in turn.
    void Clear() {
        fs::remove_all(served / "site");
        MakeDirs(served / "site");
        for (auto& e : fs::directory_iterator(tmp / "local"))
            if (e.path().filename() != kMetaDirName) fs::remove_all(e.path());
        for (const char* f : {kFileLastRemote, kFileLastLocal, kFileCurrentCheckout, kFileCurrentCheckin,
                              kFileOwedRemote, kFileOwedLocal})
            fs::remove(wc.MetaFile(f));
    }
    // A first check-out of files and folders given as path -> bytes ("" a folder).
    void Start(const std::map<std::string, std::string>& tree) {
        for (const auto& [path, bytes] : tree)
            bytes.empty() ? MakeDirs(remote(path)) : WriteFile(remote(path), bytes);
        SetTreeMTime(served / "site", kOld);
        Served();
        ASSERT_TRUE(Checkout().Clean());
        ASSERT_TRUE(CheckinPrepare(wc).Empty());
        ASSERT_TRUE(CheckoutPrepare(wc, session).Empty());
    }

    TempDir tmp;
    TempDir served;  // its own folder, which the server's user may enter
    bool vsftpd_ = false;
    std::unique_ptr<RealFtpServer> py_;
    std::unique_ptr<VsftpdServer> vs_;
    WorkingCopy wc;
    FtpSession session;
};

INSTANTIATE_TEST_SUITE_P(Servers, Safety, ::testing::Values("pyftpdlib", "vsftpd"),
                         [](const auto& info) { return info.param; });

constexpr time_t kEdit = 1044187200;   // 2003-02-02 12:00 UTC
constexpr time_t kEdit2 = 1075723200;  // 2004-02-02 12:00 UTC

// A check-out's refresh takes in only what it wrote: a local edit not
// checked in yet is still offered to the check-in, and goes up.
TEST_P(Safety, CheckoutKeepsALocalEditOfferedToTheCheckin) {
    Start({{"/a.txt", "a1"}, {"/b.txt", "b1"}});
    PutLocal("/a.txt", "a2, mine", kEdit);
    PutRemote("/b.txt", "b2, theirs", kEdit);
    PrepareResult out = CheckoutPrepare(wc, session);
    EXPECT_EQ(Lines(out.changes), std::vector<std::string>{"/b.txt=mod"});
    RecordingLog log;
    EXPECT_TRUE(CheckoutApply(wc, session, AllChecked(out.changes), log).Clean());
    EXPECT_EQ(ReadFile(local("/b.txt")), "b2, theirs");

    EXPECT_EQ(Lines(CheckinPrepare(wc).changes), std::vector<std::string>{"/a.txt=mod"});
    EXPECT_TRUE(Checkin().Clean());
    EXPECT_EQ(ReadFile(remote("/a.txt")), "a2, mine");
}

// A check-in's refresh takes in only what it stored: a colleague's new and
// changed remote files are still offered to the check-out.
TEST_P(Safety, CheckinKeepsOthersRemoteChangesOfferedToTheCheckout) {
    Start({{"/a.txt", "a1"}, {"/b.txt", "b1"}});
    PutRemote("/c.txt", "c, theirs", kEdit);
    PutRemote("/b.txt", "b2, theirs", kEdit);
    PutLocal("/a.txt", "a2, mine", kEdit);
    EXPECT_TRUE(Checkin().Clean());
    EXPECT_EQ(ReadFile(remote("/a.txt")), "a2, mine");
    PrepareResult out = CheckoutPrepare(wc, session);
    EXPECT_EQ(Lines(out.changes), (std::vector<std::string>{"/b.txt=mod", "/c.txt=new"}));
    EXPECT_TRUE(out.conflicts.empty());
}

// Changed on both sides: marked by Prepare, left pending by the apply (both
// files as they were), replaced with --overwrite.
TEST_P(Safety, ChangedOnBothSidesIsAConflictInEachDirection) {
    for (bool checkout : {true, false}) {
        SCOPED_TRACE(checkout ? "checkout" : "checkin");
        Clear();
        Start({{"/doc.txt", "v1"}, {"/del.txt", "d1"}, {"/other.txt", "o1"}});
        PutLocal("/doc.txt", "v2, mine", kEdit);
        PutRemote("/doc.txt", "v2, theirs", kEdit2);
        PutRemote("/other.txt", "o2", kEdit);
        PutLocal("/other.txt", "o2, mine", kEdit);
        // Deleted on the side read, changed on the other.
        if (checkout) {
            ASSERT_EQ(0, ::unlink(remote("/del.txt").c_str()));
            PutLocal("/del.txt", "d2, mine", kEdit);
        } else {
            ASSERT_EQ(0, ::unlink(local("/del.txt").c_str()));
            PutRemote("/del.txt", "d2, theirs", kEdit);
        }
        ::unlink(checkout ? local("/other.txt").c_str() : remote("/other.txt").c_str());  // gone there: no conflict

        PrepareResult prep = checkout ? CheckoutPrepare(wc, session) : CheckinPrepare(wc, &session);
        EXPECT_EQ(prep.conflicts, (std::vector<std::string>{"/del.txt", "/doc.txt"}));
        const std::string mine = ReadFile(local("/doc.txt")), theirs = ReadFile(remote("/doc.txt"));
        RecordingLog log;
        ApplyResult r = checkout ? CheckoutApply(wc, session, AllChecked(prep.changes), log)
                                 : CheckinApply(wc, session, AllChecked(prep.changes), log);
        EXPECT_EQ(r.conflicts, (std::vector<std::string>{"/del.txt", "/doc.txt"}));
        EXPECT_TRUE(r.failed.empty());
        EXPECT_EQ(ReadFile(local("/doc.txt")), mine);
        EXPECT_EQ(ReadFile(remote("/doc.txt")), theirs);
        EXPECT_TRUE(Exists(checkout ? local("/del.txt") : remote("/del.txt")));
        EXPECT_EQ(ReadFile(checkout ? local("/other.txt") : remote("/other.txt")),
                  checkout ? "o2" : "o2, mine");

        // Still offered, still a conflict; one entry's overwrite replaces
        // that entry's other side only.
        prep = checkout ? CheckoutPrepare(wc, session) : CheckinPrepare(wc, &session);
        EXPECT_EQ(prep.conflicts, (std::vector<std::string>{"/del.txt", "/doc.txt"}));
        ApplyOptions one;
        one.overwritePaths = {"/doc.txt"};
        RecordingLog first;
        r = checkout ? CheckoutApply(wc, session, AllChecked(prep.changes), first, one)
                     : CheckinApply(wc, session, AllChecked(prep.changes), first, one);
        EXPECT_EQ(r.conflicts, (std::vector<std::string>{"/del.txt"}));
        EXPECT_TRUE(r.failed.empty());
        EXPECT_EQ(ReadFile(local("/doc.txt")), checkout ? theirs : mine);
        EXPECT_EQ(ReadFile(remote("/doc.txt")), checkout ? theirs : mine);
        EXPECT_TRUE(Exists(checkout ? local("/del.txt") : remote("/del.txt")));

        // --overwrite replaces the other side of the rest.
        prep = checkout ? CheckoutPrepare(wc, session) : CheckinPrepare(wc, &session);
        EXPECT_EQ(prep.conflicts, (std::vector<std::string>{"/del.txt"}));
        ApplyOptions overwrite;
        overwrite.overwrite = true;
        RecordingLog again;
        r = checkout ? CheckoutApply(wc, session, AllChecked(prep.changes), again, overwrite)
                     : CheckinApply(wc, session, AllChecked(prep.changes), again, overwrite);
        EXPECT_TRUE(r.Clean());
        EXPECT_EQ(ReadFile(local("/doc.txt")), ReadFile(remote("/doc.txt")));
        EXPECT_FALSE(Exists(checkout ? local("/del.txt") : remote("/del.txt")));
    }
}

// An upload aborted mid-way (what SIGINT or SIGTERM do in kelvra-cli) leaves
// no temporary file on the server when the apply is asked to clean up: the
// first session logs in again and deletes it. The target is untouched.
TEST_P(Safety, AnAbortedUploadLeavesNoTemporaryFileWhenAskedToCleanUp) {
    Start({{"/big.bin", "old"}});
    PutLocal("/big.bin", std::string(4 << 20, 'b'), kEdit);
    struct AbortingLog : RecordingLog {
        Remote* session = nullptr;
        void Progress(int, int, const std::string&, int64_t done, int64_t) override {
            if (done > 0) session->Abort();
        }
    } log;
    log.session = &session;
    ApplyOptions options;
    options.cleanUpAfterAbort = true;
    ClearCommands();
    EXPECT_THROW(CheckinApply(wc, session, AllChecked(CheckinPrepare(wc).changes), log, options), NetError);
    EXPECT_EQ(ReadFile(remote("/big.bin")), "old");
    for (const auto& [path, bytes] : TreeOf(served / "site"))
        EXPECT_FALSE(IsTemporaryName(fs::path(path).filename().string())) << path;
    std::string stored, deleted;
    for (const std::string& c : Commands()) {
        if (c.rfind("STOR ", 0) == 0) stored = c.substr(5);
        if (c.rfind("DELE ", 0) == 0) deleted = c.substr(5);
    }
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(deleted, stored);
}

// A mask added after a check-out keeps its paths out of both comparisons:
// nothing is "del", nothing is touched, on either side.
TEST_P(Safety, MasksLeaveThingsAlone) {
    Start({{"/a.txt", "a"}, {"/logs", ""}, {"/logs/x.log", "x"}, {"/copyright", "c"}, {"/d", ""},
           {"/d/copyright", "c"}});
    wc.settings.SetValue("ExMask", "*.log;*/copyright");
    wc.settings.SaveToFile(wc.MetaFile(kFileFtpIni));
    EXPECT_TRUE(CheckinPrepare(wc).Empty()) << CheckinPrepare(wc).changes.Text();
    EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());
    EXPECT_TRUE(Checkin().Clean());
    EXPECT_TRUE(Checkout().Clean());
    for (const char* p : {"/logs/x.log", "/copyright", "/d/copyright"}) {
        EXPECT_TRUE(Exists(local(p))) << p;
        EXPECT_TRUE(Exists(remote(p))) << p;
    }
    // Without the mask, nothing has changed either.
    wc.settings.SetValue("ExMask", "");
    EXPECT_TRUE(CheckinPrepare(wc).Empty());
    EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());
}

// A folder replaced by a file on the server (and the other way round). What
// nobody changed locally gives way: the emptied folder, the file as last
// checked out. A local file edited, or a folder holding more than its
// baseline, is a conflict with its hint, and what lies below waits with
// it; --overwrite replaces a folder only when all it holds is as last
// applied (a subfolder kept it from emptying), and an edited file.
TEST_P(Safety, AKindChangeOnTheServerIsTakenOrAConflictWithAWayOut) {
    Start({{"/dir2file", ""}, {"/dir2file/x.txt", "x"}, {"/keep", ""}, {"/keep/y.txt", "y"},
           {"/deep", ""}, {"/deep/sub", ""}, {"/deep/sub/s.txt", "s"},
           {"/file2dir", "f"}, {"/edited", "e"}, {"/z.txt", "z"}});
    PutLocal("/keep/mine.txt", "mine", kEdit);  // not on the server
    PutLocal("/edited", "my edit", kEdit);
    for (const char* d : {"/dir2file", "/keep", "/deep"}) {
        fs::remove_all(remote(d));
        PutRemote(d, std::string(d) + " now a file", kEdit);
    }
    for (const char* f : {"/file2dir", "/edited"}) {
        ::unlink(remote(f).c_str());
        MakeDirs(remote(f));
        PutRemote(std::string(f) + "/in.txt", "in", kEdit);
    }
    PutRemote("/z.txt", "z2", kEdit);
    const std::map<std::string, std::string> hints = {
        {"/deep", "a folder here and a file on the server: remove /deep locally to take the server's file, "
                  "or check it in with --overwrite to replace it"},
        {"/edited", "a file here and a folder on the server: remove /edited locally to take the server's "
                    "folder, or check it in with --overwrite to replace it"},
        {"/keep", "a folder here and a file on the server: remove /keep locally to take the server's file, "
                  "or check it in with --overwrite to replace it"}};
    PrepareResult prep = CheckoutPrepare(wc, session);
    EXPECT_EQ(prep.conflicts, std::vector<std::string>{"/edited"});
    EXPECT_EQ(prep.conflictHints, (std::map<std::string, std::string>{*hints.find("/edited")}));
    RecordingLog log;
    ApplyResult r = CheckoutApply(wc, session, AllChecked(prep.changes), log);
    EXPECT_EQ(r.failed, std::vector<FailedEntry>{});
    std::sort(r.conflicts.begin(), r.conflicts.end());
    EXPECT_EQ(r.conflicts, (std::vector<std::string>{"/deep", "/edited", "/keep"}));
    EXPECT_EQ(r.conflictHints, hints);
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "   conflict: " + hints.at("/keep")), log.lines.end());
    EXPECT_EQ(ReadFile(local("/dir2file")), "/dir2file now a file");
    EXPECT_EQ(ReadFile(local("/file2dir/in.txt")), "in");
    EXPECT_EQ(ReadFile(local("/z.txt")), "z2");
    EXPECT_EQ(ReadFile(local("/edited")), "my edit");
    EXPECT_EQ(ReadFile(local("/keep/mine.txt")), "mine");
    EXPECT_TRUE(fs::is_directory(local("/deep/sub")));  // its file deleted, the folder kept

    // Still pending, and --overwrite takes all but the folder that holds a
    // file of its own.
    ApplyOptions overwrite;
    overwrite.overwrite = true;
    r = Checkout(overwrite);
    EXPECT_EQ(r.failed, std::vector<FailedEntry>{});
    EXPECT_EQ(r.conflicts, std::vector<std::string>{"/keep"});
    EXPECT_EQ(ReadFile(local("/deep")), "/deep now a file");
    EXPECT_EQ(ReadFile(local("/edited/in.txt")), "in");
    EXPECT_EQ(ReadFile(local("/keep/mine.txt")), "mine");
    // The hint's way: removed locally, the server's file comes.
    fs::remove_all(local("/keep"));
    r = Checkout();
    EXPECT_TRUE(r.Clean());
    EXPECT_EQ(ReadFile(local("/keep")), "/keep now a file");
    EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());
    // Nothing of what was replaced is left for the check-in to delete.
    EXPECT_EQ(Lines(CheckinPrepare(wc).changes), std::vector<std::string>{});
}

// The same on the way up: a local folder that became a file replaces the
// server's folder once it is empty (RMD), with --overwrite also one whose
// subfolders are as last applied; a local folder where a colleague put a
// new file is a conflict; a file deleted here that is a folder there now
// counts as done and touches nothing.
TEST_P(Safety, ALocalKindChangeIsCheckedInOrAConflictWithAWayOut) {
    Start({{"/d2file", ""}, {"/d2file/a.txt", "a"}, {"/deep", ""}, {"/deep/sub", ""},
           {"/deep/sub/s.txt", "s"}, {"/f2dir", "f"}, {"/gone.txt", "g"}});
    for (const char* d : {"/d2file", "/deep"}) {
        fs::remove_all(local(d));
        PutLocal(d, std::string(d) + " now a file", kEdit);
    }
    ::unlink(local("/f2dir").c_str());
    PutLocal("/f2dir/in.txt", "in", kEdit);
    MakeDirs(local("/col"));
    PutLocal("/col/mine.txt", "mine", kEdit);
    PutRemote("/col", "a colleague's file", kEdit);
    ::unlink(local("/gone.txt").c_str());
    ::unlink(remote("/gone.txt").c_str());
    MakeDirs(remote("/gone.txt"));
    Served();
    const std::string colHint = "a folder here and a file on the server: check it in with --overwrite to replace "
                                "it, or remove /col locally to take the server's file";
    const std::string deepHint = "a file here and a folder on the server: check it in with --overwrite to "
                                 "replace it, or remove /deep locally to take the server's folder";
    PrepareResult prep = CheckinPrepare(wc, &session);
    EXPECT_EQ(prep.conflicts, std::vector<std::string>{"/col"});
    EXPECT_EQ(prep.conflictHints.at("/col"), colHint);
    RecordingLog log;
    ApplyResult r = CheckinApply(wc, session, AllChecked(prep.changes), log);
    EXPECT_EQ(r.failed, std::vector<FailedEntry>{});
    EXPECT_EQ(r.conflicts, (std::vector<std::string>{"/col", "/deep"}));
    EXPECT_EQ(r.conflictHints.at("/deep"), deepHint);
    EXPECT_EQ(ReadFile(remote("/d2file")), "/d2file now a file");
    EXPECT_EQ(ReadFile(remote("/f2dir/in.txt")), "in");
    EXPECT_EQ(ReadFile(remote("/col")), "a colleague's file");
    EXPECT_FALSE(Exists(remote("/col/mine.txt")));
    EXPECT_TRUE(fs::is_directory(remote("/gone.txt")));
    EXPECT_TRUE(fs::is_directory(remote("/deep/sub")));

    ApplyOptions overwrite;
    overwrite.overwrite = true;
    r = Checkin(overwrite);
    EXPECT_TRUE(r.Clean()) << r.conflicts.size();
    EXPECT_EQ(ReadFile(remote("/deep")), "/deep now a file");
    EXPECT_EQ(ReadFile(remote("/col/mine.txt")), "mine");
    EXPECT_TRUE(CheckinPrepare(wc, &session).Empty());
    EXPECT_EQ(Lines(CheckoutPrepare(wc, session).changes), std::vector<std::string>{});
}

// A check-in stopped after its MKD and DELE (the baselines not yet saved)
// runs again: the folder that exists and the file that is gone count as done.
TEST_P(Safety, ACheckinRerunCountsMadeFoldersAndGoneFilesAsDone) {
    Start({{"/old.txt", "o"}});
    MakeDirs(local("/new"));
    ASSERT_EQ(0, ::unlink(local("/old.txt").c_str()));
    const std::string lastLocal = ReadFile(wc.MetaFile(kFileLastLocal));
    const std::string lastRemote = ReadFile(wc.MetaFile(kFileLastRemote));
    EXPECT_TRUE(Checkin().Clean());
    // As if it had been killed before its first save.
    WriteFile(wc.MetaFile(kFileLastLocal), lastLocal);
    WriteFile(wc.MetaFile(kFileLastRemote), lastRemote);
    ClearCommands();
    EXPECT_TRUE(Checkin().Clean());
    EXPECT_EQ(Count("MKD"), 1);
    EXPECT_EQ(Count("DELE"), 0);  // its folder's listing shows it gone
    EXPECT_TRUE(CheckinPrepare(wc).Empty());
    EXPECT_TRUE(CheckoutPrepare(wc, session).Empty()) << CheckoutPrepare(wc, session).changes.Text();
}

// A local file swapped for a named pipe or for a link to /dev/zero between
// Prepare and apply fails its entry at once: nothing waits, nothing is sent
// without end.
TEST_P(Safety, ALocalFileSwappedForAPipeOrADeviceFailsItsEntry) {
    Start({});
    PutLocal("/pipe.txt", "p", kEdit);
    PutLocal("/zero.bin", "z", kEdit);
    PutLocal("/ok.txt", "ok", kEdit);
    PrepareResult prep = CheckinPrepare(wc);
    ASSERT_EQ(prep.changes.Count(), 3);
    ASSERT_EQ(0, ::unlink(local("/pipe.txt").c_str()));
    ASSERT_EQ(0, ::mkfifo(local("/pipe.txt").c_str(), 0644));
    ASSERT_EQ(0, ::unlink(local("/zero.bin").c_str()));
    ASSERT_EQ(0, ::symlink("/dev/zero", local("/zero.bin").c_str()));
    RecordingLog log;
    ApplyResult r = CheckinApply(wc, session, AllChecked(prep.changes), log);
    const std::string why = ": not a regular file (a pipe, socket or device)";
    EXPECT_EQ(r.failed, (std::vector<FailedEntry>{{"/pipe.txt", local("/pipe.txt") + why},
                                                  {"/zero.bin", local("/zero.bin") + why}}));
    EXPECT_EQ(ReadFile(remote("/ok.txt")), "ok");
    EXPECT_FALSE(Exists(remote("/pipe.txt")));
    EXPECT_FALSE(Exists(remote("/zero.bin")));
}

// Text comes down with this platform's line ends whatever the server does
// with ASCII mode (pyftpdlib converts LF to CR LF, vsftpd sends the bytes as
// they are), and an LF file goes back up byte for byte: after a check-out
// and a check-in both sides hold the same bytes.
TEST_P(Safety, TextLineEndsRoundTrip) {
    Start({{"/lf.txt", "one\ntwo\n"}, {"/crlf.txt", "one\r\ntwo\r\n"}});
    EXPECT_EQ(ReadFile(local("/lf.txt")), "one\ntwo\n");
    // A CR LF file arrives as CR LF from both and becomes LF (pure-ftpd's
    // CR CR LF for it is a case of FtpSessionFake's ASCII test).
    EXPECT_EQ(ReadFile(local("/crlf.txt")), "one\ntwo\n");
    PutLocal("/lf.txt", "one\ntwo\nthree\n", kEdit);
    PutLocal("/new.txt", "n1\nn2\n", kEdit);
    ASSERT_TRUE(Checkin().Clean());
    EXPECT_EQ(ReadFile(remote("/lf.txt")), "one\ntwo\nthree\n");
    EXPECT_EQ(ReadFile(remote("/new.txt")), "n1\nn2\n");
    // A CR LF file goes up as it is; the server stores it with its own line
    // ends (pyftpdlib LF, vsftpd as sent), and the refresh takes either.
    PutLocal("/crlf.txt", "one\r\ntwo\r\nthree\r\n", kEdit);
    ASSERT_TRUE(Checkin().Clean());
    EXPECT_TRUE(CheckoutPrepare(wc, session).Empty()) << CheckoutPrepare(wc, session).changes.Text();
}

// Names with leading and trailing blanks arrive under exactly those names.
TEST_P(Safety, NamesWithLeadingAndTrailingBlanks) {
    Start({{"/ lead.txt", "l"}, {"/trail.txt ", "t"}, {"/in  side.txt", "i"}});
    EXPECT_EQ(TreeOf(local("")), (std::map<std::string, std::string>{
                                     {"/ lead.txt", "l"}, {"/in  side.txt", "i"}, {"/trail.txt ", "t"}}));
    // A server that keeps such names as they are: the refresh finds each
    // name it stored.
    PutLocal("/trail.txt ", "t2", kEdit);
    PutLocal("/ new.txt ", "n", kEdit);
    EXPECT_TRUE(Checkin().Clean());
    EXPECT_EQ(ReadFile(remote("/trail.txt ")), "t2");
    EXPECT_TRUE(CheckinPrepare(wc).Empty());
    EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());
}

}  // namespace
}  // namespace kelvra::test

#include <sys/mount.h>
#include <sys/statvfs.h>

namespace kelvra::test {
namespace {

// A small tmpfs as a working copy's local root; unmounted at the end.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& at) : at_(at) {
        MakeDirs(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256k") == 0;
        if (!mounted_) why_ = "cannot mount a tmpfs here: " + std::string(std::strerror(errno));
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    const std::string& Unavailable() const { return why_; }
    int64_t FreePages() const {
        struct statvfs v;
        return ::statvfs(at_.c_str(), &v) == 0 ? static_cast<int64_t>(v.f_bavail) : -1;
    }
    size_t PageSize() const {
        struct statvfs v;
        return ::statvfs(at_.c_str(), &v) == 0 ? static_cast<size_t>(v.f_bsize) : 4096;
    }

private:
    std::string at_, why_;
    bool mounted_ = false;
};

// The disk fills while a check-out saves what it did: the apply ends with
// the save's error, and the owed record keeps what was written, so that the
// edits made next and both directions after them overwrite nothing.
TEST_P(Safety, ACheckoutWhoseSaveFillsTheDiskOverwritesNothingLater) {
    if (vsftpd_) GTEST_SKIP() << "one server is enough for a local disk";
    const std::string root = tmp / "small";
    SmallDisk disk(root);
    if (!disk.Unavailable().empty()) GTEST_SKIP() << disk.Unavailable();
    CheckoutNewFields fields;
    fields.localRoot = root;
    fields.ftpHost = "127.0.0.1";
    fields.ftpPort = wc.settings.Value("FTPPort");
    fields.ftpDir = "/site";
    fields.createShortcut = false;
    CreateCheckout(fields, "/usr/bin/kelvra");
    wc = WorkingCopy::Open(root);
    const size_t page = disk.PageSize();
    const std::string f1(2 * page + 100, '1'), f2(page + 100, '2');  // 3 and 2 pages
    PutRemote("/f1.bin", f1, kEdit);
    PutRemote("/f2.bin", f2, kEdit);
    PrepareResult prep = CheckoutPrepare(wc, session);
    ASSERT_EQ(prep.changes.Count(), 2);
    // Room for the two files and the owed record's first page, no more.
    const int64_t filler = disk.FreePages() - (3 + 2 + 1);
    ASSERT_GT(filler, 0);
    WriteFile(root + "/.filler", std::string(static_cast<size_t>(filler) * page, 'x'));
    ASSERT_EQ(disk.FreePages(), 6);
    // The reserve a download leaves (FtpSession_test) would refuse these
    // downloads on so small a disk; here it is the save that fills it.
    session.SetDiskFigures([](const std::string&) { return DiskFigures{0, uint64_t{1} << 40}; });
    RecordingLog log;
    try {
        CheckoutApply(wc, session, AllChecked(prep.changes), log);
        ADD_FAILURE() << "the save did not fail";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
    }
    EXPECT_EQ(log.lines.back(), "Saving new cache.");
    ASSERT_EQ(0, ::unlink((root + "/.filler").c_str()));
    EXPECT_EQ(ReadFile(root + "/f1.bin"), f1);

    // An edit of a file just fetched, a colleague's change of the other.
    WriteFile(root + "/f1.bin", "mine");
    SetMTime(root + "/f1.bin", kEdit2);
    PutRemote("/f2.bin", "theirs", kEdit2);
    // Neither direction overwrites the other side's change: the edit of
    // /f1.bin (edited after the fetch, so the refresh owed does not take it
    // in) meets the server's /f1.bin that the saved baseline lacks: a
    // conflict, not an overwrite. /f2.bin, untouched here, takes in the
    // colleague's change.
    PrepareResult in = CheckinPrepare(wc, &session);
    EXPECT_EQ(Lines(in.changes), std::vector<std::string>{"/f1.bin=new"});
    EXPECT_EQ(in.conflicts, std::vector<std::string>{"/f1.bin"});
    RecordingLog inLog;
    CheckinApply(wc, session, AllChecked(in.changes), inLog);
    EXPECT_EQ(ReadFile(remote("/f1.bin")), f1);
    EXPECT_EQ(ReadFile(remote("/f2.bin")), "theirs");
    PrepareResult out = CheckoutPrepare(wc, session);
    EXPECT_EQ(out.conflicts, std::vector<std::string>{"/f1.bin"});
    RecordingLog outLog;
    CheckoutApply(wc, session, AllChecked(out.changes), outLog);
    EXPECT_EQ(ReadFile(root + "/f1.bin"), "mine");
    EXPECT_EQ(ReadFile(root + "/f2.bin"), "theirs");
}

// A "mod" entry whose name changed letter case on a server that tells case
// apart acts on the name the server has now, and the local file takes it.
TEST_P(Safety, AModEntryRenamedInLetterCaseTakesTheNewName) {
    Start({{"/Readme.txt", "old"}});
    ASSERT_EQ(0, ::unlink(remote("/Readme.txt").c_str()));
    PutRemote("/README.txt", "new text", kEdit);
    PrepareResult prep = CheckoutPrepare(wc, session);
    EXPECT_EQ(Lines(prep.changes), std::vector<std::string>{"/Readme.txt=mod"});
    RecordingLog log;
    EXPECT_TRUE(CheckoutApply(wc, session, AllChecked(prep.changes), log).Clean());
    EXPECT_EQ(TreeOf(local("")), (std::map<std::string, std::string>{{"/README.txt", "new text"}}));
    EXPECT_TRUE(CheckinPrepare(wc).Empty()) << CheckinPrepare(wc).changes.Text();
    EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());
}

// A log that runs a step of the test when the apply says a line: the
// colleague's edit between the apply's last entry and its refresh.
class HookedLog : public RecordingLog {
public:
    HookedLog(std::string at, std::function<void()> step) : at_(std::move(at)), step_(std::move(step)) {}
    void AddLine(const std::string& text) override {
        RecordingLog::AddLine(text);
        if (text == at_ && step_) std::exchange(step_, nullptr)();
    }

private:
    std::string at_;
    std::function<void()> step_;
};

// A colleague's edit made after our upload and before the refresh lists
// the folder is not taken in as ours, whether the refresh runs at the end
// of the check-in or, cut off there, on the next run: the next check-out
// offers it, and the next check-in of a local edit is a conflict.
// The colleague's edit may be of about the size of ours: a text upload's
// refresh takes only the sizes its line ends can give on the server.
TEST_P(Safety, ARefreshTakesInNoEditMadeAfterTheUpload) {
    for (const bool cutOff : {false, true})
    for (const char* theirs : {"x3, the colleague's, longer", "x3, theirs"}) {
        SCOPED_TRACE(std::string(cutOff ? "refresh cut off, completed by the next run" : "refresh at the end of the apply") +
                     ", theirs: " + theirs);
        Clear();
        if (!session.Connected()) session.Connect();
        Start({{"/x.txt", "x1"}, {"/y.txt", "y1"}});
        PutLocal("/x.txt", "x2, mine", kEdit);
        PutLocal("/y.txt", "y2, mine", kEdit);
        const auto colleague = [&] {
            WriteFile(remote("/x.txt"), theirs);
            Served();
        };
        HookedLog log("Saving new cache.", [&] {
            if (!cutOff) return colleague();
            session.Disconnect();  // the refresh is owed
        });
        EXPECT_TRUE(CheckinApply(wc, session, AllChecked(CheckinPrepare(wc).changes), log).Clean());
        if (cutOff) {
            EXPECT_TRUE(Exists(wc.MetaFile(kFileOwedRemote)));
            colleague();
            session.Connect();
        }
        // Ours was replaced by theirs on the server: last.local keeps no
        // line of our upload, so each side's version is offered, a conflict.
        PrepareResult out = CheckoutPrepare(wc, session);
        EXPECT_EQ(Lines(out.changes), std::vector<std::string>{"/x.txt=mod"});
        EXPECT_EQ(out.conflicts, std::vector<std::string>{"/x.txt"});
        PutLocal("/x.txt", "x4, mine again", kEdit2);
        EXPECT_EQ(CheckinPrepare(wc, &session).conflicts, std::vector<std::string>{"/x.txt"});
        EXPECT_EQ(ReadFile(remote("/x.txt")), theirs);
    }
}

// A download changed locally before the refresh (not what the check-out
// wrote, so last.local takes nothing): last.remote takes nothing either, so
// the path stays offered, edited (a conflict) or deleted (to fetch again),
// and the deletion is not lost between two baselines that disagree.
TEST_P(Safety, ADownloadChangedBeforeTheRefreshStaysOffered) {
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "then deleted locally" : "edited locally");
        Clear();
        Start({{"/a.txt", "a"}});
        PutRemote("/n.txt", "new on the server", kEdit);
        HookedLog log("Saving new cache.", [&] { PutLocal("/n.txt", "mine, at once", kEdit2); });
        CheckoutApply(wc, session, AllChecked(CheckoutPrepare(wc, session).changes), log);
        if (deleted) ASSERT_EQ(0, ::unlink(local("/n.txt").c_str()));
        const PrepareResult out = CheckoutPrepare(wc, session);
        EXPECT_EQ(Lines(out.changes), std::vector<std::string>{"/n.txt=new"});
        EXPECT_EQ(out.conflicts, deleted ? std::vector<std::string>{} : std::vector<std::string>{"/n.txt"});
        EXPECT_EQ(Lines(CheckinPrepare(wc).changes),
                  deleted ? std::vector<std::string>{} : std::vector<std::string>{"/n.txt=new"});
    }
}

// A new file checked in, then changed by a colleague before the refresh
// (so last.remote takes no line of it), then deleted on the server: the
// local file is still offered, as last.local kept no line of it either.
TEST_P(Safety, AnUploadChangedBeforeTheRefreshStaysOfferedAfterItsDeletion) {
    Start({{"/a.txt", "a"}});
    PutLocal("/n.txt", "mine, new", kEdit);
    HookedLog log("Saving new cache.", [&] { PutRemote("/n.txt", "theirs, at once", kEdit2); });
    CheckinApply(wc, session, AllChecked(CheckinPrepare(wc).changes), log);
    ASSERT_EQ(0, ::unlink(remote("/n.txt").c_str()));
    EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());
    EXPECT_EQ(Lines(CheckinPrepare(wc).changes), std::vector<std::string>{"/n.txt=new"});
}

// A server whose listing hides dot names (vsftpd without force_dot_files):
// a local dot file is never stored over one the server holds unlisted (a
// conflict with its way out, --overwrite), and a new one goes up without
// failing as stored under another name, then nothing is offered again.
TEST_P(Safety, AServerThatHidesDotNamesGetsNothingOverwrittenUnseen) {
    if (!vsftpd_) GTEST_SKIP() << "pyftpdlib lists dot names";
    wc.settings.SetValue(kKeyDotFiles, "1");
    Start({{"/a.txt", "a"}});
    PutRemote("/.htaccess", "theirs, hidden", kEdit);
    PutLocal("/.htaccess", "mine", kEdit2);
    PutLocal("/.user.ini", "new here", kEdit2);
    RecordingLog log;
    ApplyResult r = CheckinApply(wc, session, AllChecked(CheckinPrepare(wc).changes), log);
    EXPECT_TRUE(r.failed.empty());
    EXPECT_EQ(r.conflicts, std::vector<std::string>{"/.htaccess"});
    EXPECT_EQ(r.conflictHints["/.htaccess"], HiddenFileHint("/.htaccess"));
    EXPECT_EQ(ReadFile(remote("/.htaccess")), "theirs, hidden");
    EXPECT_EQ(ReadFile(remote("/.user.ini")), "new here");
    EXPECT_EQ(Lines(CheckinPrepare(wc).changes), std::vector<std::string>{"/.htaccess=new"});
    ApplyOptions overwrite;
    overwrite.overwrite = true;
    EXPECT_TRUE(Checkin(overwrite).Clean());
    EXPECT_EQ(ReadFile(remote("/.htaccess")), "mine");
    EXPECT_TRUE(CheckinPrepare(wc).Empty()) << CheckinPrepare(wc).changes.Text();
}

// A file renamed in letter case on one side, then made a folder there: the
// other side's file under the old case and the folder are one entry, so the
// folder is a conflict with its way out, nothing deleted and no folder made
// beside the file; --overwrite then replaces the file by the folder, under
// the file's own name, in each direction.
TEST_P(Safety, AFolderOverAFileOfAnotherLetterCaseIsAConflict) {
    for (const bool checkout : {true, false}) {
        SCOPED_TRACE(checkout ? "check-out" : "check-in");
        Clear();
        Start({{"/d/n.txt", "n1"}});
        const auto side = [&](const std::string& rel) { return checkout ? remote(rel) : local(rel); };
        fs::rename(side("/d/n.txt"), side("/d/N.txt"));
        fs::remove(side("/d/N.txt"));
        WriteFile(side("/d/N.txt/in.txt"), "inside");
        Served();
        ApplyResult r = checkout ? Checkout() : Checkin();
        EXPECT_EQ(r.conflicts, std::vector<std::string>{"/d/N.txt"});
        EXPECT_EQ(ReadFile(checkout ? local("/d/n.txt") : remote("/d/n.txt")), "n1");
        EXPECT_FALSE(Exists(checkout ? local("/d/N.txt") : remote("/d/N.txt")));
        ApplyOptions overwrite;
        overwrite.overwrite = true;
        EXPECT_TRUE(checkout ? Checkout(overwrite).Clean() : Checkin(overwrite).Clean());
        const std::map<std::string, std::string> expected{{"/d", "<dir>"}, {"/d/N.txt", "<dir>"}, {"/d/N.txt/in.txt", "inside"}};
        EXPECT_EQ(TreeOf(local("")), expected);
        EXPECT_EQ(TreeOf(served / "site"), expected);
        EXPECT_TRUE(CheckinPrepare(wc).Empty()) << CheckinPrepare(wc).changes.Text();
        EXPECT_TRUE(CheckoutPrepare(wc, session).Empty()) << CheckoutPrepare(wc, session).changes.Text();
    }
}

// A check-out killed while it downloaded leaves its temporary files beside
// the targets its record names; the next Prepare of either direction
// removes them, in whatever folder, and nothing else that is there.
TEST_P(Safety, TemporaryDownloadsOfAKilledCheckoutGoAtTheNextPrepare) {
    if (vsftpd_) GTEST_SKIP() << "one server is enough for the local tree";
    Start({{"/d/e/x.txt", "x"}, {"/y.txt", "y"}});
    const std::vector<std::string> left = {"/d/e/.x.txt.kelvra-0123abcd", "/d/e/..x.txt.kelvra-0123abcd.kelvra-89abcdef",
                                           "/.y.txt.kelvra-fedcba98"};
    const std::vector<std::string> kept = {"/d/e/.x.txt.kelvra-old", "/d/e/.keep", "/d/e/x.kelvra-01234567"};
    for (const std::string& f : left) WriteFile(local(f), "part");
    for (const std::string& f : kept) WriteFile(local(f), "mine");
    WriteFile(wc.MetaFile(kFileOwedLocal), "/d/e/x.txt=?9@1798667198\n/y.txt=?9@1798667198\n");
    CheckinPrepare(wc);
    for (const std::string& f : left) EXPECT_FALSE(Exists(local(f))) << f;
    for (const std::string& f : kept) EXPECT_TRUE(Exists(local(f))) << f;
}

// A file the server renamed in letter case only (nothing offered: names
// equal ignoring case are one file), then edited or deleted locally under
// the old name: the check-in acts on the server's file, so the server holds
// one file, or none, and neither Prepare offers anything after.
TEST_P(Safety, ACheckinActsOnTheServersNameOfAnotherLetterCase) {
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted locally" : "edited locally");
        Clear();
        Start({{"/Readme.txt", "old"}, {"/other.txt", "o"}});
        fs::rename(remote("/Readme.txt"), remote("/README.txt"));
        Served();
        ASSERT_TRUE(CheckoutPrepare(wc, session).Empty());
        if (deleted) ASSERT_EQ(0, ::unlink(local("/Readme.txt").c_str()));
        else PutLocal("/Readme.txt", "new text, mine", kEdit);
        EXPECT_TRUE(Checkin().Clean());
        std::map<std::string, std::string> expected{{"/other.txt", "o"}};
        if (!deleted) expected["/Readme.txt"] = "new text, mine";
        EXPECT_EQ(TreeOf(served / "site"), expected);
        EXPECT_TRUE(CheckoutPrepare(wc, session).Empty()) << CheckoutPrepare(wc, session).changes.Text();
        EXPECT_TRUE(CheckinPrepare(wc).Empty()) << CheckinPrepare(wc).changes.Text();
    }
}

// A local file renamed in letter case only, then changed on the server: the
// check-out finds the local file under its other case. Changed here too, it
// is a conflict and left alone; as last applied, it gives way to the
// download. Either way the folder holds one file for the entry.
TEST_P(Safety, ACheckoutFindsTheLocalFileUnderAnotherLetterCase) {
    for (const bool changedHere : {true, false}) {
        SCOPED_TRACE(changedHere ? "changed locally too" : "only renamed locally");
        Clear();
        Start({{"/d/n.txt", "n1"}});
        if (changedHere) PutLocal("/d/n.txt", "n2, mine", kEdit);
        fs::rename(local("/d/n.txt"), local("/d/N.txt"));
        PutRemote("/d/n.txt", "n3, theirs, longer", kEdit2);
        PrepareResult prep = CheckoutPrepare(wc, session);
        EXPECT_EQ(prep.conflicts, changedHere ? std::vector<std::string>{"/d/n.txt"} : std::vector<std::string>{});
        RecordingLog log;
        CheckoutApply(wc, session, AllChecked(prep.changes), log);
        EXPECT_EQ(TreeOf(local("")), changedHere ? (std::map<std::string, std::string>{{"/d", "<dir>"}, {"/d/N.txt", "n2, mine"}})
                                                 : (std::map<std::string, std::string>{{"/d", "<dir>"}, {"/d/n.txt", "n3, theirs, longer"}}));
    }
}

}  // namespace
}  // namespace kelvra::test
