// The engine over the in-memory server (MemoryRemote): what a site several
// people change needs of check-out and check-in, with the server's side
// changed, refused or dropped at the very operation a case chooses; no
// server process, no protocol. The protocol's own behaviour is tested
// against real servers in the other sync tests.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MemoryRemote.h"
#include "SyncFixture.h"
#include "remote/SessionPool.h"
#include "text/Errors.h"
#include "text/Files.h"
#include "text/Settings.h"

namespace kelvra::test {
namespace {

namespace fs = std::filesystem;

constexpr time_t kEdit = 1044187200;   // 2003-02-02 12:00 UTC
constexpr time_t kEdit2 = 1075723200;  // 2004-02-02 12:00 UTC

// The file name of path (after its last "/").
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A working copy in local/ against /site of an in-memory server.
class OnMemory : public ::testing::Test {
protected:
    void SetUp() override {
        MakeDirs(tmp / "local");
        tree->MakeFolders("/site");
        wc = NewSiteCheckout(tmp / "local", "127.0.0.1");
        wc.reconnectPause = [](int) { return std::chrono::milliseconds(0); };
        session.Connect();
    }

    std::string local(const std::string& rel) const { return tmp / ("local" + rel); }
    void PutRemote(const std::string& rel, const std::string& bytes, time_t when = kEdit) {
        tree->Put("/site" + rel, bytes, when);
    }
    void PutLocal(const std::string& rel, const std::string& bytes, time_t when = kEdit) {
        WriteFile(local(rel), bytes);
        SetMTime(local(rel), when);
    }
    std::string Remote(const std::string& rel) const { return tree->Read("/site" + rel).value_or("<gone>"); }
    std::string Local(const std::string& rel) const { return Exists(local(rel)) ? ReadFile(local(rel)) : "<gone>"; }
    std::map<std::string, std::string> RemoteTree() const { return tree->Below("/site"); }

    ApplyResult Checkout(const ApplyOptions& options = {}) {
        RecordingLog log;
        return CheckoutApply(wc, session, AllChecked(CheckoutPrepare(wc, session).changes), log, options);
    }
    ApplyResult Checkin(const ApplyOptions& options = {}) {
        RecordingLog log;
        return CheckinApply(wc, session, AllChecked(CheckinPrepare(wc, &session).changes), log, options);
    }
    // Both trees, every record of them and the hooks gone, as before a
    // first check-out (the settings stay): for a test of several cases.
    void Clear() {
        tree->Remove("/site");
        tree->MakeFolders("/site");
        for (auto& e : fs::directory_iterator(tmp / "local"))
            if (e.path().filename() != kMetaDirName) fs::remove_all(e.path());
        for (const char* f : {kFileLastRemote, kFileLastLocal, kFileCurrentCheckout, kFileCurrentCheckin,
                              kFileOwedRemote, kFileOwedLocal})
            fs::remove(wc.MetaFile(f));
        session.ClearHooks();
    }
    // A first check-out of files given as path -> bytes, both sides then equal.
    void Start(const std::map<std::string, std::string>& files) {
        for (const auto& [path, bytes] : files) PutRemote(path, bytes, kEdit - 86400);
        ASSERT_TRUE(Checkout().Clean());
        ASSERT_TRUE(CheckinPrepare(wc, &session).Empty());
        ASSERT_TRUE(CheckoutPrepare(wc, session).Empty());
    }
    // A hook that runs step once, right before the first operation verb on
    // a path whose file name is name or a temporary name for it.
    void Before(const std::string& verb, const std::string& name, std::function<void()> step) {
        auto pending = std::make_shared<std::function<void()>>(std::move(step));
        session.AddHook([verb, name, pending](const MemoryOp& op) {
            const std::string file = NameOf(op.path);
            if (*pending && op.verb == verb && (file == name || IsTemporaryNameFor(file, name)))
                std::exchange(*pending, nullptr)();
            return MemoryFault::None;
        });
    }
    // A hook that answers every operation verb on exactly path with fault.
    void Fault(const std::string& verb, const std::string& path, MemoryFault fault) {
        session.AddHook([=](const MemoryOp& op) {
            return op.verb == verb && op.path == path ? fault : MemoryFault::None;
        });
    }
    // Drops the first session's connection once, at the first operation
    // for which drop says so (the test's flag dropped set then).
    void DropOnce(bool& dropped, std::function<bool(const MemoryOp&)> drop) {
        session.AddHook([&dropped, drop](const MemoryOp& op) {
            if (dropped || !drop(op)) return MemoryFault::None;
            dropped = true;
            return MemoryFault::Drop;
        });
    }
    // Extra sessions of a pool whose logins are all refused: the first
    // session runs every step, as the pool runs them (deterministically).
    SessionPool::Opener RefusedExtras() {
        return [this](TraceFn) {
            auto extra = std::make_unique<MemoryRemote>(tree);
            extra->AddHook([](const MemoryOp& op) { return op.verb == "connect" ? MemoryFault::Refuse : MemoryFault::None; });
            return extra;
        };
    }
    int Count(const std::string& op) const {
        const std::vector<std::string> all = session.Ops();
        return static_cast<int>(std::count(all.begin(), all.end(), op));
    }

