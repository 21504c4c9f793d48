// Check-out, check-in and the baseline refresh end to end against pyftpdlib.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "text/Errors.h"
#include "SyncFixture.h"

namespace kelvra::test {
namespace {

namespace fs = std::filesystem;

// The explicit length carries the string past its NUL, where construction from a plain pointer
// would stop after eight bytes. The CR LF pair and the non-text bytes would show up in a
// comparison if a transfer in ASCII mode had converted them.
const std::string kGif("GIF89a\r\n\0\x01\xff\r", 11);

// Takes its argument by value, so the caller's list keeps its order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Drops the values and the line order of a snapshot, so tests can compare which paths it records
// without depending on how it was written. Duplicate names survive the sort and would make such a
// comparison fail.
std::vector<std::string> NamesOf(const std::string& snapshotFile) {
    StringList list;
    list.LoadFromFile(snapshotFile);
    std::vector<std::string> names;
    for (const std::string& line : list.lines()) names.emplace_back(StringList::NameOf(line));
    return Sorted(names);
}

// Follows one check-out through its files: Prepare leaves the pending snapshot, Apply turns it
// into last.remote, writes last.local and removes the pending file. A second round then runs with
// no changes at all.
TEST_F(SyncTest, FirstCheckoutTakesTheWholeTreeFoldersFirst) {
    WriteFile(remote("/index.html"), "<p>hi</p>\nline2\n");
    WriteFile(remote("/img/logo.gif"), kGif);
    WriteFile(remote("/img/sub/deep.txt"), "deep");
    MakeDirs(remote("/docs"));
    MakeDirs(local("/img"));  // an existing folder counts as created

    PrepareResult prep = CheckoutPrepare(wc, session);
    // A folder comes before what lies in it, as "/img" before "/img/logo.gif". Apply works through
    // the list in this order, so a target folder exists by the time its files arrive.
    EXPECT_EQ(Lines(prep.changes),
              (std::vector<std::string>{"/docs=new", "/img=new", "/img/logo.gif=new", "/img/sub=new",
                                        "/img/sub/deep.txt=new", "/index.html=new"}));
    // Prepare may record what it saw but must not move the baseline. If last.remote were written
    // here, a check-out abandoned at this point would never be offered again.
    EXPECT_TRUE(Exists(meta(kFileCurrentCheckout)));
    EXPECT_FALSE(Exists(meta(kFileLastRemote)));

    // A known starting mode makes the TYPE commands below predictable: one switch to binary for
    // the GIF, one back for deep.txt, none for index.html. The mode is set before the command list
    // is cleared, so nothing sent here is counted.
    session.SetTransferType(TransferType::Ascii);
    server->ClearCommands();
    RecordingLog log;
    CheckoutApply(wc, session, AllChecked(prep.changes), log);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "<begin>",
                             "Creating /docs/....",
                             "Creating /img/....",
                             "Getting /img/logo.gif in BINARY mode....",
                             "   done",
                             "Creating /img/sub/....",
                             "Getting /img/sub/deep.txt in ASCII mode....",
                             "   done",
                             "Getting /index.html in ASCII mode....",
                             "   done",
                             "Saving new cache.",
                             "Everything done.",
                             "<done>",
                         }));
    // Progress names each entry by its index; transfers report more than once.
    log.progress.erase(std::unique(log.progress.begin(), log.progress.end()), log.progress.end());
    // Repeated reports for one entry were collapsed above, since their number depends on how a
    // transfer is split up. What remains is zero-based, so the last of six entries reads "5/6".
    EXPECT_EQ(log.progress, (std::vector<std::string>{"0/6 /docs", "1/6 /img", "2/6 /img/logo.gif",
                                                      "3/6 /img/sub", "4/6 /img/sub/deep.txt",
                                                      "5/6 /index.html"}));
    // The two folders that were created appear nowhere in this list, because making them is purely
    // local work.
    EXPECT_EQ(Transfers(), (std::vector<std::string>{"TYPE I", "RETR /site/img/logo.gif", "TYPE A",
                                                     "RETR /site/img/sub/deep.txt",
                                                     "RETR /site/index.html"}));
    // An ASCII transfer stores this platform's line ends, a binary one the
    // bytes as they came.
    EXPECT_EQ(TreeOf(localRoot()), (std::map<std::string, std::string>{
                                       {"/docs", "<dir>"},
                                       {"/img", "<dir>"},
                                       {"/img/logo.gif", kGif},
                                       {"/img/sub", "<dir>"},
                                       {"/img/sub/deep.txt", "deep"},
                                       {"/index.html", "<p>hi</p>\nline2\n"},
                                   }));
    const std::vector<std::string> all{"/docs", "/img", "/img/logo.gif", "/img/sub",
                                       "/img/sub/deep.txt", "/index.html"};
    // Both baselines must name the same six paths. A path missing from last.local would come back
    // as a new local file at the next check-in, and one missing from last.remote as a new remote
    // one.
    EXPECT_EQ(NamesOf(meta(kFileLastRemote)), all);
    EXPECT_EQ(NamesOf(meta(kFileLastLocal)), all);
    EXPECT_FALSE(Exists(meta(kFileCurrentCheckout)));

    // Nothing changed since: both sides list nothing, and applying the empty
    // list only saves the caches.
    EXPECT_TRUE(CheckinPrepare(wc).Empty());
    prep = CheckoutPrepare(wc, session);
    EXPECT_TRUE(prep.Empty());
    // Read before Apply runs, because Apply removes the pending file. The text is needed
    // afterwards to show that last.remote is that snapshot byte for byte.
    const std::string pending = ReadFile(meta(kFileCurrentCheckout));
    RecordingLog again;
    CheckoutApply(wc, session, AllChecked(prep.changes), again);
    EXPECT_EQ(again.lines, (std::vector<std::string>{"<begin>", "Saving new cache.",
                                                     "Everything done.", "<done>"}));
    EXPECT_EQ(ReadFile(meta(kFileLastRemote)), pending);
    EXPECT_FALSE(Exists(meta(kFileCurrentCheckout)));
}

