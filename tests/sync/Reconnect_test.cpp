// A connection lost during an apply or a walk: the session logs in again
// and the entry (or the folder's listing) runs again, up to Retries times,
// each login said in the log and the trace. The scripted fake server drops
// the connection at the command a case chooses (exact transcripts and log
// lines); pyftpdlib closes a chosen login at a chosen transfer; sshd's
// sessions are ended in mid-download. The pauses are the test's (none):
// the schedule asked for is checked, never the time.
#include <chrono>
#include <regex>

#include "text/Errors.h"
#include "FakeFtpServer.h"
#include "Sshd.h"
#include "SyncFixture.h"
#include "remote/OpenRemote.h"

namespace kelvra::test {
namespace {

using Lines = std::vector<std::string>;

const Lines kLogin = {"USER user", "PASS secret", "TYPE A", "SYST"};

Lines Concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The log, and which entries the sink was told were done (each once).
class CountingLog : public RecordingLog {
public:
    void EntryDone(int index, ApplyAction) override { done.push_back(index); }
    std::vector<int> done;
};

FakeScript Download(const std::string& path, const std::string& bytes) {
    return FakeScript().Expect("PORT", "200 ok").Expect("RETR " + path, "150 go").SendData(bytes).CloseData().Reply(
        "226 done");
}

// The commands with the random part of each temporary name as "*".
Lines Masked(Lines commands) {
    for (std::string& c : commands) c = std::regex_replace(c, std::regex(R"(\.kelvra-[0-9a-f]{8})"), ".kelvra-*");
    return commands;
}

class ReconnectTest : public FakeServerSyncTest {
protected:
    void SetUp() override {
        FakeServerSyncTest::SetUp();
        // No pause: the schedule asked for is noted instead.
        wc.reconnectPause = [this](int n) {
            pauses.push_back(n);
            return std::chrono::milliseconds(0);
        };
    }

    void SetRetries(const std::string& n) { SetSetting(kKeyRetries, n); }

    // s logged in at port, its notes kept.
    void Connect(FtpSession& s, int port) {
        s.SetTimeout(5);
        s.SetTrace([this](TraceDirection d, const std::string& line) {
            if (d == TraceDirection::Note) notes.push_back(line);
        });
        ConnectTo(s, port);
    }
    void Connect(FtpSession& s, const FakeFtpServer& server) { Connect(s, server.port()); }
    std::string Note(int n, int of) const { return "connection lost; logging in again (" + std::to_string(n) + " of " + std::to_string(of) + ")"; }

    // Two files changed on the server, both local files as last applied.
    std::vector<ChangeItem> TwoDownloads() {
        WriteFile(local("/a.txt"), "old a");
        WriteFile(local("/b.txt"), "old b");
        std::string a, b;
        LocalSnapshotValue(SystemLocalFs(), local("/a.txt"), a);
        LocalSnapshotValue(SystemLocalFs(), local("/b.txt"), b);
        Save(kFileLastRemote, {"/a.txt=5@20010101T120000", "/b.txt=5@20010101T120000"});
        Save(kFileLastLocal, {"/a.txt=" + a, "/b.txt=" + b});
        Save(kFileCurrentCheckout, {"/a.txt=5@20020202T120000", "/b.txt=5@20020202T120000"});
        return {{"/a.txt=mod", true}, {"/b.txt=mod", true}};
    }