    TempDir tmp;
    std::shared_ptr<MemoryTree> tree = std::make_shared<MemoryTree>();
    MemoryRemote session{tree};
    WorkingCopy wc;
};

// Each direction's refresh takes in only what it wrote: a local edit not
// checked in yet is still offered to the check-in, a colleague's change
// still offered to the check-out, and each then goes its way.
TEST_F(OnMemory, EachDirectionKeepsTheOtherSidesChangesOffered) {
    Start({{"/a.txt", "a1"}, {"/b.txt", "b1"}});
    PutLocal("/a.txt", "a2, mine");
    PutRemote("/b.txt", "b2, theirs");
    EXPECT_EQ(Lines(CheckoutPrepare(wc, session).changes), std::vector<std::string>{"/b.txt=mod"});
    EXPECT_TRUE(Checkout().Clean());
    EXPECT_EQ(Local("/b.txt"), "b2, theirs");
    PutRemote("/c.txt", "c, theirs");
    EXPECT_EQ(Lines(CheckinPrepare(wc, &session).changes), std::vector<std::string>{"/a.txt=mod"});
    EXPECT_TRUE(Checkin().Clean());
    EXPECT_EQ(Remote("/a.txt"), "a2, mine");
    EXPECT_EQ(Lines(CheckoutPrepare(wc, session).changes), std::vector<std::string>{"/c.txt=new"});
    EXPECT_TRUE(Checkout().Clean());
    EXPECT_EQ(RemoteTree(), (std::map<std::string, std::string>{
                                {"/a.txt", "a2, mine"}, {"/b.txt", "b2, theirs"}, {"/c.txt", "c, theirs"}}));
    EXPECT_EQ(TreeOf(local("")), RemoteTree());
}

// The other side changes at the very moment the apply writes the entry
// before (its download or upload, the hook's chosen operation): the file
// the apply reaches after that is left as the other side made it, a
// conflict that stays offered; --overwrite replaces it. The probe at the
// start saw the file unchanged, so only the check right before the write
// can tell.
TEST_F(OnMemory, AChangeAtTheMomentOfTheWriteBeforeIsAConflict) {
    struct Case {
        const char* text;
        bool checkout, deleted, overwrite;
    } cases[] = {
        {"a local edit while the file before downloads", true, false, false},
        {"a local edit of a file the check-out deletes", true, true, false},
        {"a colleague's edit while the file before uploads", false, false, false},
        {"a colleague's edit of a file the check-in deletes", false, true, false},
        {"--overwrite replaces a local edit", true, false, true},
        {"--overwrite replaces a colleague's edit", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Clear();
        Start({{"/a.txt", "a1"}, {"/z.txt", "z1"}});
        if (c.checkout) {
            PutRemote("/a.txt", "a2, theirs");
            c.deleted ? tree->Remove("/site/z.txt") : PutRemote("/z.txt", "z2, theirs");
        } else {
            PutLocal("/a.txt", "a2, mine");
            c.deleted ? (void)::unlink(local("/z.txt").c_str()) : PutLocal("/z.txt", "z2, mine");
        }
        PrepareResult prep = c.checkout ? CheckoutPrepare(wc, session) : CheckinPrepare(wc, &session);
        ASSERT_TRUE(prep.conflicts.empty());
        const std::string during = "z3, made during the apply";
        bool stepped = false;
        Before(c.checkout ? "get" : "put", "a.txt", [&] {
            stepped = true;
            c.checkout ? PutLocal("/z.txt", during, kEdit2) : PutRemote("/z.txt", during, kEdit2);
        });
        ApplyOptions options;
        options.overwrite = c.overwrite;
        // No listing is fresh enough (ftp.ini's RelistAfter in place of the
        // option's 5 s).
        wc.settings.SetValue(kKeyRelistAfter, "0");
        RecordingLog log;
        ApplyResult r = c.checkout ? CheckoutApply(wc, session, AllChecked(prep.changes), log, options)
                                   : CheckinApply(wc, session, AllChecked(prep.changes), log, options);
        ASSERT_TRUE(stepped);
        EXPECT_TRUE(r.failed.empty());
        EXPECT_EQ(Local("/a.txt"), Remote("/a.txt"));
        const std::string otherSide = c.checkout ? Local("/z.txt") : Remote("/z.txt");
        if (c.overwrite) {
            EXPECT_TRUE(r.conflicts.empty());
            EXPECT_EQ(otherSide, c.checkout ? "z2, theirs" : "z2, mine");
            continue;
        }
        EXPECT_EQ(r.conflicts, std::vector<std::string>{"/z.txt"});
        EXPECT_EQ(otherSide, during);
        const auto at = std::find(log.lines.begin(), log.lines.end(),
                                  std::string(c.deleted    ? "Removing /z.txt...."
                                              : c.checkout ? "Getting /z.txt in ASCII mode...."
                                                           : "Uploading /z.txt in ASCII mode...."));
        ASSERT_NE(at, log.lines.end());
        EXPECT_EQ(*(at + 1), "   conflict: changed on both sides");
        for (const auto& [path, bytes] : RemoteTree()) EXPECT_FALSE(IsTemporaryName(NameOf(path))) << path;
        for (const auto& [path, bytes] : TreeOf(local(""))) EXPECT_FALSE(IsTemporaryName(NameOf(path))) << path;
        prep = c.checkout ? CheckoutPrepare(wc, session) : CheckinPrepare(wc, &session);
        EXPECT_EQ(Lines(prep.changes), std::vector<std::string>{c.deleted ? "/z.txt=del" : "/z.txt=mod"});
        EXPECT_EQ(prep.conflicts, std::vector<std::string>{"/z.txt"});
    }
}

// A refusal fails its own entry alone, in either direction: the others
// complete, the failure is logged under the entry's line with the server's
// text, and the next Prepare offers that entry alone.
TEST_F(OnMemory, ARefusalFailsItsEntryAlone) {
    for (int i = 0; i < 20; ++i) PutRemote("/f" + std::to_string(i / 10) + std::to_string(i % 10), "x");
    Fault("get", "/site/f07", MemoryFault::Refuse);
    RecordingLog log;
    ApplyResult r = CheckoutApply(wc, session, AllChecked(CheckoutPrepare(wc, session).changes), log);
    ASSERT_EQ(r.failed.size(), 1u);
    EXPECT_EQ(r.failed[0].path, "/f07");
    const auto at = std::find(log.lines.begin(), log.lines.end(), "Getting /f07 in BINARY mode....");
    ASSERT_NE(at, log.lines.end());
    EXPECT_EQ(at[1], "   failed: refused by the test");
    EXPECT_EQ(TreeOf(local("")).size(), 19u);
    EXPECT_EQ(Lines(CheckoutPrepare(wc, session).changes), std::vector<std::string>{"/f07=new"});

    // A refused deletion on the server of a file still there fails too.
    ::unlink(local("/f03").c_str());
    ::unlink(local("/f04").c_str());
    Fault("delete", "/site/f03", MemoryFault::Refuse);
    r = Checkin();
    ASSERT_EQ(r.failed.size(), 1u);
    EXPECT_EQ(r.failed[0].path, "/f03");
    EXPECT_EQ(Remote("/f03"), "x");
    EXPECT_EQ(Remote("/f04"), "<gone>");
    EXPECT_EQ(Lines(CheckinPrepare(wc, &session).changes), std::vector<std::string>{"/f03=del"});
}

// A folder the server shows but won't list may hold anything: a check-in
// writes nothing into it unseen. The edit there is a conflict; the other
// entries go their way.
TEST_F(OnMemory, AFolderTheServerWontListGetsNothingWrittenUnseen) {
    Start({{"/d/x.txt", "ours"}, {"/y.txt", "ours"}});
    PutRemote("/d/x.txt", "a colleague's", kEdit2);
    PutLocal("/d/x.txt", "mine", kEdit2);
    PutLocal("/y.txt", "mine too", kEdit2);
    Fault("list", "/site/d/", MemoryFault::Refuse);
    const ApplyResult r = Checkin();
    EXPECT_EQ(r.conflicts, std::vector<std::string>{"/d/x.txt"});
    EXPECT_EQ(Remote("/d/x.txt"), "a colleague's");
    EXPECT_EQ(Remote("/y.txt"), "mine too");
}

// With Retries=0, a connection dropped at a chosen transfer ends the apply
// with the network's error; what completed before stays done, and the run after a
// new login fetches only the rest.
TEST_F(OnMemory, ADroppedConnectionEndsTheApplyKeepingWhatCompleted) {
    wc.settings.SetValue(kKeyRetries, "0");  // as it always did
    wc.settings.SaveToFile(wc.MetaFile(kFileFtpIni));
    for (const char* p : {"/a.txt", "/b.txt", "/c.txt", "/d.txt"}) PutRemote(p, p);
    bool dropped = false;
    session.AddHook([&](const MemoryOp& op) {
        if (dropped || op.verb != "get" || op.path != "/site/c.txt") return MemoryFault::None;
        dropped = true;
        return MemoryFault::Drop;
    });
    RecordingLog log;
    EXPECT_THROW_MSG(CheckoutApply(wc, session, AllChecked(CheckoutPrepare(wc, session).changes), log), NetError,
                     "Connection lost (dropped by the test)");
    EXPECT_EQ(TreeOf(local("")), (std::map<std::string, std::string>{{"/a.txt", "/a.txt"}, {"/b.txt", "/b.txt"}}));
    session.Connect();
    session.ClearOps();
    EXPECT_EQ(Lines(CheckoutPrepare(wc, session).changes), (std::vector<std::string>{"/c.txt=new", "/d.txt=new"}));
    EXPECT_TRUE(Checkout().Clean());
    EXPECT_EQ(Count("get /site/a.txt") + Count("get /site/b.txt"), 0);
    EXPECT_EQ(TreeOf(local("")), RemoteTree());
}

// A server that can't rename takes every upload under its own name once the
// first rename was refused as unsupported, said once in the log; no
// temporary file is left.
TEST_F(OnMemory, AServerThatCantRenameGetsUploadsInPlace) {
    session.SetCantRename(true);
    for (const char* p : {"/a.txt", "/b.txt", "/c.txt"}) PutLocal(p, p);
    RecordingLog log;
    EXPECT_TRUE(CheckinApply(wc, session, AllChecked(CheckinPrepare(wc, &session).changes), log).Clean());
    EXPECT_EQ(RemoteTree(), TreeOf(local("")));
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "   note: the server can't rename; storing in place"), 1);
    EXPECT_EQ(Count("put /site/b.txt") + Count("put /site/c.txt"), 2);
    EXPECT_TRUE(CheckinPrepare(wc, &session).Empty());
    EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());
}