// After a check-out sets the baselines, the local tree gets one edit, one deletion, a new file in
// an existing folder and a new folder, so a single check-in meets the kinds "mod", "del" and "new"
// for files and both "mod" and "new" for folders.
TEST_F(SyncTest, RoundTripCheckinMakesTheServerEqualTheLocalTree) {
    WriteFile(remote("/a.txt"), "a");
    WriteFile(remote("/b.txt"), "b");
    WriteFile(remote("/img/pic.gif"), kGif);
    WriteFile(remote("/old/x.txt"), "x");
    // Fixed old times on the server keep the comparison independent of how fast the test runs.
    // Snapshot times have a resolution of one second, so edits made right after a check-out could
    // otherwise carry the same time.
    SetTreeMTime(remoteSite(), kOld);
    CheckoutAll();

    WriteFile(local("/a.txt"), "a, edited");
    ASSERT_EQ(0, ::unlink(local("/b.txt").c_str()));
    WriteFile(local("/img/new.png"), kGif + "png");
    WriteFile(local("/docs/readme.txt"), "read me");
    // Times are set after the last file is written, because creating or removing an entry updates
    // the time of its folder. /img needs a time of its own: a folder's line holds -1 for the size,
    // so a changed time is what marks it "mod".
    for (const char* p : {"/a.txt", "/img", "/img/new.png", "/docs", "/docs/readme.txt"})
        SetMTime(local(p), kLater);

    PrepareResult prep = CheckinPrepare(wc);
    EXPECT_EQ(Lines(prep.changes),
              (std::vector<std::string>{"/a.txt=mod", "/b.txt=del", "/docs=new", "/docs/readme.txt=new",
                                        "/img=mod", "/img/new.png=new"}));
    session.SetTransferType(TransferType::Ascii);
    server->ClearCommands();
    RecordingLog log;
    CheckinApply(wc, session, AllChecked(prep.changes), log);
    // The "mod" folder /img sends nothing and logs nothing.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "<begin>",
                             "Uploading /a.txt in ASCII mode....",
                             "   done",
                             "Removing /b.txt....",
                             "Creating /docs/....",
                             "Uploading /docs/readme.txt in ASCII mode....",
                             "   done",
                             "Uploading /img/new.png in BINARY mode....",
                             "   done",
                             "Saving new cache.",
                             "Everything done.",
                             "<done>",
                         }));
    // Each file goes up under a temporary name and is renamed over its
    // target once the server has it whole.
    EXPECT_EQ(Transfers(), (std::vector<std::string>{
                               "STOR /site/.a.txt.kelvra-*", "RNTO /site/a.txt", "DELE /site/b.txt",
                               "MKD /site/docs", "STOR /site/docs/.readme.txt.kelvra-*",
                               "RNTO /site/docs/readme.txt", "TYPE I", "STOR /site/img/.new.png.kelvra-*",
                               "RNTO /site/img/new.png"}));
    // Compares names and contents over the whole trees, so it also catches a leftover temporary
    // file or a deletion that was logged but not carried out.
    EXPECT_EQ(TreeOf(remoteSite()), TreeOf(localRoot()));
    EXPECT_FALSE(Exists(meta(kFileCurrentCheckin)));
    EXPECT_TRUE(CheckinPrepare(wc).Empty());
    // Check-in has to refresh the remote baseline as well. Without that, the files just uploaded
    // would be listed here as remote changes and fetched back.
    EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());
}