    // A new local file /a.txt ("a") to check in, both baselines empty.
    std::vector<ChangeItem> OneUpload() {
        WriteFile(local("/a.txt"), "a");
        Save(kFileLastLocal, {});
        Save(kFileLastRemote, {});
        Save(kFileCurrentCheckin, {"/a.txt=1@20020202T120000"});
        return {{"/a.txt=new", true}};
    }
    // The line a listing gives a one-byte file stamped now (UTC), as the
    // refresh after an upload takes it.
    static std::string ListedNow(const std::string& name) {
        const time_t now = time(nullptr);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%b %d %H:%M", gmtime(&now));
        return std::string("-rw-r--r-- 1 u g 1 ") + stamp + " " + name + "\r\n";
    }
    // A check-in of items against script, which it must follow and end
    // clean; the commands the server received (raw: as they came).
    Lines CheckinAgainst(const FakeScript& script, const std::vector<ChangeItem>& items, CountingLog& log,
                         Lines* raw = nullptr) {
        FakeFtpServer server(script);
        FtpSession session;
        Connect(session, server);
        EXPECT_TRUE(CheckinApply(wc, session, items, log).Clean());
        session.Disconnect();
        EXPECT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failures(), Lines{});
        received = server.ReceivedData();
        if (raw) *raw = server.Commands();
        return Masked(server.Commands());
    }

    std::vector<int> pauses;
    std::string received;  // by the last CheckinAgainst's server
    Lines notes;
};

// A check-out whose connection is lost before its first action, in the
// middle of a download, or ended by a 421: the session logs in again and
// the entry runs again; each entry is done once, the tree and the baseline
// are those of a run that lost nothing.
TEST_F(ReconnectTest, ACheckoutLogsInAgainAndFetchesTheEntryAgain) {
    const Lines said = {"   " + Note(1, 3)};
    struct Case {
        const char* text;
        FakeScript script;
        bool lostBeforeApply;
        Lines commands;
        Lines log;
    } cases[] = {
        {"lost between the walk and the apply", FakeScript().Login().Reconnect().Login()
             .Then(Download("/site/a.txt", "new a")).Then(Download("/site/b.txt", "new b")),
         true, Concat({kLogin, kLogin, {"PORT *", "RETR /site/a.txt", "PORT *", "RETR /site/b.txt"}}),
         Concat({{"<begin>", "Getting /a.txt in ASCII mode...."}, said,
                 {"   done", "Getting /b.txt in ASCII mode....", "   done"}})},
        {"lost during a RETR", FakeScript().Login().Then(Download("/site/a.txt", "new a"))
             .Expect("PORT", "200 ok").Expect("RETR /site/b.txt", "150 go").SendData("ne").Reconnect()
             .Login().Then(Download("/site/b.txt", "new b")),
         false, Concat({kLogin, {"PORT *", "RETR /site/a.txt", "PORT *", "RETR /site/b.txt"}, kLogin,
                        {"PORT *", "RETR /site/b.txt"}}),
         Concat({{"<begin>", "Getting /a.txt in ASCII mode....", "   done", "Getting /b.txt in ASCII mode...."},
                 said, {"   done"}})},
        {"a 421 in reply to a RETR", FakeScript().Login().Then(Download("/site/a.txt", "new a"))
             .Expect("PORT", "200 ok").Expect("RETR /site/b.txt", "421 Timeout.").Reconnect()
             .Login().Then(Download("/site/b.txt", "new b")),
         false, Concat({kLogin, {"PORT *", "RETR /site/a.txt", "PORT *", "RETR /site/b.txt"}, kLogin,
                        {"PORT *", "RETR /site/b.txt"}}),
         Concat({{"<begin>", "Getting /a.txt in ASCII mode....", "   done", "Getting /b.txt in ASCII mode...."},
                 said, {"   done"}})},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.text);
        pauses.clear();
        notes.clear();
        const std::vector<ChangeItem> items = TwoDownloads();
        const std::string pending = Meta(kFileCurrentCheckout);
        FakeFtpServer server(c.script);
        FtpSession session;
        Connect(session, server);
        if (c.lostBeforeApply) ASSERT_TRUE(server.WaitClosedForReconnect(1));
        CountingLog log;
        EXPECT_TRUE(CheckoutApply(wc, session, items, log).Clean());
        session.Disconnect();
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failures(), Lines{});
        EXPECT_EQ(server.Commands(), c.commands);
        c.log.insert(c.log.end(), {"Saving new cache.", "Everything done.", "<done>"});
        EXPECT_EQ(log.lines, c.log);
        EXPECT_EQ(log.done, (std::vector<int>{0, 1}));
        EXPECT_EQ(notes, Lines{Note(1, 3)});
        EXPECT_EQ(pauses, std::vector<int>{1});
        EXPECT_EQ(TreeOf(tmp / "local"), (std::map<std::string, std::string>{{"/a.txt", "new a"}, {"/b.txt", "new b"}}));
        EXPECT_EQ(Meta(kFileLastRemote), pending);
        EXPECT_FALSE(Exists(wc.MetaFile(kFileOwedLocal)));
    }
}

