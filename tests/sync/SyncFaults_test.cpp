// Applies that a server breaks off: a dropped connection in mid-download, a
// 426 after an upload, a failed refresh listing. The scripted fake server
// plays the server; the working copy is real.

#include "text/Errors.h"
#include "FakeFtpServer.h"
#include "SyncFixture.h"

namespace kelvra::test {
namespace {

using Lines = std::vector<std::string>;

// The value the local walker records for file.
std::string LocalValue(const std::string& file) {
    std::string value;
    EXPECT_TRUE(LocalSnapshotValue(file, value)) << file;
    return value;
}

class SyncFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        CheckoutNewFields fields;
        fields.localRoot = tmp / "local";
        fields.ftpDir = "/site";
        fields.createShortcut = false;
        CreateCheckout(fields, "/usr/bin/kelvra");
        wc = WorkingCopy::Open(tmp / "local");
    }

    void Connect(FtpSession& s, const FakeFtpServer& server) {
        s.SetHost("127.0.0.1");
        s.SetPort(server.port());
        s.SetUser("user");
        s.SetPassword("secret");
        s.SetBrokenTransferGrace(200);  // the script sends no reply after a 426
        s.Connect();
    }

    void Save(const char* name, const Lines& lines) {
        StringList list;
        list.lines() = lines;
        list.SaveToFile(wc.MetaFile(name));
    }
    std::string Meta(const char* name) { return ReadFile(wc.MetaFile(name)); }
    std::string local(const std::string& rel) const { return tmp / ("local" + rel); }

    TempDir tmp;
    WorkingCopy wc;
};

const Lines kLogin = {"USER user", "PASS secret", "TYPE A", "SYST"};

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
    EXPECT_EQ(Meta(kFileOwedLocal), "/a.txt=?\n/a.txt=" + LocalValue(local("/a.txt")) + "\n/b.txt=?\n");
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
    };
    const Case cases[] = {
        {"426 after the second upload",
         FakeScript().Expect("PORT", "200 ok").Expect("STOR", "150 go").ReceiveData()
             .Reply("426 Connection closed; transfer aborted."),
         "Connection closed; transfer aborted.",
         {"<begin>", "Uploading /a.txt in ASCII mode....", "   done", "Uploading /b.txt in ASCII mode....",
          "   failed: Connection closed; transfer aborted.", "Saving new cache.", "Everything done.",
          "1 entry failed:", "   /b.txt: Connection closed; transfer aborted.", "<done>"},
         "/a.txt=1@20020202T120000\r\n", "/a.txt=?\n/b.txt=?\n/b.txt=\n", {"/b.txt=new", "/c.txt=new", "/old=del"}},
        {"refresh listing dropped",
         FakeScript().Expect("PORT", "200 ok").Expect("STOR", "150 go").ReceiveData()
             .Reply("226 done").Expect("RNFR", "350 ready").Expect("RNTO /site/b.txt", "250 renamed")
             .Expect("CWD /site/", "250 ok").Expect("PORT", "200 ok")
             .Expect("LIST", "150 here").Drop(),
         "Connection closed by the server",
         {"<begin>", "Uploading /a.txt in ASCII mode....", "   done", "Uploading /b.txt in ASCII mode....",
          "   done", "Saving new cache."},
         "/a.txt=1@20020202T120000\r\n/b.txt=1@20020202T120000\r\n", "/a.txt=?\n/b.txt=?\n",
         {"/c.txt=new", "/old=del"}},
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
        EXPECT_EQ(Meta(kFileOwedRemote), c.owed);
        // The next check-out's Prepare lists the root first and takes in
        // exactly the two files; a colleague's /c.txt stays offered.
        const std::string listing =
            "-rw-r--r-- 1 u g 1 Feb 02  2002 a.txt\r\n-rw-r--r-- 1 u g 1 Feb 02  2002 b.txt\r\n"
            "-rw-r--r-- 1 u g 1 Feb 02  2002 c.txt\r\n";
        auto list = [&] {
            return FakeScript().Expect("CWD /site/", "250 ok").Expect("PORT", "200 ok")
                .Expect("LIST", "150 here").SendData(listing).CloseData().Reply("226 done");
        };
        FakeFtpServer next(FakeScript().Login().Then(list()).Then(list()));
        FtpSession again;
        Connect(again, next);
        PrepareResult prep = CheckoutPrepare(wc, again);
        EXPECT_EQ(prep.changes.lines(), c.nextCheckout);
        EXPECT_FALSE(Exists(wc.MetaFile(kFileOwedRemote)));
        again.Disconnect();
        ASSERT_TRUE(next.WaitDone());
        EXPECT_EQ(next.Failures(), Lines{});
    }
}

}  // namespace
}  // namespace kelvra::test
