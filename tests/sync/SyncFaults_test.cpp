// Applies that a server breaks off: a dropped connection in mid-download, a
// 426 after an upload, a failed refresh listing. The scripted fake server
// plays the server; the working copy is real.

#include "text/Errors.h"
#include "FakeFtpServer.h"
#include "SyncFixture.h"

namespace kelvra::test {
namespace {

using Lines = std::vector<std::string>;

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

TEST_F(SyncFaultTest, DroppedDownloadKeepsTheEarlierFileAndTheState) {
    WriteFile(local("/a.txt"), "old a");
    WriteFile(local("/b.txt"), "old b");
    Save(kFileLastRemote, {"/a.txt=5@20010101T120000", "/b.txt=5@20010101T120000"});
    Save(kFileLastLocal, {"/a.txt=5@20010101T120000", "/b.txt=5@20010101T120000"});
    Save(kFileCurrentCheckout, {"/a.txt=5@20020202T120000", "/b.txt=5@20020202T120000"});
    const std::vector<ChangeItem> items = {{"/a.txt=mod", true}, {"/b.txt=mod", true}};
    const std::string lastRemote = Meta(kFileLastRemote), lastLocal = Meta(kFileLastLocal),
                      pending = Meta(kFileCurrentCheckout);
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
    EXPECT_EQ(Meta(kFileLastRemote), lastRemote);
    EXPECT_EQ(Meta(kFileLastLocal), lastLocal);
    EXPECT_EQ(Meta(kFileCurrentCheckout), pending);

    // The same apply again, once the server behaves, runs to its end.
    FakeFtpServer server(FakeScript().Login().Then(Download("/site/a.txt", "new a"))
                             .Then(Download("/site/b.txt", "new b")));
    FtpSession session;
    Connect(session, server);
    RecordingLog log;
    CheckoutApply(wc, session, items, log);
    EXPECT_EQ(log.lines.back(), "<done>");
    session.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failures(), Lines{});
    EXPECT_EQ(TreeOf(tmp / "local"),
              (std::map<std::string, std::string>{{"/a.txt", "new a"}, {"/b.txt", "new b"}}));
    EXPECT_EQ(Meta(kFileLastRemote), pending);
    EXPECT_FALSE(Exists(wc.MetaFile(kFileCurrentCheckout)));
}

// A broken-off upload ends the check-in with the server's text; a failed
// refresh listing after a finished check-in leaves only last.remote as it
// was.
TEST_F(SyncFaultTest, CheckinFaultsKeepWhatTheyMust) {
    struct Case {
        const char* text;
        FakeScript afterFirstUpload;
        std::string error;
        Lines log;
        bool localBaselineWritten;
    };
    const Case cases[] = {
        {"426 after the second upload",
         FakeScript().Expect("PORT", "200 ok").Expect("STOR /site/b.txt", "150 go").ReceiveData()
             .Reply("426 Connection closed; transfer aborted."),
         "Connection closed; transfer aborted.",
         {"<begin>", "Uploading /a.txt in ASCII mode....", "   done", "Uploading /b.txt in ASCII mode...."},
         false},
        {"refresh listing refused",
         FakeScript().Expect("PORT", "200 ok").Expect("STOR /site/b.txt", "150 go").ReceiveData()
             .Reply("226 done").Expect("CWD", "550 No such folder"),
         "No such folder",
         {"<begin>", "Uploading /a.txt in ASCII mode....", "   done", "Uploading /b.txt in ASCII mode....",
          "   done", "Saving new cache."},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(local("/a.txt"), "a");
        WriteFile(local("/b.txt"), "b");
        Save(kFileLastLocal, {});
        Save(kFileLastRemote, {"/old=-1@20010101T120000"});
        Save(kFileCurrentCheckin, {"/a.txt=1@20020202T120000", "/b.txt=1@20020202T120000"});
        const std::string pending = Meta(kFileCurrentCheckin), lastRemote = Meta(kFileLastRemote);
        FakeFtpServer server(FakeScript()
                                 .Login()
                                 .Expect("PORT", "200 ok")
                                 .Expect("STOR /site/a.txt", "150 go")
                                 .ReceiveData()
                                 .Reply("226 done")
                                 .Then(c.afterFirstUpload));
        FtpSession session;
        Connect(session, server);
        RecordingLog log;
        EXPECT_THROW_MSG(CheckinApply(wc, session, {{"/a.txt=new", true}, {"/b.txt=new", true}}, log),
                         FtpError, c.error);
        EXPECT_EQ(log.lines, c.log);
        session.Disconnect();
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failures(), Lines{});
        EXPECT_EQ(server.ReceivedData(), "ab");
        EXPECT_EQ(Meta(kFileLastRemote), lastRemote);
        if (c.localBaselineWritten) {
            EXPECT_EQ(Meta(kFileLastLocal), pending);
            EXPECT_FALSE(Exists(wc.MetaFile(kFileCurrentCheckin)));
        } else {
            EXPECT_EQ(Meta(kFileLastLocal), "");
            EXPECT_EQ(Meta(kFileCurrentCheckin), pending);
        }
    }
}

}  // namespace
}  // namespace kelvra::test