// Logins again that fail take the next retry, each pausing longer; once
// they are used up the apply ends with the cause and what to do, keeping
// what completed.
TEST_F(ReconnectTest, RetriesUsedUpEndTheApplyNamingTheCauseAndTheNextStep) {
    SetRetries("2");
    const std::vector<ChangeItem> items = TwoDownloads();
    // The connection is dropped at the second RETR, and each login again
    // before its greeting.
    FakeFtpServer server(FakeScript().Login().Then(Download("/site/a.txt", "new a")).Expect("PORT", "200 ok")
                             .Expect("RETR /site/b.txt").Reconnect().Reconnect().Drop());
    FtpSession session;
    Connect(session, server);
    CountingLog log;
    EXPECT_THROW_MSG(CheckoutApply(wc, session, items, log), NetError,
                     "Connection closed by the server; given up after logging in again 2 times (Retries=2): check "
                     "the connection to the server and run it again (what was done is kept), or allow more: "
                     "kelvra-cli config WC Retries N");
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Commands(), Concat({kLogin, {"PORT *", "RETR /site/a.txt", "PORT *", "RETR /site/b.txt"}}));
    EXPECT_EQ(log.lines, (Lines{"<begin>", "Getting /a.txt in ASCII mode....", "   done",
                                "Getting /b.txt in ASCII mode....", "   " + Note(1, 2), "   " + Note(2, 2)}));
    EXPECT_EQ(pauses, (std::vector<int>{1, 2}));
    EXPECT_EQ(log.done, std::vector<int>{0});
    EXPECT_EQ(TreeOf(tmp / "local"), (std::map<std::string, std::string>{{"/a.txt", "new a"}, {"/b.txt", "old b"}}));
    EXPECT_EQ(Meta(kFileLastRemote), "/a.txt=5@20020202T120000\r\n/b.txt=5@20010101T120000\r\n");
    // The pauses a working copy gets: 1 s, doubled each time, at most 64 s.
    Reconnects growing;
    std::vector<long> ms;
    for (int n : {1, 2, 3, 4, 7, 8, 20}) ms.push_back(static_cast<long>(growing.Pause(n).count()));
    EXPECT_EQ(ms, (std::vector<long>{1000, 2000, 4000, 8000, 64000, 64000, 64000}));
}

