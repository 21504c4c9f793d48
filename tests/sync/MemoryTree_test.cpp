// The engine over an in-memory local tree: check-in Prepare, its stop, and
// the check-out's conflict probe on a file system that tells letter case
// apart and on one that doesn't. The working copy's metadata stays on disk;
// the tree it keeps is only in memory, and no server takes part.
#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "text/Cancel.h"
#include "text/Errors.h"
#include "text/StringList.h"
#include "tree/NameIndex.h"
#include "sync/Sync.h"
#include "sync/WorkingCopy.h"
#include "ftp/FtpSession.h"
#include "MemoryLocalFs.h"
#include "MemoryRemote.h"
#include "TestSupport.h"
#include "SyncFixture.h"

namespace kelvra::test {
namespace {

using Lines = std::vector<std::string>;

struct MemoryCopy {
    explicit MemoryCopy(MemoryLocalFs::Case letterCase = MemoryLocalFs::Case::Sensitive) : tree(letterCase) {
        wc = NewSiteCheckout(tmp / "wc");
        wc.fs = &tree;
        tree.AddFolder(wc.localRoot);
    }
    // The snapshot value of path ("/a") in the tree.
    std::string Value(const std::string& path) {
        std::string value;
        EXPECT_TRUE(LocalSnapshotValue(tree, wc.localRoot + path.substr(1), value)) << path;
        return value;
    }
    void Baseline(const char* file, const Lines& lines) {
        StringList list;
        for (const std::string& line : lines) list.Add(line);
        list.SaveToFile(wc.MetaFile(file));
    }