// Unchecked entries of either direction are put back to their baseline
// state and offered again; the other side stays as it was.
TEST_F(SyncTest, UncheckedEntriesAreOfferedAgain) {
    // The same steps run in both directions; the flag picks the edited side, the Prepare and Apply
    // pair and the baseline file.
    struct Case {
        const char* text;
        bool checkout;
    };
    for (const Case c : {Case{"check-out", true}, Case{"check-in", false}}) {
        SCOPED_TRACE(c.text);
        // The second direction must not inherit the edits, snapshots and put-back lines of the
        // first.
        ResetTrees();
        WriteFile(remote("/a.txt"), "a");
        WriteFile(remote("/b.txt"), "b");
        SetTreeMTime(remoteSite(), kOld);
        CheckoutAll();

        // The side that gets edited is the source of the apply: the server for a check-out, the
        // local tree for a check-in. The opposite tree is captured below and must come out
        // unchanged.
        const std::string side = c.checkout ? remoteSite() : localRoot();
        WriteFile(side + "/a.txt", "a, edited");
        ASSERT_EQ(0, ::unlink((side + "/b.txt").c_str()));
        WriteFile(side + "/c.txt", "c");
        SetMTime(side + "/a.txt", kLater);
        const auto otherBefore = TreeOf(c.checkout ? localRoot() : remoteSite());

        // A check-out measures the server against last.remote, a check-in measures the local tree
        // against last.local, so the put-back has to happen in that file.
        const char* baselineName = c.checkout ? kFileLastRemote : kFileLastLocal;
        auto prepare = [&] { return c.checkout ? CheckoutPrepare(wc, session) : CheckinPrepare(wc); };
        PrepareResult prep = prepare();
        const std::vector<std::string> expected{"/a.txt=mod", "/b.txt=del", "/c.txt=new"};
        ASSERT_EQ(Lines(prep.changes), expected);

        // The put-back must work for the baseline's first line too.
        StringList baseline;
        // Moves the /a.txt line to the top and leaves the others in their order. Index 0 is a
        // valid hit while -1 means not found, so code that tested for an index above zero would
        // lose this line. It also lets baseline[0] stand for /a.txt below.
        baseline.LoadFromFile(meta(baselineName));
        std::stable_partition(baseline.lines().begin(), baseline.lines().end(),
                              [](const std::string& l) { return l.rfind("/a.txt=", 0) == 0; });
        baseline.SaveToFile(meta(baselineName));

        server->ClearCommands();
        RecordingLog log;
        // The three entries go in unchecked, so Apply has nothing to send and logs nothing between
        // its opening line and the saving of the cache.
        std::vector<ChangeItem> items = Items(prep.changes, {"/a.txt", "/b.txt", "/c.txt"});
        if (c.checkout)
            CheckoutApply(wc, session, items, log);
        else
            CheckinApply(wc, session, items, log);
        EXPECT_EQ(log.lines, (std::vector<std::string>{"<begin>", "Saving new cache.",
                                                       "Everything done.", "<done>"}));
        EXPECT_EQ(Transfers(), std::vector<std::string>{});
        EXPECT_EQ(TreeOf(c.checkout ? localRoot() : remoteSite()), otherBefore);

        StringList after;
        after.LoadFromFile(meta(baselineName));
        const int a = after.IndexOfPath("/a.txt");
        // Must stop the test on -1, since the value is used as an index in the next line.
        ASSERT_GE(a, 0);
        // The old line has to replace the one from the pending snapshot. With the new line in
        // place, the edit would count as already taken and would not be offered again.
        EXPECT_EQ(after[a], baseline[0]);
        // The new snapshot has no line for the deleted /b.txt, so its old one is added at the end.
        // Without it the deletion would be forgotten.
        EXPECT_EQ(after.lines().back(), baseline[baseline.IndexOfPath("/b.txt")]);
        // For an unchecked new entry the put-back works the other way: its line is taken out of
        // the snapshot, so the path still looks new next time.
        EXPECT_EQ(after.IndexOfPath("/c.txt"), -1);
        EXPECT_EQ(Lines(prepare().changes), expected);
    }
}