// An upload cut off in mid-STOR is stored again under a new temporary name
// after the login; the first temporary file, which may be on the server,
// is deleted at the end, and the record never takes the cut-off store for
// the upload.
TEST_F(ReconnectTest, ACheckinStoresACutOffUploadAgain) {
    const std::vector<ChangeItem> items = OneUpload();
    const FakeScript emptyList = FakeScript().Expect("CWD /site/", "250 ok").Expect("PORT", "200 ok")
                                     .Expect("LIST", "150 here").OpenData().CloseData().Reply("226 done");
    CountingLog log;
    Lines raw;
    const Lines commands = CheckinAgainst(FakeScript().Login().Then(emptyList)
                             .Expect("PORT", "200 ok").Expect("STOR", "150 go").Reconnect()
                             .Login().Expect("PORT", "200 ok").Expect("STOR", "150 go").ReceiveData()
                             .Reply("226 done").Expect("RNFR", "350 ready").Expect("RNTO /site/a.txt", "250 renamed")
                             .Expect("DELE", "550 No such file").Expect("DELE", "550 No such file")
                             .Expect("CWD /site/", "250 ok").Expect("PORT", "200 ok").Expect("LIST", "150 here")
                             .SendData(ListedNow("a.txt")).CloseData()
                             .Reply("226 done"), items, log, &raw);
    EXPECT_EQ(commands, Concat({kLogin, {"CWD /site/", "PORT *", "LIST", "PORT *", "STOR /site/.a.txt.kelvra-*"}, kLogin,
                                {"PORT *", "STOR /site/.a.txt.kelvra-*", "RNFR /site/.a.txt.kelvra-*", "RNTO /site/a.txt",
                                 "DELE /site/.a.txt.kelvra-*", "DELE /site/.a.txt.kelvra-*", "CWD /site/", "PORT *",
                                 "LIST"}}));
    ASSERT_EQ(raw.size(), commands.size());
    // Two temporary names: the cut-off one is the one deleted.
    EXPECT_NE(raw[kLogin.size() + 4], raw[2 * kLogin.size() + 6]);
    EXPECT_EQ(raw[kLogin.size() + 4].substr(5), raw[2 * kLogin.size() + 9].substr(5));
    EXPECT_EQ(received, "a");
    EXPECT_EQ(log.lines, (Lines{"<begin>", "Uploading /a.txt in ASCII mode....", "   " + Note(1, 3), "   done",
                                "Saving new cache.", "Everything done.", "<done>"}));
    EXPECT_EQ(log.done, std::vector<int>{0});
    EXPECT_EQ(Meta(kFileLastLocal), "/a.txt=1@20020202T120000\r\n");
    EXPECT_FALSE(Exists(wc.MetaFile(kFileOwedRemote)));
}

// The refresh after a check-in lists the folder it wrote in: its listing
// cut off, the session logs in again and lists it again, and the baseline
// takes the upload as a refresh that lost nothing does.
TEST_F(ReconnectTest, TheRefreshListsAgainAfterALostConnection) {
    const std::vector<ChangeItem> items = OneUpload();
    const std::string listing = ListedNow("a.txt");
    CountingLog log;
    const Lines commands = CheckinAgainst(FakeScript().Login().Expect("CWD /site/", "250 ok").Expect("PORT", "200 ok")
                             .Expect("LIST", "150 here").OpenData().CloseData().Reply("226 done")
                             .Expect("PORT", "200 ok").Expect("STOR", "150 go").ReceiveData().Reply("226 done")
                             .Expect("RNFR", "350 ready").Expect("RNTO /site/a.txt", "250 renamed")
                             .Expect("CWD /site/", "250 ok").Expect("PORT", "200 ok").Expect("LIST", "150 here")
                             .SendData(listing.substr(0, 20)).Reconnect()
                             .Login().Expect("CWD /site/", "250 ok").Expect("PORT", "200 ok").Expect("LIST", "150 here")
                             .SendData(listing).CloseData().Reply("226 done"), items, log);
    EXPECT_EQ(commands,
              Concat({kLogin, {"CWD /site/", "PORT *", "LIST", "PORT *", "STOR /site/.a.txt.kelvra-*",
                               "RNFR /site/.a.txt.kelvra-*", "RNTO /site/a.txt", "CWD /site/", "PORT *", "LIST"},
                      kLogin, {"CWD /site/", "PORT *", "LIST"}}));
    EXPECT_EQ(notes, Lines{Note(1, 3)});
    EXPECT_EQ(log.done, std::vector<int>{0});
    EXPECT_EQ(Meta(kFileLastLocal), "/a.txt=1@20020202T120000\r\n");
    EXPECT_EQ(Meta(kFileLastRemote).rfind("/a.txt=1@", 0), 0u) << Meta(kFileLastRemote);
    EXPECT_FALSE(Exists(wc.MetaFile(kFileOwedRemote)));
}