// Names the server holds that differ only in letter case are two files to
// a case-sensitive server; links are files unless they lead to a folder or
// nowhere, which the walk leaves out with a warning.
TEST_F(OnMemory, TheWalkTakesWhatACaseSensitiveServerHolds) {
    PutRemote("/Index.html", "upper");
    PutRemote("/index.html", "lower");
    PutRemote("/docs/page.html", "page");
    tree->Link("/site/latest.html", "index.html");
    tree->Link("/site/old.html", "gone.html");
    tree->Link("/site/all", "docs");
    PrepareResult out = CheckoutPrepare(wc, session);
    EXPECT_EQ(Lines(out.changes), (std::vector<std::string>{"/docs=new", "/docs/page.html=new", "/Index.html=new",
                                                            "/index.html=new", "/latest.html=new"}));
    ASSERT_EQ(out.issues.size(), 2u);
    EXPECT_EQ(out.issues[0].path, "/all");
    EXPECT_EQ(out.issues[0].reason, "symbolic link to a folder; left out");
    EXPECT_EQ(out.issues[1].path, "/old.html");
    EXPECT_EQ(out.issues[1].reason, "symbolic link whose target can't be found; left out");
    RecordingLog log;
    EXPECT_TRUE(CheckoutApply(wc, session, AllChecked(out.changes), log).Clean());
    EXPECT_EQ(Local("/Index.html"), "upper");
    EXPECT_EQ(Local("/index.html"), "lower");
    EXPECT_EQ(Local("/latest.html"), "lower");
}