// A deleted folder with its files: the files go, the folder stays and is
// not offered again. A file gone already counts as removed.
TEST_F(SyncTest, DeletedFolderKeepsTheFolderAndRemovesItsFiles) {
    struct Case {
        const char* text;
        bool checkout;
    };
    for (const Case c : {Case{"check-out", true}, Case{"check-in", false}}) {
        SCOPED_TRACE(c.text);
        ResetTrees();
        WriteFile(remote("/old/a.txt"), "a");
        WriteFile(remote("/old/b.txt"), "b");
        WriteFile(remote("/keep.txt"), "k");
        CheckoutAll();

        // Deletes the folder with its files on the source side, which gives one "del" entry for
        // the folder and one for each file.
        fs::remove_all((c.checkout ? remoteSite() : localRoot()) + "/old");
        PrepareResult prep = c.checkout ? CheckoutPrepare(wc, session) : CheckinPrepare(wc);
        ASSERT_EQ(Lines(prep.changes),
                  (std::vector<std::string>{"/old=del", "/old/a.txt=del", "/old/b.txt=del"}));
        // In the check-out case one target is already gone when Apply reaches it. The log expected
        // below is the same for both directions, with no failure line for that file.
        if (c.checkout) ASSERT_EQ(0, ::unlink(local("/old/b.txt").c_str()));

        server->ClearCommands();
        RecordingLog log;
        if (c.checkout)
            CheckoutApply(wc, session, AllChecked(prep.changes), log);
        else
            CheckinApply(wc, session, AllChecked(prep.changes), log);
        EXPECT_EQ(log.lines, (std::vector<std::string>{
                                 "<begin>", "[not imp] Removing dir /old/....",
                                 "Removing /old/a.txt....", "Removing /old/b.txt....",
                                 "Saving new cache.", "Everything done.", "<done>"}));
        const std::string kept = c.checkout ? localRoot() : remoteSite();
        // The emptied folder is still there on the receiving side, while the file outside it is
        // untouched.
        EXPECT_EQ(TreeOf(kept),
                  (std::map<std::string, std::string>{{"/keep.txt", "k"}, {"/old", "<dir>"}}));
        // Two DELE commands and no RMD: the folder entry is logged but sends nothing.
        if (!c.checkout)
            EXPECT_EQ(Transfers(),
                      (std::vector<std::string>{"DELE /site/old/a.txt", "DELE /site/old/b.txt"}));
        // The kept folder must also leave the baseline of the source side, or it would be listed
        // as "del" at every run. A failure prints the entries that remained.
        PrepareResult next = c.checkout ? CheckoutPrepare(wc, session) : CheckinPrepare(wc);
        EXPECT_TRUE(next.Empty()) << next.changes.Text();
    }
}