// Retries=0: the first lost connection ends the apply with its own error,
// as it always did; nothing is logged in again.
TEST_F(ReconnectTest, RetriesZeroEndsTheApplyAtTheFirstLoss) {
    SetRetries("0");
    const std::vector<ChangeItem> items = TwoDownloads();
    FakeFtpServer server(FakeScript().Login().Then(Download("/site/a.txt", "new a")).Expect("PORT", "200 ok")
                             .Expect("RETR /site/b.txt", "150 go").SendData("ne").Drop());
    FtpSession session;
    Connect(session, server);
    CountingLog log;
    EXPECT_THROW_MSG(CheckoutApply(wc, session, items, log), ConnectionLost, "Connection closed by the server");
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(log.lines, (Lines{"<begin>", "Getting /a.txt in ASCII mode....", "   done",
                                "Getting /b.txt in ASCII mode...."}));
    EXPECT_TRUE(notes.empty());
    EXPECT_TRUE(pauses.empty());
}

// The walk's listing cut off: the folder is listed again after a login,
// and the snapshot is whole.
TEST_F(ReconnectTest, AWalkListsAFolderAgainAfterALostConnection) {
    Save(kFileLastRemote, {});
    const std::string listing = "-rw-r--r-- 1 u g 5 Jan  1  2020 a.txt\r\n-rw-r--r-- 1 u g 5 Jan  1  2020 b.txt\r\n";
    FakeFtpServer server(FakeScript().Login().Expect("CWD /site/", "250 ok").Expect("PORT", "200 ok")
                             .Expect("LIST", "150 here").SendData(listing.substr(0, 50)).Reconnect()
                             .Login().Expect("CWD /site/", "250 ok").Expect("PORT", "200 ok")
                             .Expect("LIST", "150 here").SendData(listing).CloseData().Reply("226 done"));
    FtpSession session;
    Connect(session, server);
    const PrepareResult prep = CheckoutPrepare(wc, session);
    session.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failures(), Lines{});
    EXPECT_EQ(server.Commands(), Concat({kLogin, {"CWD /site/", "PORT *", "LIST"}, kLogin, {"CWD /site/", "PORT *", "LIST"}}));
    EXPECT_EQ(prep.changes.lines(), (Lines{"/a.txt=new", "/b.txt=new"}));
    EXPECT_EQ(notes, Lines{Note(1, 3)});
    EXPECT_EQ(pauses, std::vector<int>{1});
}