// A file beside a twin of its name in another letter case is an entry of
// its own where the side that holds both tells case apart: the server
// renamed e.txt to E.txt, the local edit of e.txt went up as e.txt, and a
// colleague changed E.txt right then, so that the upload's twin stayed.
// Neither direction's download, upload or deletion of one twin then writes
// over or deletes the other side's file of the twin's name, nor a refresh
// takes one twin's line for the other's.
TEST_F(OnMemory, AFileBesideItsTwinInAnotherCaseIsAnEntryOfItsOwn) {
    const std::map<std::string, std::string> both = {{"/E.txt", "e3, theirs"}, {"/e.txt", "e2, mine"}};
    struct Case {
        const char* text;
        bool checkout;
        std::function<void()> edit;
        std::map<std::string, std::string> after;
    } cases[] = {
        {"the server's new twin is downloaded beside the local file", true, [] {}, both},
        {"the server's deletion of a twin deletes it alone", true, [&] { tree->Remove("/site/E.txt"); },
         {{"/e.txt", "e2, mine"}}},
        {"a local change of a twin is uploaded over it alone", false, [&] { PutLocal("/E.txt", "e4, mine"); },
         {{"/E.txt", "e4, mine"}, {"/e.txt", "e2, mine"}}},
        {"a local deletion of a twin deletes it alone", false, [&] { ::unlink(local("/e.txt").c_str()); },
         {{"/E.txt", "e3, theirs"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Clear();
        Start({{"/e.txt", "e1"}});
        tree->Remove("/site/e.txt");
        PutRemote("/E.txt", "e1", kEdit - 86400);
        PutLocal("/e.txt", "e2, mine");
        Before("rename", "e.txt", [&] { PutRemote("/E.txt", "e3, theirs", kEdit2); });
        // Every write listed again first (RelistAfter 0): the colleague's change is seen.
        wc.settings.SetValue(kKeyRelistAfter, "0");
        EXPECT_TRUE(Checkin().Clean());
        ASSERT_EQ(RemoteTree(), both);
        // Every row but the first starts with the twins on both sides.
        if (&c != cases) ASSERT_TRUE(Checkout().Clean());
        c.edit();
        EXPECT_TRUE(c.checkout ? Checkout().Clean() : Checkin().Clean());
        EXPECT_EQ(RemoteTree(), c.after);
        EXPECT_EQ(TreeOf(local("")), c.after);
        EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());
        EXPECT_TRUE(CheckinPrepare(wc, &session).Empty());
    }
}

// A file beside a folder of its name in another letter case, on both sides
// that tell case apart: each refresh keeps the other's baseline line, so
// that neither is offered again as new.
TEST_F(OnMemory, AFileBesideAFolderOfItsNameInAnotherCaseKeepsBothLines) {
    for (const bool checkout : {false, true}) {
        SCOPED_TRACE(checkout ? "check-out" : "check-in");
        Clear();
        Start({{"/Docs/a.txt", "a1"}});
        checkout ? PutRemote("/docs", "a file") : PutLocal("/docs", "a file");
        EXPECT_TRUE(checkout ? Checkout().Clean() : Checkin().Clean());
        EXPECT_EQ(RemoteTree(), (std::map<std::string, std::string>{
                                    {"/Docs", "<dir>"}, {"/Docs/a.txt", "a1"}, {"/docs", "a file"}}));
        EXPECT_EQ(TreeOf(local("")), RemoteTree());
        EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());
        EXPECT_TRUE(CheckinPrepare(wc, &session).Empty());
    }
}

// A run killed right after an upload's rename (its "   done" said, the
// entry not yet recorded done): the next run's completion takes the upload
// into both baselines together, the local file as it was sent, so that a
// local edit or deletion of it, made before the completion or after, is
// offered.
TEST_F(OnMemory, AnUploadKilledAfterItsRenameKeepsTheBaselinesInStep) {
    struct Case {
        const char* text;
        bool before;       // the local edit comes before the completion
        bool deleted;      // the local file is deleted (else edited)
        const char* word;  // what the next check-in offers of it
    } cases[] = {
        {"deleted after the completion", false, true, "del"},
        {"edited after the completion", false, false, "mod"},
        {"deleted before the completion", true, true, "del"},
        {"edited before the completion", true, false, "mod"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Clear();
        Start({{"/a.txt", "a1"}});
        PutLocal("/b.txt", "b1, mine");
        // The metadata folder as a kill -9 leaves it: every record is
        // appended as it is made, so its files at that line are what stays.
        std::map<std::string, std::string> atKill;
        struct KillLog : RecordingLog {
            std::function<void()> kill;
            void AddLine(const std::string& text) override {
                RecordingLog::AddLine(text);
                if (text == "   done" && kill) std::exchange(kill, nullptr)();
            }
        } log;
        log.kill = [&] {
            for (const auto& e : fs::directory_iterator(wc.metaDir)) atKill[e.path().string()] = ReadFile(e.path().string());
        };
        EXPECT_TRUE(CheckinApply(wc, session, AllChecked(CheckinPrepare(wc, &session).changes), log).Clean());
        ASSERT_FALSE(atKill.empty());
        for (const auto& e : fs::directory_iterator(wc.metaDir)) fs::remove(e.path());
        for (const auto& [file, bytes] : atKill) WriteFile(file, bytes);
        ASSERT_EQ(Remote("/b.txt"), "b1, mine");
        const auto edit = [&] {
            c.deleted ? (void)::unlink(local("/b.txt").c_str()) : PutLocal("/b.txt", "b2, mine again", kEdit2);
        };
        if (c.before) edit();
        EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());  // completes the record
        if (!c.before) edit();
        PrepareResult in = CheckinPrepare(wc, &session);
        EXPECT_EQ(Lines(in.changes), std::vector<std::string>{std::string("/b.txt=") + c.word});
        EXPECT_TRUE(in.conflicts.empty());
    }
}

// Over a pool of four sessions on one tree, the walk and both applies do
// what one session does: the same change lists, the same trees. An extra
// session dropped at a chosen transfer is done without, its entry taken by
// another, and the apply stays clean.
TEST_F(OnMemory, APoolOfSessionsDoesWhatOneDoes) {
    for (int d = 0; d < 6; ++d)
        for (int f = 0; f < 10; ++f)
            PutRemote("/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", std::to_string(d * 10 + f));
    int opened = 0;
    SessionPool pool(session, [&](TraceFn) {
        auto extra = std::make_unique<MemoryRemote>(tree);
        ++opened;
        extra->AddHook([](const MemoryOp& op) {
            return op.verb == "get" && op.path == "/site/d3/f5.txt" ? MemoryFault::Drop : MemoryFault::None;
        });
        return extra;
    }, 4);
    const PrepareResult one = CheckoutPrepare(wc, session);
    PrepareResult four = CheckoutPrepare(wc, pool);
    EXPECT_EQ(Lines(four.changes), Lines(one.changes));
    EXPECT_EQ(four.changes.Count(), 66);
    RecordingLog log;
    EXPECT_TRUE(CheckoutApply(wc, pool, AllChecked(four.changes), log).Clean());
    EXPECT_EQ(TreeOf(local("")), RemoteTree());
    EXPECT_GT(opened, 0);

    for (int d = 0; d < 6; ++d) PutLocal("/d" + std::to_string(d) + "/new.txt", "new " + std::to_string(d));
    RecordingLog up;
    EXPECT_TRUE(CheckinApply(wc, pool, AllChecked(CheckinPrepare(wc, &session).changes), up).Clean());
    EXPECT_EQ(RemoteTree(), TreeOf(local("")));
    EXPECT_TRUE(CheckinPrepare(wc, &session).Empty());
    EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());
}

