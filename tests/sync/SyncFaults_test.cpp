#include <sys/stat.h>
// Applies that a server breaks off: a dropped connection in mid-download, a
// 426 after an upload, a failed refresh listing. The scripted fake server
// plays the server; the working copy is real.

#include <ctime>
#include <regex>

#include "text/Errors.h"
#include "FakeFtpServer.h"
#include "SyncFixture.h"
#include "sync/OwedRefresh.h"

namespace kelvra::test {
namespace {

using Lines = std::vector<std::string>;

// The value the local walker records for file.
std::string LocalValue(const std::string& file) {
    std::string value;
    EXPECT_TRUE(LocalSnapshotValue(kelvra::SystemLocalFs(), file, value)) << file;
    return value;
}

class SyncFaultTest : public FakeServerSyncTest {
protected:
    void SetUp() override {
        FakeServerSyncTest::SetUp();
        // A lost connection ends the apply, as Retries=0 keeps it: the
        // logins again have tests of their own (Reconnect_test.cpp).
        SetSetting(kKeyRetries, "0");
    }

    void Connect(FtpSession& s, const FakeFtpServer& server) {
        s.SetBrokenTransferGrace(200);  // the script sends no reply after a 426
        ConnectTo(s, server.port());
    }
};

const Lines kLogin = {"USER user", "PASS secret", "TYPE A", "SYST"};

// An owed record with its moments ("@start", "@start-end") as "@S" and
// "@S-E", and the random part of each temporary name as "*".
std::string Timeless(const std::string& record) {
    std::string out = std::regex_replace(record, std::regex(R"(@\d+-\d+\n)"), "@S-E\n");
    out = std::regex_replace(out, std::regex(R"(=\?(\d+(?:\+\d+-\d+)?)@\d+\n)"), "=?$1@S\n");
    return std::regex_replace(out, std::regex(R"(\.kelvra-[0-9a-f]{8}=)"), ".kelvra-*=");
}

Lines LoginThen(const Lines& more) {
    Lines all = kLogin;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

FakeScript Download(const std::string& path, const std::string& bytes) {
    return FakeScript()
        .Expect("PORT", "200 ok")
        .Expect("RETR " + path, "150 go")
        .SendData(bytes)
        .CloseData()
        .Reply("226 done");
}

TEST_F(SyncFaultTest, DroppedDownloadKeepsTheEarlierFileAndWhatCompleted) {
    WriteFile(local("/a.txt"), "old a");
    WriteFile(local("/b.txt"), "old b");
    Save(kFileLastRemote, {"/a.txt=5@20010101T120000", "/b.txt=5@20010101T120000"});
    Save(kFileLastLocal, {"/a.txt=" + LocalValue(local("/a.txt")), "/b.txt=" + LocalValue(local("/b.txt"))});
    Save(kFileCurrentCheckout, {"/a.txt=5@20020202T120000", "/b.txt=5@20020202T120000"});
    const std::vector<ChangeItem> items = {{"/a.txt=mod", true}, {"/b.txt=mod", true}};
    const std::string pending = Meta(kFileCurrentCheckout);
    {
        FakeFtpServer server(FakeScript()
                                 .Login()
                                 .Then(Download("/site/a.txt", "new a"))
                                 .Expect("PORT", "200 ok")
                                 .Expect("RETR /site/b.txt", "150 go")
                                 .SendData("half")
                                 .Drop());
        FtpSession session;
        Connect(session, server);
        RecordingLog log;
        EXPECT_THROW_MSG(CheckoutApply(wc, session, items, log), NetError,
                         "Connection closed by the server");
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failures(), Lines{});
        EXPECT_EQ(server.Commands(), LoginThen({"PORT *", "RETR /site/a.txt", "PORT *", "RETR /site/b.txt"}));
        EXPECT_EQ(log.lines, (Lines{"<begin>", "Getting /a.txt in ASCII mode....", "   done",
                                    "Getting /b.txt in ASCII mode...."}));
    }
    EXPECT_EQ(TreeOf(tmp / "local"),
              (std::map<std::string, std::string>{{"/a.txt", "new a"}, {"/b.txt", "old b"}}));
    // What completed is saved: /a.txt's new state on both sides (the local
    // one owed until the next run), /b.txt's old one.
    EXPECT_EQ(Meta(kFileLastRemote), "/a.txt=5@20020202T120000\r\n/b.txt=5@20010101T120000\r\n");
    // Each download's size and start before it, its value after, and the
    // done entry's own line.
    EXPECT_EQ(Timeless(Meta(kFileOwedLocal)), "/a.txt=?5@S\n/a.txt=" + LocalValue(local("/a.txt")) +
                                                  "\n+/a.txt=5@20020202T120000\n/b.txt=?5@S\n");
    EXPECT_EQ(Meta(kFileCurrentCheckout), pending);

    // The same apply again, once the server behaves, fetches only /b.txt.
    FakeFtpServer server(FakeScript().Login().Then(Download("/site/b.txt", "new b")));
    FtpSession session;
    Connect(session, server);
    RecordingLog log;
    EXPECT_TRUE(CheckoutApply(wc, session, items, log).Clean());
    EXPECT_EQ(log.lines.back(), "<done>");
    session.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failures(), Lines{});
    EXPECT_EQ(TreeOf(tmp / "local"),
              (std::map<std::string, std::string>{{"/a.txt", "new a"}, {"/b.txt", "new b"}}));
    EXPECT_EQ(Meta(kFileLastRemote), pending);
    EXPECT_EQ(Meta(kFileLastLocal), "/a.txt=" + LocalValue(local("/a.txt")) + "\r\n/b.txt=" +
                                        LocalValue(local("/b.txt")) + "\r\n");
    EXPECT_FALSE(Exists(wc.MetaFile(kFileCurrentCheckout)));
    EXPECT_FALSE(Exists(wc.MetaFile(kFileOwedLocal)));
}

// A broken-off upload ends the check-in with the server's text, keeping
// what completed; a refresh listing that fails after a finished check-in
// leaves the owed record, and the next run of either direction completes
// it before it compares anything, so the remote file stored is not offered
// back and a colleague's remote file is still offered.
TEST_F(SyncFaultTest, CheckinFaultsKeepWhatCompleted) {
    // The probe of the remote root before the uploads: empty.
    const FakeScript probe = FakeScript().Expect("CWD /site/", "250 ok").Expect("PORT", "200 ok")
                                 .Expect("LIST", "150 here").OpenData().CloseData().Reply("226 done");
    struct Case {
        const char* text;
        FakeScript afterFirstUpload;
        std::string error;
        Lines log;
        std::string lastLocal;
        std::string owed;
        Lines nextCheckout;
        bool temporaryLeft;  // the next run deletes it by name
    };
    const Case cases[] = {
        {"426 after the second upload",
         FakeScript().Expect("PORT", "200 ok").Expect("STOR", "150 go").ReceiveData()
             .Reply("426 Connection closed; transfer aborted."),
         "Connection closed; transfer aborted.",
         {"<begin>", "Uploading /a.txt in ASCII mode....", "   done", "Uploading /b.txt in ASCII mode....",
          "   failed: Connection closed; transfer aborted.", "Saving new cache.", "Everything done.",
          "1 entry failed:", "   /b.txt: Connection closed; transfer aborted.", "<done>"},
         "/a.txt=1@20020202T120000\r\n",
         "/a.txt=?1+0-0@S\n~/.a.txt.kelvra-*=?\n/a.txt=?1+0-0@S-E\n/b.txt=?1+0-0@S\n~/.b.txt.kelvra-*=?\n~/.a.txt.kelvra-*=\n"
         "+/a.txt=1@20020202T120000\n/b.txt=\n",
         {"/b.txt=new", "/c.txt=new", "/old=del"}, true},
        {"refresh listing dropped",
         FakeScript().Expect("PORT", "200 ok").Expect("STOR", "150 go").ReceiveData()
             .Reply("226 done").Expect("RNFR", "350 ready").Expect("RNTO /site/b.txt", "250 renamed")
             .Expect("CWD /site/", "250 ok").Expect("PORT", "200 ok")
             .Expect("LIST", "150 here").Drop(),
         "Connection closed by the server",
         {"<begin>", "Uploading /a.txt in ASCII mode....", "   done", "Uploading /b.txt in ASCII mode....",
          "   done", "Saving new cache."},
         "/a.txt=1@20020202T120000\r\n/b.txt=1@20020202T120000\r\n",
         "/a.txt=?1+0-0@S\n~/.a.txt.kelvra-*=?\n/a.txt=?1+0-0@S-E\n/b.txt=?1+0-0@S\n~/.b.txt.kelvra-*=?\n~/.a.txt.kelvra-*=\n"
         "+/a.txt=1@20020202T120000\n/b.txt=?1+0-0@S-E\n~/.b.txt.kelvra-*=\n+/b.txt=1@20020202T120000\n",
         {"/c.txt=new", "/old=del"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(local("/a.txt"), "a");
        WriteFile(local("/b.txt"), "b");
        Save(kFileLastLocal, {});
        Save(kFileLastRemote, {"/old=-1@20010101T120000"});
        Save(kFileCurrentCheckin, {"/a.txt=1@20020202T120000", "/b.txt=1@20020202T120000"});
        const std::string lastRemote = Meta(kFileLastRemote);
        FakeFtpServer server(FakeScript()
                                 .Login()
                                 .Then(probe)
                                 .Expect("PORT", "200 ok")
                                 .Expect("STOR", "150 go")
                                 .ReceiveData()
                                 .Reply("226 done")
                                 .Expect("RNFR", "350 ready")
                                 .Expect("RNTO /site/a.txt", "250 renamed")
                                 .Then(c.afterFirstUpload));
        FtpSession session;
        Connect(session, server);
        RecordingLog log;
        const std::vector<ChangeItem> items = {{"/a.txt=new", true}, {"/b.txt=new", true}};
        if (c.log.back() == "<done>") {
            ApplyResult r = CheckinApply(wc, session, items, log);
            EXPECT_EQ(r.failed, (std::vector<FailedEntry>{{"/b.txt", c.error}}));
        } else {
            EXPECT_THROW_MSG(CheckinApply(wc, session, items, log), NetError, c.error);
        }
        EXPECT_EQ(log.lines, c.log);
        session.Disconnect();
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failures(), Lines{});
        EXPECT_EQ(Meta(kFileLastLocal), c.lastLocal);
        EXPECT_FALSE(Exists(wc.MetaFile(kFileCurrentCheckin)));
        // The connection is gone before the refresh: it is owed, last.remote
        // as it was, the stored paths recorded.
        EXPECT_EQ(Meta(kFileLastRemote), lastRemote);
        EXPECT_EQ(Timeless(Meta(kFileOwedRemote)), c.owed);
        // The next check-out's Prepare lists the root first and takes in
        // exactly the two files; a colleague's /c.txt stays offered.
        const std::string listing =
            "-rw-r--r-- 1 u g 1 Feb 02  2002 a.txt\r\n-rw-r--r-- 1 u g 1 Feb 02  2002 b.txt\r\n"
            "-rw-r--r-- 1 u g 1 Feb 02  2002 c.txt\r\n";
        auto list = [&] {
            return FakeScript().Expect("CWD /site/", "250 ok").Expect("PORT", "200 ok")
                .Expect("LIST", "150 here").SendData(listing).CloseData().Reply("226 done");
        };
        FakeScript nextScript = FakeScript().Login();
        if (c.temporaryLeft) nextScript.Expect("DELE", "550 No such file");
        FakeFtpServer next(nextScript.Then(list()).Then(list()));
        FtpSession again;
        Connect(again, next);
        PrepareResult prep = CheckoutPrepare(wc, again);
        EXPECT_EQ(prep.changes.lines(), c.nextCheckout);
        EXPECT_FALSE(Exists(wc.MetaFile(kFileOwedRemote)));
        again.Disconnect();
        ASSERT_TRUE(next.WaitDone());
        EXPECT_EQ(next.Failures(), Lines{});
        // The temporary upload left is deleted by its recorded name.
        if (c.temporaryLeft) EXPECT_EQ(next.Commands().at(kLogin.size()).rfind("DELE /site/.b.txt.kelvra-", 0), 0u);
    }
}

// A refused MKD fails its entry with the MKD's own reply, not with that of
// the CWD that found no folder there.
TEST_F(SyncFaultTest, ARefusedMakeFolderShowsItsOwnReply) {
    Save(kFileLastLocal, {});
    Save(kFileLastRemote, {});
    Save(kFileCurrentCheckin, {"/d=-1@20020202T120000"});
    ASSERT_EQ(0, ::mkdir(local("/d").c_str(), 0755));
    FakeFtpServer server(FakeScript()
                             .Login()
                             .Expect("CWD /site/", "250 ok")
                             .Expect("PORT", "200 ok")
                             .Expect("LIST", "150 here").OpenData().CloseData().Reply("226 done")
                             .Expect("MKD /site/d", "550 Permission denied on /site.")
                             .Expect("CWD /site/d/", "550 Failed to change directory."));
    FtpSession session;
    Connect(session, server);
    RecordingLog log;
    ApplyResult r = CheckinApply(wc, session, {{"/d=new", true}}, log);
    EXPECT_EQ(r.failed, (std::vector<FailedEntry>{{"/d", "Permission denied on /site."}}));
    session.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failures(), Lines{});
}

// A server slow to refuse CWD into a folder that isn't there: the probe
// of 40 folders new here, each with a file, lists their parent once and
// tries no CWD into any of them (nor into the folders that hold the files).
TEST_F(SyncFaultTest, TheProbeOfNewFoldersListsTheirParentOnce) {
    std::vector<std::string> owned;
    for (int i = 1; i <= 40; ++i) {
        owned.push_back("/n" + std::to_string(i));
        owned.push_back("/n" + std::to_string(i) + "/f.txt");
    }
    const std::vector<std::string_view> paths(owned.begin(), owned.end());
    FakeFtpServer server(FakeScript()
                             .Login()
                             .Expect("CWD /site/", "250 ok")
                             .Expect("PORT", "200 ok")
                             .Expect("LIST", "150 here")
                             .SendData("-rw-r--r-- 1 u g 1 Jan  1  2020 other.txt\r\n")
                             .CloseData()
                             .Reply("226 done"));
    FtpSession session;
    Connect(session, server);
    StringList now;
    ProbeOtherSide(false, wc, &session, paths, now);
    EXPECT_EQ(now.lines(), Lines{"/other.txt=1@20200101T000000"});
    session.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failures(), Lines{});
    EXPECT_EQ(server.Commands(), LoginThen({"CWD /site/", "PORT *", "LIST"}));
}