    TempDir tmp;
    MemoryLocalFs tree;
    WorkingCopy wc;
};

TEST(MemoryTree, CheckinPrepareComparesTheTreeInMemory) {
    MemoryCopy copy;
    copy.tree.AddFile(copy.wc.localRoot + "same.txt", "abc");
    copy.tree.AddFile(copy.wc.localRoot + "changed.txt", "longer now");
    copy.tree.AddFile(copy.wc.localRoot + "d/new.txt", "n");
    const std::string value = copy.Value("/same.txt");
    const std::string stamp = value.substr(value.find('@') + 1);
    copy.Baseline(kFileLastLocal, {"/changed.txt=3@" + stamp, "/gone.txt=1@" + stamp, "/same.txt=3@" + stamp});

    const PrepareResult result = CheckinPrepare(copy.wc);
    EXPECT_EQ(result.changes.lines(), (Lines{"/changed.txt=mod", "/d=new", "/d/new.txt=new", "/gone.txt=del"}));
    EXPECT_TRUE(result.issues.empty());
    StringList pending;
    pending.LoadFromFile(copy.wc.MetaFile(kFileCurrentCheckin));
    EXPECT_EQ(pending.Count(), 4);
    // Nothing of the tree is on the disk: only the metadata folder.
    for (const std::string& entry : ListTree(copy.tmp / "wc")) EXPECT_EQ(entry.rfind(".kelvra", 0), 0u) << entry;
}

// A stop set from the walk's progress ends Prepare before it saves the
// pending snapshot.
TEST(MemoryTree, AStopEndsCheckinPrepareBeforeItSavesAnything) {
    MemoryCopy copy;
    for (int f = 0; f < 600; ++f) copy.tree.AddFile(copy.wc.localRoot + "f" + std::to_string(f), "x");
    CancelToken stop;
    WalkOptions options;
    options.cancel = &stop;
    EXPECT_THROW_MSG(CheckinPrepare(copy.wc, nullptr, [&](int64_t) { stop.Cancel(); }, options), NetError,
                     "Aborted");
    EXPECT_FALSE(Exists(copy.wc.MetaFile(kFileCurrentCheckin)));
}

// The check-out would write over README.txt, which the local tree holds as
// Readme.txt: found by name on a tree that ignores letter case, by the
// probe's look in its folder on one that doesn't; a conflict only when the
// local file changed since last.local.
TEST(MemoryTree, TheCheckoutsProbePairsNamesIgnoringCaseOnEitherTree) {
    struct Row {
        MemoryLocalFs::Case letterCase;
        const char* local;
        Lines conflicts;
    };
    const Row rows[] = {
        {MemoryLocalFs::Case::Sensitive, "12345", {}},
        {MemoryLocalFs::Case::Sensitive, "123456", {"/README.txt"}},
        {MemoryLocalFs::Case::Insensitive, "12345", {}},
        {MemoryLocalFs::Case::Insensitive, "123456", {"/README.txt"}},
    };
    for (const Row& row : rows) {
        const bool insensitive = row.letterCase == MemoryLocalFs::Case::Insensitive;
        SCOPED_TRACE(std::string(insensitive ? "case-insensitive" : "case-sensitive") + ", local " + row.local);
        MemoryCopy copy(row.letterCase);
        copy.tree.AddFile(copy.wc.localRoot + "Readme.txt", row.local);
        const std::string value = copy.Value("/Readme.txt");
        const std::string at = value.substr(value.find('@') + 1);
        copy.Baseline(kFileLastLocal, {"/Readme.txt=5@" + at});
        StringList pending, baseline;
        pending.Add("/README.txt=7@20250102T000000");
        baseline.Add("/README.txt=5@20250101T000000");
        const CheckList items{{"/README.txt=mod", true}};
        EXPECT_EQ(FindConflicts(true, copy.wc, nullptr, items, LineViews(pending), LineViews(baseline)),
                  row.conflicts);
    }
}

// A check-out that only makes folders and deletes files works on the tree
// alone: over a session that never connects, the folder is made, the file
// deleted (one changed since last.local stays, a conflict), last.local
// follows and nothing is asked of a server.
TEST(MemoryTree, ACheckoutOfFoldersAndDeletionsRunsOnTheTreeAlone) {
    MemoryCopy copy;
    copy.tree.AddFile(copy.wc.localRoot + "old.txt", "old");
    copy.tree.AddFile(copy.wc.localRoot + "mine.txt", "changed here");
    const std::string value = copy.Value("/old.txt");
    const std::string stamp = value.substr(value.find('@') + 1);
    copy.Baseline(kFileLastLocal, {"/mine.txt=4@" + stamp, "/old.txt=" + value});
    copy.Baseline(kFileLastRemote, {"/mine.txt=4@20240101T000000", "/old.txt=3@20240101T000000"});
    copy.Baseline(kFileCurrentCheckout, {"/d=-1@20250101T000000"});
    FtpSession offline;
    RecordingLog log;
    const ApplyResult result =
        CheckoutApply(copy.wc, offline, CheckList{{"/d=new", true}, {"/mine.txt=del", true}, {"/old.txt=del", true}}, log);
    EXPECT_EQ(result.conflicts, (Lines{"/mine.txt"}));
    EXPECT_TRUE(result.failed.empty());
    EXPECT_EQ(copy.tree.Tree(copy.wc.localRoot), (Lines{"d/", "mine.txt"}));
    StringList local;
    local.LoadFromFile(copy.wc.MetaFile(kFileLastLocal));
    EXPECT_EQ(local.IndexOfPath("/old.txt"), -1);
    EXPECT_GE(local.IndexOfPath("/d"), 0);
    EXPECT_EQ(log.lines, (Lines{"<begin>", "Creating /d/....", "Removing /old.txt....", "Saving new cache.",
                                "Everything done.", "<done>"}));
}

// The apply's stop (ApplyOptions::cancel), set as its first entry is
// logged: the apply ends before the next one with "Aborted" and keeps what
// it completed.
TEST(MemoryTree, AStopEndsTheApplyBeforeItsNextEntry) {
    MemoryCopy copy;
    copy.tree.AddFile(copy.wc.localRoot + "old.txt", "old");
    copy.Baseline(kFileLastLocal, {"/old.txt=" + copy.Value("/old.txt")});
    copy.Baseline(kFileLastRemote, {"/old.txt=3@20240101T000000"});
    copy.Baseline(kFileCurrentCheckout, {"/d=-1@20250101T000000"});
    CancelToken stop;
    struct StoppingLog : RecordingLog {
        CancelToken* stop;
        void AddLine(const std::string& text) override {
            RecordingLog::AddLine(text);
            stop->Cancel();
        }
    } log;
    log.stop = &stop;
    ApplyOptions options;
    options.cancel = &stop;
    FtpSession offline;
    EXPECT_THROW_MSG(
        CheckoutApply(copy.wc, offline, CheckList{{"/d=new", true}, {"/old.txt=del", true}}, log, options),
        NetError, "Aborted");
    EXPECT_EQ(copy.tree.Tree(copy.wc.localRoot), (Lines{"d/", "old.txt"}));
    // The folder is saved as done; last.local's refresh is owed to the next run.
    StringList remote;
    remote.LoadFromFile(copy.wc.MetaFile(kFileLastRemote));
    EXPECT_GE(remote.IndexOfPath("/d"), 0);
    EXPECT_GE(remote.IndexOfPath("/old.txt"), 0);
    EXPECT_TRUE(Exists(copy.wc.MetaFile(kFileOwedLocal)));
}

// A check-out and a check-in round trip with neither a tree on disk nor a
// server: the in-memory Remote writes and reads the in-memory tree. Case
// on the local tree is ignored, as on macOS or Windows.
TEST(MemoryTree, ARoundTripRunsWithNoDiskTreeAndNoServer) {
    MemoryCopy copy(MemoryLocalFs::Case::Insensitive);
    auto server = std::make_shared<MemoryTree>();
    server->Put("/site/index.html", "<html>", std::time(nullptr) - 3600);
    server->Put("/site/img/logo.png", "PNG", std::time(nullptr) - 3600);
    MemoryRemote session(server);
    session.UseLocalTree(&copy.tree);
    session.Connect();
    RecordingLog log;
    const ApplyResult out = CheckoutApply(copy.wc, session, AllChecked(CheckoutPrepare(copy.wc, session).changes), log);
    EXPECT_TRUE(out.Clean());
    EXPECT_EQ(copy.tree.Tree(copy.wc.localRoot), (Lines{"img/", "img/logo.png", "index.html"}));
    EXPECT_EQ(copy.tree.Content(copy.wc.localRoot + "index.html"), "<html>");
    // Nothing left to do either way.
    EXPECT_TRUE(CheckinPrepare(copy.wc, &session).Empty());
    EXPECT_TRUE(CheckoutPrepare(copy.wc, session).Empty());

    copy.tree.AddFile(copy.wc.localRoot + "img/new.txt", "new\n", std::time(nullptr));
    ASSERT_EQ(copy.tree.RemoveFile(copy.wc.localRoot + "index.html"), 0);
    const PrepareResult in = CheckinPrepare(copy.wc, &session);
    EXPECT_EQ(in.changes.lines(), (Lines{"/img/new.txt=new", "/index.html=del"}));
    EXPECT_TRUE(CheckinApply(copy.wc, session, AllChecked(in.changes), log).Clean());
    EXPECT_EQ(server->Below("/site"), (std::map<std::string, std::string>{
                                          {"/img", "<dir>"}, {"/img/logo.png", "PNG"}, {"/img/new.txt", "new\n"}}));
    EXPECT_TRUE(CheckinPrepare(copy.wc, &session).Empty());
    EXPECT_TRUE(CheckoutPrepare(copy.wc, session).Empty());
    for (const std::string& entry : ListTree(copy.tmp / "wc")) EXPECT_EQ(entry.rfind(".kelvra", 0), 0u) << entry;
}

// Twins in another letter case on the server can't both stand on a local
// tree that ignores case: the one that is new there is a conflict, and the
// local file of the other's name is left as it is (as last applied, it
// would otherwise be replaced, and the server's file of its name never
// offered again).
TEST(MemoryTree, ATwinTheLocalTreeCantHoldIsAConflict) {
    MemoryCopy copy(MemoryLocalFs::Case::Insensitive);
    auto server = std::make_shared<MemoryTree>();
    server->Put("/site/index.html", "<html>", std::time(nullptr) - 3600);
    MemoryRemote session(server);
    session.UseLocalTree(&copy.tree);
    session.Connect();
    RecordingLog log;
    ASSERT_TRUE(CheckoutApply(copy.wc, session, AllChecked(CheckoutPrepare(copy.wc, session).changes), log).Clean());
    server->Put("/site/Index.html", "<HTML>, theirs", std::time(nullptr) - 60);
    const PrepareResult out = CheckoutPrepare(copy.wc, session);
    EXPECT_EQ(out.changes.lines(), (Lines{"/Index.html=new"}));
    const ApplyResult r = CheckoutApply(copy.wc, session, AllChecked(out.changes), log);
    EXPECT_EQ(r.conflicts, (Lines{"/Index.html"}));
    EXPECT_EQ(copy.tree.Tree(copy.wc.localRoot), (Lines{"index.html"}));
    EXPECT_EQ(copy.tree.Content(copy.wc.localRoot + "index.html"), "<html>");
    EXPECT_TRUE(CheckinPrepare(copy.wc, &session).Empty());
    EXPECT_EQ(CheckoutPrepare(copy.wc, session).changes.lines(), (Lines{"/Index.html=new"}));
}

}  // namespace
}  // namespace kelvra::test