// The walk over a pool (its extra logins refused, so that the first
// session lists every folder, as the pool's walk lists them) whose first
// session loses its connection in a folder's listing: it logs in again and
// lists that folder again; the change list is that of one session.
TEST_F(OnMemory, AWalkOverAPoolListsAFolderAgainAfterALostConnection) {
    for (int d = 0; d < 3; ++d) PutRemote("/d" + std::to_string(d) + "/f.txt", std::to_string(d));
    const PrepareResult one = CheckoutPrepare(wc, session);
    bool dropped = false;
    DropOnce(dropped, [](const MemoryOp& op) { return op.verb == "list" && op.path == "/site/d1/"; });
    SessionPool pool(session, RefusedExtras(), 3);
    session.ClearOps();
    const PrepareResult four = CheckoutPrepare(wc, pool);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(Lines(four.changes), Lines(one.changes));
    EXPECT_EQ(Count("list /site/d1/"), 2);
    EXPECT_EQ(Count("connect "), 1);
    const std::vector<std::string> notes = session.Notes();
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "connection lost; logging in again (1 of 3)"), 1);
}

// A check-in whose first session loses its connection once, at a store or
// at the rename held for the next store, over one session and over a pool
// (whose extra logins are refused, so that the first session runs every
// entry, as the pool runs them): the session logs in again, the entries run again (an upload
// whose rename was never answered too), each is done once, no temporary
// file stays, and both sides are settled.
TEST_F(OnMemory, ACheckinLosingItsConnectionLogsInAgainAndCountsEachEntryOnce) {
    struct Case {
        const char* text;
        std::string verb;  // the first session's n-th such operation is dropped
        int n, sessions;
    } cases[] = {
        {"a store", "put", 3, 1},
        {"the rename held for the next store", "rename", 1, 1},
        {"a store over a pool", "put", 3, 3},
        {"a rename over a pool", "rename", 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Clear();
        Start({});
        session.ClearOps();
        for (const char* p : {"/a.txt", "/b.txt", "/c.txt", "/d.txt"}) PutLocal(p, p);
        bool dropped = false;
        int seen = 0;
        DropOnce(dropped, [&](const MemoryOp& op) { return op.verb == c.verb && ++seen >= c.n; });
        SessionPool pool(session, RefusedExtras(), c.sessions);
        struct Done : RecordingLog {
            void EntryDone(int index, ApplyAction) override { done.push_back(index); }
            std::vector<int> done;
        } log;
        const size_t notesBefore = session.Notes().size();
        EXPECT_TRUE(CheckinApply(wc, pool, AllChecked(CheckinPrepare(wc, &session).changes), log).Clean());
        EXPECT_TRUE(dropped);
        std::sort(log.done.begin(), log.done.end());
        EXPECT_EQ(log.done, (std::vector<int>{0, 1, 2, 3}));
        EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "   connection lost; logging in again (1 of 3)"), 1);
        const std::vector<std::string> notes = session.Notes();
        EXPECT_EQ(std::count(notes.begin() + static_cast<long>(notesBefore), notes.end(),
                             "connection lost; logging in again (1 of 3)"), 1);
        // The upload whose held rename was never answered is stored again.
        int storesOfA = 0;
        for (const std::string& op : session.Ops())
            if (op.rfind("put /site/", 0) == 0 && IsTemporaryNameFor(NameOf(op), "a.txt")) ++storesOfA;
        EXPECT_EQ(storesOfA, c.verb == "rename" ? 2 : 1);
        EXPECT_EQ(RemoteTree(), TreeOf(local("")));  // no temporary name left either
        EXPECT_FALSE(Exists(wc.MetaFile(kFileOwedRemote)));
        EXPECT_TRUE(CheckinPrepare(wc, &session).Empty());
        EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());
    }
}