// A refused retrieval in the middle fails that entry alone: the others are
// fetched, the failed one keeps its earlier local file and its baseline
// line, and it is all the next Prepare offers.
TEST_F(SyncTest, FailedRetrievalFailsOnlyItsEntry) {
    // Each file first holds its own path and later the path with "2" added, so the contents tell
    // which version of which file arrived.
    for (const char* p : {"/a.txt", "/b.txt", "/c.txt"}) WriteFile(remote(p), p);
    SetTreeMTime(remoteSite(), kOld);
    CheckoutAll();
    for (const char* p : {"/a.txt", "/b.txt", "/c.txt"}) WriteFile(remote(p), std::string(p) + "2");
    // The second round of writes gets its own fixed time, so the three files differ from their
    // baseline lines in time as well as in size.
    SetTreeMTime(remoteSite(), kLater);

    PrepareResult prep = CheckoutPrepare(wc, session);
    ASSERT_EQ(Lines(prep.changes),
              (std::vector<std::string>{"/a.txt=mod", "/b.txt=mod", "/c.txt=mod"}));
    const std::string lastLocal = ReadFile(meta(kFileLastLocal));

    // Removing the file between Prepare and Apply leaves its entry in the list while the server
    // can no longer deliver it.
    ASSERT_EQ(0, ::unlink(remote("/b.txt").c_str()));
    RecordingLog log;
    const ApplyResult r = CheckoutApply(wc, session, AllChecked(prep.changes), log);
    // The reason is the text of the server's refusal, and it is used unchanged in the entry's own
    // log line and in the closing summary.
    EXPECT_EQ(r.failed, (std::vector<FailedEntry>{{"/b.txt", "No such file or directory."}}));
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "<begin>", "Getting /a.txt in ASCII mode....", "   done",
                             "Getting /b.txt in ASCII mode....", "   failed: No such file or directory.",
                             "Getting /c.txt in ASCII mode....", "   done", "Saving new cache.",
                             "Everything done.", "1 entry failed:",
                             "   /b.txt: No such file or directory.", "<done>"}));
    // /b.txt still holds its first content, so a refused retrieval must not empty or remove the
    // file that is already there.
    EXPECT_EQ(TreeOf(localRoot()), (std::map<std::string, std::string>{
                                       {"/a.txt", "/a.txt2"}, {"/b.txt", "/b.txt"}, {"/c.txt", "/c.txt2"}}));
    // The pending snapshot goes away even though an entry failed. The retry rests on the old
    // baseline line of /b.txt, not on this file.
    EXPECT_FALSE(Exists(meta(kFileCurrentCheckout)));
    // last.local: the fetched files' new values, /b.txt's line as it was.
    StringList before, after;
    before.SetText(lastLocal);
    after.LoadFromFile(meta(kFileLastLocal));
    EXPECT_EQ(after.Value("/b.txt"), before.Value("/b.txt"));
    EXPECT_NE(after.Value("/a.txt"), before.Value("/a.txt"));

    // The file comes back with the second content and a current time, so it differs from the line
    // kept since the first check-out and is offered as "mod", not "new".
    WriteFile(remote("/b.txt"), "/b.txt2");
    prep = CheckoutPrepare(wc, session);
    EXPECT_EQ(Lines(prep.changes), std::vector<std::string>{"/b.txt=mod"});
    RecordingLog second;
    EXPECT_TRUE(CheckoutApply(wc, session, AllChecked(prep.changes), second).Clean());
    EXPECT_EQ(TreeOf(localRoot()), TreeOf(remoteSite()));
    // The fetched files must have been recorded in last.local, or their new sizes and times would
    // look like local edits.
    EXPECT_TRUE(CheckinPrepare(wc).Empty());
}