// An upload's rename goes out with the next upload's PORT and STOR. What
// the server makes of it is still each entry's own: an RNTO refused over
// the existing file is followed by the DELE and the rename again, an RNFR
// refused fails its entry (its temporary file deleted) while the next file
// is stored and renamed, and a connection lost after the write leaves the
// entry whose rename went with it not done.
TEST_F(SyncFaultTest, RenameSentWithTheNextUpload) {
    const std::string aOnServer = "-rw-r--r-- 1 u g 1 Jan  1  2020 a.txt\r\n";
    const std::string bOnServer = "-rw-r--r-- 1 u g 1 Jan  1  2020 b.txt\r\n";
    auto probe = [](const std::string& listing) {
        return FakeScript().Expect("CWD /site/", "250 ok").Expect("PORT", "200 ok")
            .Expect("LIST", "150 here").SendData(listing).CloseData().Reply("226 done");
    };
    auto store = [](const std::string& reply) {
        return FakeScript().Expect("PORT", "200 ok").Expect("STOR", "150 go").ReceiveData().Reply(reply);
    };
    const Lines storeA = {"PORT *", "STOR /site/.a.txt.kelvra-*"};
    const Lines storeB = {"PORT *", "STOR /site/.b.txt.kelvra-*"};
    const Lines renameA = {"RNFR /site/.a.txt.kelvra-*", "RNTO /site/a.txt"};
    const Lines renameB = {"RNFR /site/.b.txt.kelvra-*", "RNTO /site/b.txt"};
    const Lines refresh = {"CWD /site/", "PORT *", "LIST"};
    auto join = [](std::initializer_list<Lines> parts) {
        Lines all;
        for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case {
        const char* text;
        std::string listing;  // the server's root before
        bool overwrite;
        FakeScript afterFirstStore;
        Lines commands;  // after the login and the probe
        Lines log;
        std::vector<FailedEntry> failed;  // "-" as the first path: the apply throws
        std::string lastLocal;
    };
    const std::string both = "/a.txt=1@20020202T120000\r\n/b.txt=1@20020202T120000\r\n";
    const Case cases[] = {
        {"RNTO refused over the existing file", aOnServer, true,
         FakeScript().Expect("RNFR", "350 ready").Expect("RNTO /site/a.txt", "553 Not over a file")
             .Then(store("226 done")).Expect("DELE /site/a.txt", "250 deleted")
             .Expect("RNFR", "350 ready").Expect("RNTO /site/a.txt", "250 renamed")
             .Expect("RNFR", "350 ready").Expect("RNTO /site/b.txt", "250 renamed")
             .Then(probe(aOnServer + bOnServer)),
         join({storeA, renameA, storeB, {"DELE /site/a.txt"}, renameA, renameB, refresh}),
         {"<begin>", "Uploading /a.txt in ASCII mode....", "   done", "   overwrote: changed on both sides",
          "Uploading /b.txt in ASCII mode....",
          "   done", "Saving new cache.", "Everything done.", "<done>"},
         {}, both},
        {"RNFR refused, the temporary file not shown", "", false,
         FakeScript().Expect("RNFR", "550 No such file").Expect("RNTO /site/a.txt", "503 Bad sequence")
             .Then(store("226 done")).Expect("MDTM", "550 No such file").Expect("DELE", "250 deleted")
             .Expect("RNFR", "350 ready").Expect("RNTO /site/b.txt", "250 renamed")
             .Then(probe(bOnServer)),
         join({storeA, renameA, storeB, {"MDTM /site/.a.txt.kelvra-*", "DELE /site/.a.txt.kelvra-*"}, renameB, refresh}),
         {"<begin>", "Uploading /a.txt in ASCII mode....", "   failed: No such file",
          "Uploading /b.txt in ASCII mode....", "   done", "Saving new cache.", "Everything done.",
          "1 entry failed:", "   /a.txt: No such file", "<done>"},
         {{"/a.txt", "No such file"}}, "/b.txt=1@20020202T120000\r\n"},
        // The held entry learns it: its temporary file and the next one's
        // are deleted and both stored under their names.
        {"RNFR not implemented", aOnServer, true,
         FakeScript().Expect("RNFR", "502 Command not implemented.").Expect("RNTO /site/a.txt", "503 Bad sequence")
             .Then(store("226 done")).Expect("DELE", "250 deleted").Then(store("226 done"))
             .Expect("DELE", "250 deleted").Then(store("226 done"))
             .Then(probe(aOnServer + bOnServer)),
         join({storeA, renameA, storeB, {"DELE /site/.a.txt.kelvra-*", "PORT *", "STOR /site/a.txt",
                                         "DELE /site/.b.txt.kelvra-*", "PORT *", "STOR /site/b.txt"}, refresh}),
         {"<begin>", "Uploading /a.txt in ASCII mode....", "   note: the server can't rename; storing in place",
          "   done", "   overwrote: changed on both sides", "Uploading /b.txt in ASCII mode....", "   done", "Saving new cache.", "Everything done.", "<done>"},
         {}, both},
        {"connection lost after the write", "", false,
         FakeScript().Expect("RNFR").Expect("RNTO /site/a.txt").Expect("PORT").Expect("STOR").Drop(),
         join({storeA, renameA, storeB}),
         {"<begin>", "Uploading /a.txt in ASCII mode....", "Uploading /b.txt in ASCII mode...."},
         {{"-", "Connection closed by the server"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(local("/a.txt"), "a");
        WriteFile(local("/b.txt"), "b");
        Save(kFileLastLocal, {});
        Save(kFileLastRemote, {});
        Save(kFileCurrentCheckin, {"/a.txt=1@20020202T120000", "/b.txt=1@20020202T120000"});
        RemoveFile(wc.MetaFile(kFileOwedRemote));
        FakeFtpServer server(FakeScript().Login().Then(probe(c.listing)).Then(store("226 done"))
                                 .Then(c.afterFirstStore));
        FtpSession session;
        Connect(session, server);
        RecordingLog log;
        const std::vector<ChangeItem> items = {{"/a.txt=new", true}, {"/b.txt=new", true}};
        ApplyOptions options;
        options.overwrite = c.overwrite;
        if (!c.failed.empty() && c.failed[0].path == "-") {
            EXPECT_THROW_MSG(CheckinApply(wc, session, items, log, options), NetError, c.failed[0].reason);
        } else {
            EXPECT_EQ(CheckinApply(wc, session, items, log, options).failed, c.failed);
        }
        EXPECT_EQ(log.lines, c.log);
        session.Disconnect();
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failures(), Lines{});
        // The temporary names masked; each rename names the file stored.
        Lines commands = server.Commands();
        std::map<std::string, std::string> temps;
        for (std::string& line : commands) {
            const size_t slash = line.rfind('/');
            if (slash == std::string::npos || !IsTemporaryName(line.substr(slash + 1))) continue;
            const std::string name = line.substr(line.find(' ') + 1);
            if (line.rfind("STOR ", 0) == 0) temps[name.substr(0, name.size() - 8)] = name;
            EXPECT_EQ(temps[name.substr(0, name.size() - 8)], name) << line;
            line.replace(line.size() - 8, 8, "*");
        }
        Lines expected = LoginThen({"CWD /site/", "PORT *", "LIST"});
        expected.insert(expected.end(), c.commands.begin(), c.commands.end());
        EXPECT_EQ(commands, expected);
        EXPECT_EQ(Meta(kFileLastLocal), c.lastLocal);
    }
}


// A server that changes the names it stores (a trailing blank, a tab):
// the refresh's listing lacks the names written, so each entry fails,
// naming the one new name of its size, and stays pending.
TEST_F(SyncFaultTest, ANameTheServerChangedFailsItsEntry) {
    WriteFile(local("/trail.txt "), "t");
    WriteFile(local("/tab\there.txt"), "tab!");
    Save(kFileLastLocal, {});
    Save(kFileLastRemote, {});
    Save(kFileCurrentCheckin, {"/tab\there.txt=4@20020202T120000", "/trail.txt =1@20020202T120000"});
    auto list = [](const std::string& listing) {
        return FakeScript().Expect("CWD /site/", "250 ok").Expect("PORT", "200 ok")
            .Expect("LIST", "150 here").SendData(listing).CloseData().Reply("226 done");
    };
    FakeFtpServer server(FakeScript().Login().Then(list(""))
                             .Expect("PORT", "200 ok").Expect("STOR", "150 go").ReceiveData().Reply("226 done")
                             .Expect("RNFR", "350 ready").Expect("RNTO /site/tab\there.txt", "250 renamed")
                             .Expect("TYPE I", "200 ok").Expect("PORT", "200 ok").Expect("STOR", "150 go").ReceiveData().Reply("226 done")
                             .Expect("RNFR", "350 ready").Expect("RNTO /site/trail.txt ", "250 renamed")
                             .Then(list("-rw-r--r-- 1 u g 4 Feb 02  2002 tab_here.txt\r\n"
                                        "-rw-r--r-- 1 u g 1 Feb 02  2002 trail.txt_\r\n")));
    FtpSession session;
    Connect(session, server);
    RecordingLog log;
    const std::vector<ChangeItem> items = {{"/tab\there.txt=new", true}, {"/trail.txt =new", true}};
    const std::string tab = "the server stored it under another name (/tab_here.txt)";
    const std::string trail = "the server stored it under another name (/trail.txt_)";
    EXPECT_EQ(CheckinApply(wc, session, items, log).failed,
              (std::vector<FailedEntry>{{"/tab\there.txt", tab}, {"/trail.txt ", trail}}));
    ASSERT_GE(log.lines.size(), 10u);
    const Lines tail(log.lines.end() - 10, log.lines.end());
    EXPECT_EQ(tail, (Lines{"Saving new cache.", "/tab\there.txt", "   failed: " + tab, "/trail.txt ",
                           "   failed: " + trail, "Everything done.", "2 entries failed:",
                           "   /tab\there.txt: " + tab, "   /trail.txt : " + trail, "<done>"}));
    session.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failures(), Lines{});
    EXPECT_EQ(Meta(kFileLastLocal), "");
    EXPECT_EQ(CheckinPrepare(wc).changes.lines(), (Lines{"/tab\there.txt=new", "/trail.txt =new"}));
}

// A check-out's record after a kill: a file's line written before its
// download is taken only when the file is what a download begun then
// would write (its size, a stamp no earlier), and an entry recorded done
// sets its remote line only while its file was taken.
TEST_F(SyncFaultTest, OwedDownloadsAreTakenOnlyAsWritten) {
    for (const char* p : {"/ok.bin", "/edited.bin", "/short.bin"}) WriteFile(local(p), "12345");
    const std::string now = std::to_string(time(nullptr));
    const std::string later = std::to_string(time(nullptr) + 100);  // begun after the edit
    const std::string before = std::to_string(time(nullptr) - 100);
    WriteFile(wc.MetaFile(kFileOwedLocal),
              "/ok.bin=?5@" + before + "\n/edited.bin=?5@" + later + "\n/short.bin=?9@" + before + "-" + now +
                  "\n+/ok.bin=5@r1\n+/edited.bin=5@r1\n+/short.bin=9@r1\n+/folder=-1@r1\n");
    Save(kFileLastLocal, {"/edited.bin=5@l0", "/ok.bin=5@l0", "/short.bin=5@l0"});
    Save(kFileLastRemote, {"/edited.bin=5@r0", "/ok.bin=5@r0", "/short.bin=5@r0"});
    CompleteOwedRefresh(wc, nullptr);
    EXPECT_EQ(Meta(kFileLastLocal),
              "/edited.bin=5@l0\r\n/ok.bin=" + LocalValue(local("/ok.bin")) + "\r\n/short.bin=5@l0\r\n");
    EXPECT_EQ(Meta(kFileLastRemote), "/edited.bin=5@r0\r\n/ok.bin=5@r1\r\n/short.bin=5@r0\r\n/folder=-1@r1\r\n");
}

// A record a person or a crash garbled: a path that would leave the root
// is never asked for, and only a name of this program's temporary pattern
// is deleted; a temporary upload recorded gone is not.
TEST_F(SyncFaultTest, OwedRecordPassesOverWhatCouldDoHarm) {
    WriteFile(wc.MetaFile(kFileOwedRemote), "/../x.txt=?\n/a/../../y.txt=?1@5-6\n~/a.txt=?\n~/../.a.txt.kelvra-0123abcd=?\n"
                                            "~/.b.txt.kelvra-0123abcd=?\n~/.c.txt.kelvra-0123abcd=?\n"
                                            "~/.c.txt.kelvra-0123abcd=\n+/../z.txt=1@x\n");
    Save(kFileLastRemote, {"/kept.txt=1@x"});
    FakeFtpServer server(FakeScript().Login().Expect("DELE /site/.b.txt.kelvra-0123abcd", "550 No such file"));
    FtpSession session;
    Connect(session, server);
    CompleteOwedRefresh(wc, &session);
    session.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failures(), Lines{});
    EXPECT_EQ(server.Commands(), LoginThen({"DELE /site/.b.txt.kelvra-0123abcd"}));
    EXPECT_EQ(Meta(kFileLastRemote), "/kept.txt=1@x\r\n");
    EXPECT_FALSE(Exists(wc.MetaFile(kFileLastLocal)));
    EXPECT_FALSE(Exists(wc.MetaFile(kFileOwedRemote)));
}

// A check-in's record from an older version ("?" for every path): a folder
// is taken as listed, a file keeps its baseline line, so that whatever
// stands there now (here a colleague's edit) is offered, not taken in.
TEST_F(SyncFaultTest, AnOlderRecordsFileLinesTakeNothingIn) {
    WriteFile(wc.MetaFile(kFileOwedRemote), "/a.txt=?\n/d=?\n");
    Save(kFileLastRemote, {"/a.txt=1@20010101T120000"});
    FakeFtpServer server(FakeScript().Login().Expect("CWD /site/", "250 ok").Expect("PORT", "200 ok")
                             .Expect("LIST", "150 here")
                             .SendData("-rw-r--r-- 1 u g 9 Feb 02  2002 a.txt\r\n"
                                       "drwxr-xr-x 2 u g 0 Feb 02  2002 d\r\n")
                             .CloseData().Reply("226 done"));
    FtpSession session;
    Connect(session, server);
    CompleteOwedRefresh(wc, &session);
    session.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failures(), Lines{});
    EXPECT_EQ(Meta(kFileLastRemote), "/a.txt=1@20010101T120000\r\n/d=-1@20020202T000000\r\n");
}