// A server that lists several folders at once (FoldersAtOnce above one):
// the walk, the check-in's look at the folders it writes to and its
// refresh ask for them together, and everything comes out as when they
// are asked for one at a time.
class ListsFoldersAtOnce : public MemoryRemote {
public:
    using MemoryRemote::MemoryRemote;
    size_t FoldersAtOnce() const override { return 4; }
    void ListFolders(const std::vector<std::string>& folders, const FolderListedFn& listed) override {
        EXPECT_LE(folders.size(), 4u);
        batches.push_back(folders.size());
        Remote::ListFolders(folders, listed);
    }
    std::vector<size_t> batches;  // the folders of each ListFolders
};

TEST_F(OnMemory, FoldersAskedForTogetherWhereTheServerListsSeveralAtOnce) {
    ListsFoldersAtOnce together(tree);
    together.Connect();
    for (int d = 0; d < 6; ++d)
        for (int f = 0; f < 3; ++f)
            PutRemote("/d" + std::to_string(d) + "/s/f" + std::to_string(f) + ".txt", std::to_string(d * 10 + f));
    const PrepareResult one = CheckoutPrepare(wc, session);
    const PrepareResult many = CheckoutPrepare(wc, together);
    EXPECT_EQ(Lines(many.changes), Lines(one.changes));
    EXPECT_EQ(many.changes.Count(), 30);
    RecordingLog log;
    EXPECT_TRUE(CheckoutApply(wc, together, AllChecked(many.changes), log).Clean());
    EXPECT_EQ(TreeOf(local("")), RemoteTree());
    // The root's six folders in two windows, their subfolders likewise.
    EXPECT_EQ(std::count_if(together.batches.begin(), together.batches.end(), [](size_t n) { return n > 1; }), 4);

    together.batches.clear();
    for (int d = 0; d < 6; ++d) PutLocal("/d" + std::to_string(d) + "/s/new.txt", "new " + std::to_string(d), kEdit2);
    RecordingLog up;
    EXPECT_TRUE(CheckinApply(wc, together, AllChecked(CheckinPrepare(wc, &together).changes), up).Clean());
    EXPECT_EQ(RemoteTree(), TreeOf(local("")));
    EXPECT_TRUE(CheckinPrepare(wc, &session).Empty());
    EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());
    // The six folders written to, looked at before the apply and listed by
    // the refresh after it, four and two at a time.
    EXPECT_GE(std::count(together.batches.begin(), together.batches.end(), 4u), 2);
}

}  // namespace
}  // namespace kelvra::test