// An apply the user stops (the sink says so, the session is aborted) at its
// second entry keeps the first in the baseline and leaves the rest pending,
// in both directions; the pending snapshot stays for a rerun.
TEST_F(SyncTest, StoppedApplyKeepsWhatItCompleted) {
    // Stops when the apply reaches entry `at`.
    class StoppingLog : public RecordingLog {
    public:
        // Holds the session by reference, so it must not outlive it. The index counts from zero: 1
        // stops at the second entry.
        StoppingLog(FtpSession& s, int at) : session_(s), at_(at) {}
        // The report is recorded before the stop. The flag is set ahead of Abort, so Stopped
        // already answers true when the apply notices the broken session, and it keeps repeated
        // reports for the same entry from aborting again.
        void Progress(int index, int count, const std::string& path, int64_t done,
                      int64_t total) override {
            RecordingLog::Progress(index, count, path, done, total);
            if (index == at_ && !stopped_) {
                stopped_ = true;
                session_.Abort();
            }
        }
        bool Stopped() const override { return stopped_; }

    private:
        FtpSession& session_;
        int at_;
        bool stopped_ = false;
    };
    // A plain text search that includes the "=", so a path does not match a longer one that begins
    // with it. It would match a path in a subfolder ending the same way, which cannot occur with
    // the root-level files used here.
    auto baselineHas = [this](const char* file, const std::string& path) {
        return ReadFile(meta(file)).find(path + "=") != std::string::npos;
    };

    for (const char* p : {"/a.txt", "/b.txt", "/c.txt"}) WriteFile(remote(p), p);
    const std::vector<ChangeItem> down = AllChecked(CheckoutPrepare(wc, session).changes);
    StoppingLog stopDown(session, 1);
    // A stop leaves the apply as an exception, unlike a refused entry, which is collected in the
    // result while the rest goes on.
    EXPECT_THROW_MSG(CheckoutApply(wc, session, down, stopDown), NetError, "Aborted");
    // The interrupted /b.txt must leave neither a partial file nor a temporary one behind.
    EXPECT_EQ(TreeOf(localRoot()), (std::map<std::string, std::string>{{"/a.txt", "/a.txt"}}));
    EXPECT_TRUE(baselineHas(kFileLastRemote, "/a.txt"));
    EXPECT_FALSE(baselineHas(kFileLastRemote, "/b.txt"));
    EXPECT_FALSE(baselineHas(kFileLastRemote, "/c.txt"));
    // The local refresh of /a.txt is owed: the next run completes it first.
    EXPECT_TRUE(baselineHas(kFileOwedLocal, "/a.txt"));
    EXPECT_TRUE(Exists(meta(kFileCurrentCheckout)));
    // The aborted session has to be connected again, because the check-out Prepare reads the
    // server's tree.
    session.Connect();
    EXPECT_EQ(Lines(CheckoutPrepare(wc, session).changes),
              (std::vector<std::string>{"/b.txt=new", "/c.txt=new"}));
    // Without the owed refresh, /a.txt would be on disk but absent from last.local and would be
    // offered here as a new local file.
    EXPECT_TRUE(Lines(CheckinPrepare(wc).changes).empty());

    ResetTrees();
    for (const char* p : {"/a.txt", "/b.txt", "/c.txt"}) WriteFile(local(p), p);
    const std::vector<ChangeItem> up = AllChecked(CheckinPrepare(wc).changes);
    // Stopped as /c.txt begins: /a.txt's rename went out with /b.txt's
    // store and is done; /b.txt's waited for /c.txt's, so /b.txt is not
    // done and its temporary file is left for the next run to remove.
    StoppingLog stopUp(session, 2);
    EXPECT_THROW_MSG(CheckinApply(wc, session, up, stopUp), NetError, "Aborted");
    std::map<std::string, std::string> remoteNow = TreeOf(remoteSite());
    // Has to hold before the map's first element is used. The temporary file comes first because
    // "." sorts before "a".
    ASSERT_EQ(remoteNow.size(), 2u);
    EXPECT_EQ(remoteNow.begin()->first.rfind("/.b.txt.kelvra-", 0), 0u);
    // The map's keys start with a slash, while the check takes the bare file name.
    EXPECT_TRUE(IsTemporaryName(remoteNow.begin()->first.substr(1)));
    EXPECT_EQ(remoteNow.begin()->second, "/b.txt");
    EXPECT_EQ(remoteNow["/a.txt"], "/a.txt");
    EXPECT_TRUE(baselineHas(kFileLastLocal, "/a.txt"));
    EXPECT_FALSE(baselineHas(kFileLastLocal, "/b.txt"));
    EXPECT_TRUE(Exists(meta(kFileCurrentCheckin)));
    EXPECT_FALSE(Exists(meta(kFileLastRemote)));  // the remote refresh needs the session
    // This Prepare needs no new connection, since it compares the local tree with last.local. The
    // temporary file is on the server and so plays no part in it.
    EXPECT_EQ(Lines(CheckinPrepare(wc).changes),
              (std::vector<std::string>{"/b.txt=new", "/c.txt=new"}));
}