// Against pyftpdlib, which closes the first login's connection at its
// third download: the check-out logs in again and ends as one that lost
// nothing, each entry done once.
TEST_F(ReconnectTest, PyftpdlibDroppingTheConnectionMidCheckout) {
    TempDir serverRoot;
    for (const char* f : {"a", "b", "c", "d"}) WriteFile(serverRoot / ("site/" + std::string(f) + ".txt"), f);
    RealFtpOptions drop;
    drop.dropLogin = 1;
    drop.dropAfter = 2;
    RealFtpServer server(serverRoot.path(), "user", "secret", drop);
    FtpSession session;
    Connect(session, server.port());
    const PrepareResult prep = CheckoutPrepare(wc, session);
    ASSERT_EQ(prep.changes.lines(), (Lines{"/a.txt=new", "/b.txt=new", "/c.txt=new", "/d.txt=new"}));
    server.ClearCommands();
    CountingLog log;
    EXPECT_TRUE(CheckoutApply(wc, session, AllChecked(prep.changes), log).Clean());
    Lines commands;
    for (const std::string& c : server.Commands()) commands.push_back(c.rfind("PORT ", 0) == 0 ? "PORT *" : c);
    // The server logs a command it carried out: the RETR it dropped the
    // connection at is not among them.
    EXPECT_EQ(commands, Concat({{"PORT *", "RETR /site/a.txt", "PORT *", "RETR /site/b.txt", "PORT *"},
                                {"USER user", "PASS ****", "TYPE A", "SYST"},
                                {"PORT *", "RETR /site/c.txt", "PORT *", "RETR /site/d.txt"}}));
    EXPECT_EQ(log.lines, (Lines{"<begin>", "Getting /a.txt in ASCII mode....", "   done", "Getting /b.txt in ASCII mode....",
                                "   done", "Getting /c.txt in ASCII mode....", "   " + Note(1, 3), "   done",
                                "Getting /d.txt in ASCII mode....", "   done", "Saving new cache.", "Everything done.",
                                "<done>"}));
    EXPECT_EQ(log.done, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(notes, Lines{Note(1, 3)});
    EXPECT_EQ(TreeOf(tmp / "local"), (std::map<std::string, std::string>{
                                         {"/a.txt", "a"}, {"/b.txt", "b"}, {"/c.txt", "c"}, {"/d.txt", "d"}}));
    EXPECT_TRUE(CheckoutPrepare(wc, session).Empty());
}

// Over SFTP against sshd: the sessions ended in the middle of a download;
// the session logs in again and the check-out ends whole.
TEST_F(ReconnectTest, SftpSessionDroppedMidDownload) {
    if (std::string why = SshdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    SshdServer sshd;
    WriteFile(sshd.site() + "/a.txt", "a");
    WriteFile(sshd.site() + "/big.bin", std::string(8 << 20, 'b'));
    WriteFile(sshd.site() + "/c.txt", "c");
    sshd.GiveSiteToUser();
    StringList settings;
    settings.lines() = {"FTPHost=127.0.0.1", "FTPPort=" + std::to_string(sshd.port()), "FTPDir=", "Protocol=SFTP",
                        "HostKeyFingerprint=" + sshd.hostKeyFingerprint(), "KeyFile=" + sshd.clientKey()};
    settings.SaveToFile(wc.MetaFile(kFileFtpIni));
    const auto pause = wc.reconnectPause;
    wc = WorkingCopy::Open(tmp / "local");
    wc.reconnectPause = pause;
    Lines trace;
    std::unique_ptr<Remote> session = OpenRemote(settings, RemoteLogin{SshdServer::user(), ""},
                                                 [&](TraceDirection d, const std::string& line) {
                                                     if (d == TraceDirection::Note) trace.push_back(line);
                                                 });
    session->Connect();
    const PrepareResult prep = CheckoutPrepare(wc, *session);
    ASSERT_EQ(prep.changes.lines(), (Lines{"/a.txt=new", "/big.bin=new", "/c.txt=new"}));
    // The sessions end once the big file's first bytes came.
    class DroppingLog : public CountingLog {
    public:
        explicit DroppingLog(const SshdServer& s) : sshd(s) {}
        void Progress(int index, int count, const std::string& path, int64_t done, int64_t total) override {
            CountingLog::Progress(index, count, path, done, total);
            if (path == "/big.bin" && done > 0 && !dropped) {
                dropped = true;
                sshd.DropSessions();
            }
        }
        const SshdServer& sshd;
        bool dropped = false;
    } log(sshd);
    EXPECT_TRUE(CheckoutApply(wc, *session, AllChecked(prep.changes), log).Clean());
    EXPECT_TRUE(log.dropped);
    EXPECT_EQ(log.lines, (Lines{"<begin>", "Getting /a.txt in ASCII mode....", "   done",
                                "Getting /big.bin in BINARY mode....", "   " + Note(1, 3), "   done",
                                "Getting /c.txt in ASCII mode....", "   done", "Saving new cache.", "Everything done.",
                                "<done>"}));
    EXPECT_EQ(log.done, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(std::count(trace.begin(), trace.end(), Note(1, 3)), 1);
    EXPECT_EQ(ReadFile(local("/big.bin")), std::string(8 << 20, 'b'));
    EXPECT_EQ(TreeOf(tmp / "local").size(), 3u);
    EXPECT_TRUE(CheckoutPrepare(wc, *session).Empty());
}

}  // namespace
}  // namespace kelvra::test