// The local refresh takes each path's last recorded value, whether the line
// it replaces came just before it or long before (here 100 lines), and
// reads nothing of a last line that a crash cut off before its LF. A file's
// "?" line, as an older version wrote it, takes nothing of what stands
// there: its baseline line stays, so that an edit made since is offered.
TEST_F(SyncFaultTest, OwedRecordTakesEachPathsLastValue) {
    for (const char* p : {"/near.txt", "/far.txt", "/cut.txt", "/old.txt"}) WriteFile(local(p), p);
    const std::string near = LocalValue(local("/near.txt")), far = LocalValue(local("/far.txt"));
    std::string record = "/far.txt=1@2000-01-01T00:00:00\n";
    for (int i = 0; i < 100; ++i) record += "/gone" + std::to_string(i) + ".txt=\n";
    record += "/near.txt=1@2000-01-01T00:00:00\n/near.txt=" + near + "\n/far.txt=" + far +
              "\n/old.txt=?\n/cut.txt=" + LocalValue(local("/cut.txt"));
    WriteFile(wc.MetaFile(kFileOwedLocal), record);
    Save(kFileLastLocal, {"/gone7.txt=1@x", "/kept.txt=2@x", "/old.txt=3@x"});
    CompleteOwedRefresh(wc, nullptr);
    EXPECT_EQ(Meta(kFileLastLocal),
              "/kept.txt=2@x\r\n/old.txt=3@x\r\n/far.txt=" + far + "\r\n/near.txt=" + near + "\r\n");
    EXPECT_FALSE(Exists(wc.MetaFile(kFileOwedLocal)));
}

}  // namespace
}  // namespace kelvra::test