// A local folder or delete that can't be done fails its entry with a reason
// that names what stands in the way; entries below a folder that could not
// be made fail unsent, and their baseline lines stay.
TEST_F(SyncTest, CheckoutLocalFailuresFailTheirEntries) {
    // The snapshots are written by hand, so a case can combine lines, checked entries and
    // obstacles freely. An obstacle of nullptr means that nothing stands in the way.
    struct Case {
        const char* text;
        std::vector<std::string> pendingLines;   // currentcheckout.remote
        std::vector<std::string> baselineLines;  // last.remote
        std::vector<ChangeItem> items;
        const char* localFile;  // a file that stands in the way
        bool localIsFolder;     // ... or a folder
        std::vector<FailedEntry> failed;  // reasons with "@" for the local root
    };
    // /a is unchecked and is therefore not made. Creating /a/b then fails for lack of its parent,
    // and /a/b/c.txt fails because of /a/b without a retrieval being tried. The result has two
    // failures, and /a is not among them.
    const Case cases[] = {
        {"the parent folder is missing", {"/a=-1@20010101T120000", "/a/b=-1@20010101T120000",
                                          "/a/b/c.txt=1@20010101T120000"}, {},
         {{"/a=new", false}, {"/a/b=new", true}, {"/a/b/c.txt=new", true}}, nullptr, false,
         {{"/a/b", "@a/b: No such file or directory"},
          {"/a/b/c.txt", "the folder /a/b could not be created"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Clearing the local root takes the metadata folder with it, so that folder is made again
        // before the snapshots are saved.
        fs::remove_all(localRoot());
        MakeDirs(wc.metaDir);
        StringList pending, baseline;
        pending.lines() = c.pendingLines;
        baseline.lines() = c.baselineLines;
        pending.SaveToFile(meta(kFileCurrentCheckout));
        baseline.SaveToFile(meta(kFileLastRemote));
        if (c.localFile) {
            // Writing a file below the path turns the obstacle into a folder that is not empty.
            if (c.localIsFolder)
                WriteFile(local(c.localFile) + "/inside", "i");
            else
                WriteFile(local(c.localFile), "f");
        }
        server->ClearCommands();
        RecordingLog log;
        std::vector<FailedEntry> failed = c.failed;
        // The local root is known only at run time, so the table marks it with "@". The root
        // brings its own trailing slash, which is why "@a/b" has none after the mark.
        for (FailedEntry& f : failed)
            if (f.reason[0] == '@') f.reason = wc.localRoot + f.reason.substr(1);
        EXPECT_EQ(CheckoutApply(wc, session, c.items, log).failed, failed);
        // The log ends with the summary heading, one line per failure and "<done>". With two
        // failures the heading is fourth from the end, at size - 2 - 2.
        EXPECT_EQ(log.lines[log.lines.size() - 2 - failed.size()],
                  std::to_string(failed.size()) + (failed.size() == 1 ? " entry" : " entries") + " failed:");
        EXPECT_EQ(Transfers(), std::vector<std::string>{});
        // Neither the failed entries nor the unchecked one may enter the baseline, so its text is
        // the same as before the apply.
        EXPECT_EQ(ReadFile(meta(kFileLastRemote)), baseline.Text());
        // A last.local that was not written counts the same as an empty one.
        EXPECT_EQ(Exists(meta(kFileLastLocal)) ? ReadFile(meta(kFileLastLocal)) : "", "");
    }
}

// A hand-edited snapshot can't make an apply touch anything outside the
// local root (or beyond FTPDir on the server), nor the metadata folder: the
// entry fails unsent, and the apply goes on.
TEST_F(SyncTest, PathsLeavingTheRootAreRefused) {
    struct Case {
        const char* text;
        bool checkout;
        std::string line;  // pending or baseline line of the path
        std::string item;
        std::string reason;
    };
    const std::string outside = "refused: the path is not valid inside the working copy";
    // In "/a/../../evil" the first ".." returns to the root and the second leaves it, so looking
    // at the start of the path alone would not catch it. The empty path has the same reason as
    // those that climb out.
    const Case cases[] = {
        {"download above the root", true, "/../evil.txt=4@20010101T120000", "/../evil.txt=new", outside},
        {"folder above the root", true, "/a/../../evil=-1@20010101T120000", "/a/../../evil=new", outside},
        {"local delete above the root", true, "/../evil.txt=4@20010101T120000", "/../evil.txt=del", outside},
        {"download into the metadata folder", true, "/.kelvra/ftp.ini=4@20010101T120000",
         "/.kelvra/ftp.ini=new", "refused: the path lies in the metadata folder"},
        {"empty path", true, "=4@20010101T120000", "=new", outside},
        {"upload from above the root", false, "/../evil.txt=4@20010101T120000", "/../evil.txt=new",
         outside},
        {"remote delete above the root", false, "/../evil.txt=4@20010101T120000", "/../evil.txt=del",
         outside},
    };
    // Marker files sit one level above the local root and above the server's site folder, exactly
    // where "/../evil.txt" would lead. A delete, download or upload that got through would change
    // or remove them.
    WriteFile(tmp / "evil.txt", "evil");
    WriteFile(tmp / "remote/evil.txt", "evil");
    const std::string ini = ReadFile(meta(kFileFtpIni));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const bool del = StringList::ValueOf(c.item) == "del";
        StringList lines;
        lines.Add(c.line);
        // A deletion is known from its baseline line and a new entry from its pending line, so the
        // line goes into the file that matches both the kind and the direction.
        lines.SaveToFile(meta(c.checkout ? (del ? kFileLastRemote : kFileCurrentCheckout)
                                         : (del ? kFileLastLocal : kFileCurrentCheckin)));
        server->ClearCommands();
        RecordingLog log;
        const std::string path(StringList::NameOf(c.item));
        const ApplyResult r = c.checkout ? CheckoutApply(wc, session, {{c.item, true}}, log)
                                         : CheckinApply(wc, session, {{c.item, true}}, log);
        EXPECT_EQ(r.failed, (std::vector<FailedEntry>{{path, c.reason}}));
        // Index 2 follows "<begin>" and the line announcing the entry.
        EXPECT_EQ(log.lines[2], "   failed: " + c.reason);
        EXPECT_EQ(Transfers(), std::vector<std::string>{});
        EXPECT_EQ(ReadFile(tmp / "evil.txt"), "evil");
        EXPECT_EQ(ReadFile(tmp / "remote/evil.txt"), "evil");
        EXPECT_FALSE(Exists(tmp / "evil"));
        EXPECT_EQ(ReadFile(meta(kFileFtpIni)), ini);
        // Snapshots left by one case would feed the next. Removing a file that does not exist is
        // not an error here.
        for (const char* f : {kFileLastRemote, kFileLastLocal, kFileCurrentCheckout, kFileCurrentCheckin})
            fs::remove(meta(f));
    }
}

// Needs no server: the check works from the baseline file and the list of entries alone.
TEST(MassDelete, CountsCheckedDeletesAgainstTheBaseline) {
    TempDir tmp;
    WorkingCopy wc;
    wc.localRoot = tmp.path() + "/";
    wc.metaDir = wc.localRoot + ".kelvra/";
    MakeDirs(wc.metaDir);
    StringList baseline;
    for (int i = 0; i < 10; ++i) baseline.Add("/f" + std::to_string(i) + "=1@20010101T120000");
    // A blank line must not count as an entry; the total expected below stays at 10.
    baseline.Add("");
    baseline.SaveToFile(wc.MetaFile(kFileLastLocal));

    std::vector<ChangeItem> items;
    for (int i = 0; i < 5; ++i) items.push_back({"/f" + std::to_string(i) + "=del", true});
    // An unchecked delete and a checked new entry are added to show that neither raises the number
    // of deletes.
    items.push_back({"/f5=del", false});
    items.push_back({"/n=new", true});
    MassDeleteCheck check = CheckMassDelete(wc, false, items);
    EXPECT_EQ(check.checkedDeletes, 5);
    EXPECT_EQ(check.baselineEntries, 10);
    // Five of ten is exactly half and still passes. Checking /f5 below makes it six of ten, which
    // exceeds the limit.
    EXPECT_FALSE(check.Exceeds());
    items[5].checked = true;
    EXPECT_TRUE(CheckMassDelete(wc, false, items).Exceeds());
    // No last.remote: nothing to wipe.
    EXPECT_FALSE(CheckMassDelete(wc, true, items).Exceeds());
}

}  // namespace
}  // namespace kelvra::test
