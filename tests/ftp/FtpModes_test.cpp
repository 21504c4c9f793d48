// The session's modes and fault handling against the scripted fake server:
// the exact transcripts of passive mode (EPSV, PASV, a 227 naming another
// host), a refused AUTH TLS, the time limit on a silent server, logging in
// again after a lost connection, and a data connection that comes after
// the transfer's final reply.
#include <gtest/gtest.h>

#include "text/Errors.h"
#include "FakeFtpServer.h"
#include "TestSupport.h"
#include "ftp/FtpSession.h"

namespace kelvra {
namespace {

using test::FakeFtpServer;
using test::FakeScript;
using test::LoginThen;
using Lines = std::vector<std::string>;

const Lines& kLogin = test::kFakeLoginCommands;
const std::string kListing = "-rw-r--r-- 1 u g 5 Jan  1  2020 a.txt\r\n";

// A session on server; Timeout 2 seconds, so that a client that waits for
// the wrong thing fails the test quickly instead of hanging it.
void UseServer(FtpSession& s, const FakeFtpServer& server, int timeout = 2) {
    s.SetHost("127.0.0.1");
    s.SetPort(server.port());
    s.SetUser("user");
    s.SetPassword("secret");
    s.SetTimeout(timeout);
}

// One passive listing's steps after the passive command.
FakeScript PassiveList() {
    return FakeScript().Expect("LIST", "150 Here it comes").SendData(kListing).CloseData().Reply(
        "226 Done");
}

TEST(FtpModesFake, PassiveTranscripts) {
    struct Case {
        const char* text;
        FakeScript script;
        int listings;
        Lines commands;
        std::string error;  // of the last listing; empty: all succeed
    };
    Case cases[] = {
        {"EPSV", FakeScript().Login().Epsv().Then(PassiveList()), 1,
         LoginThen({"EPSV", "LIST"}), ""},
        {"EPSV refused with 500: PASV, and PASV from then on",
         FakeScript().Login().Expect("EPSV", "500 Unknown command").Pasv().Then(PassiveList())
             .Pasv().Then(PassiveList()),
         2, LoginThen({"EPSV", "PASV", "LIST", "PASV", "LIST"}), ""},
        {"EPSV refused with 501", FakeScript().Login().Expect("EPSV", "501 No").Pasv()
             .Then(PassiveList()),
         1, LoginThen({"EPSV", "PASV", "LIST"}), ""},
        {"227 naming another host: the control connection's peer is used",
         FakeScript().Login().Expect("EPSV", "502 Not implemented").Pasv("10,9,8,7")
             .Then(PassiveList()),
         1, LoginThen({"EPSV", "PASV", "LIST"}), ""},
        {"EPSV refused otherwise: no PASV",
         FakeScript().Login().Expect("EPSV", "425 No passive ports left"), 1,
         LoginThen({"EPSV"}), "No passive ports left"},
        {"PASV refused", FakeScript().Login().Expect("EPSV", "500 ?").Expect("PASV", "425 Bye"),
         1, LoginThen({"EPSV", "PASV"}), "Bye"},
        {"unreadable 229",
         FakeScript().Login().Expect("EPSV", "229 Entering Extended Passive Mode (|||0|)"), 1,
         LoginThen({"EPSV"}), "Invalid reply to EPSV: Entering Extended Passive Mode (|||0|)"},
        {"229 with a port past 65535",
         FakeScript().Login().Expect("EPSV", "229 Entering Extended Passive Mode (|||65536|)"), 1,
         LoginThen({"EPSV"}), "Invalid reply to EPSV: Entering Extended Passive Mode (|||65536|)"},
        {"227 with a number past 255, or five numbers",
         FakeScript().Login().Expect("EPSV", "500 ?")
             .Expect("PASV", "227 Entering Passive Mode (127,0,0,1,256,1) or 1,2,3,4,5"),
         1, LoginThen({"EPSV", "PASV"}),
         "Invalid reply to PASV: Entering Passive Mode (127,0,0,1,256,1) or 1,2,3,4,5"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.text);
        FakeFtpServer server(c.script);
        FtpSession s;
        UseServer(s, server);
        s.SetPassive(true);
        s.Connect();
        for (int i = 0; i < c.listings; ++i) {
            if (i + 1 == c.listings && !c.error.empty()) {
                try {
                    s.List();
                    ADD_FAILURE() << "listed";
                } catch (const KelvraError& e) {
                    EXPECT_EQ(std::string(e.what()), c.error);
                }
            } else {
                EXPECT_EQ(s.List(), kListing);
            }
        }
        s.Disconnect();
        EXPECT_EQ(server.Commands(), c.commands);
        EXPECT_EQ(server.Failures(), Lines{});
    }
}

TEST(FtpModesFake, PassiveDownloadAndUpload) {
    test::TempDir dir;
    test::WriteFile(dir / "up.bin", std::string("u\0p", 3));
    FakeFtpServer server(FakeScript()
                             .Login()
                             .Epsv()
                             .Expect("RETR /f.bin", "150 Opening (4 bytes)")
                             .SendData(std::string("d\0wn", 4))
                             .CloseData()
                             .Reply("226 Done")
                             .Epsv()
                             .Expect("STOR /up.bin", "150 Send it")
                             .ReceiveData()
                             .Reply("226 Stored"));
    FtpSession s;
    UseServer(s, server);
    s.SetPassive(true);
    s.Connect();
    s.Retrieve("/f.bin", dir / "f.bin");
    s.Store(dir / "up.bin", "/up.bin");
    s.Disconnect();
    EXPECT_EQ(test::ReadFile(dir / "f.bin"), std::string("d\0wn", 4));
    EXPECT_EQ(server.ReceivedData(), std::string("u\0p", 3));
    EXPECT_EQ(server.Commands(), LoginThen({"EPSV", "RETR /f.bin", "EPSV", "STOR /up.bin"}));
    EXPECT_EQ(server.Failures(), Lines{});
}

TEST(FtpModesFake, RefusedTlsEndsTheConnectBeforeTheUserName) {
    struct Case {
        const char* text;
        FakeScript script;
        std::string error;
    } cases[] = {
        {"AUTH TLS refused", FakeScript().Reply("220 hi").Expect("AUTH TLS", "504 Unknown AUTH type"),
         "The server refused TLS: Unknown AUTH type"},
        {"AUTH TLS answered 200", FakeScript().Reply("220 hi").Expect("AUTH TLS", "200 Whatever"),
         "The server refused TLS: Whatever"},
        {"234 with more after it",
         FakeScript().Reply("220 hi").Expect("AUTH TLS", "234 Go ahead\n331 Send the password"),
         "TLS handshake failed: the server sent more after its 234 reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FakeFtpServer server(c.script);
        FtpSession s;
        UseServer(s, server);
        s.SetTls(true);
        try {
            s.Connect();
            ADD_FAILURE() << "connected";
        } catch (const KelvraError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_FALSE(s.Connected());
        s.Disconnect();
        // The handshake's own bytes may show as lines; no login among them.
        const Lines commands = server.Commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.front(), "AUTH TLS");
        for (const std::string& line : commands)
            EXPECT_TRUE(line.rfind("USER", 0) != 0 && line.rfind("PASS", 0) != 0) << line;
    }
}

TEST(FtpModesFake, SilentServersEndWithinTheTimeLimit) {
    const std::string limit = "No answer from the server within 2 seconds";
    {
        // Accepts the connection and never greets.
        FakeFtpServer server(FakeScript().Pause(8000));
        FtpSession s;
        UseServer(s, server);
        EXPECT_THROW_MSG(s.Connect(), NetError, limit);
        EXPECT_FALSE(s.Connected());
    }
    {
        // Stops answering in the middle of a listing.
        FakeFtpServer server(FakeScript()
                                 .Login()
                                 .Expect("PORT", "200 ok")
                                 .Expect("LIST", "150 Here it comes")
                                 .SendData("-rw-r--r-- 1 u g 5 Jan  1  2020 a")
                                 .Pause(8000));
        FtpSession s;
        UseServer(s, server);
        s.Connect();
        EXPECT_THROW_MSG(s.List(), NetError, limit);
        EXPECT_FALSE(s.Connected());
        EXPECT_EQ(server.Commands(), LoginThen({"PORT *", "LIST"}));
    }
    {
        // A command that is never answered.
        FakeFtpServer server(FakeScript().Login().Expect("PWD").Pause(8000));
        FtpSession s;
        UseServer(s, server);
        s.Connect();
        EXPECT_THROW_MSG(s.KeepAlive(), NetError, limit);
        EXPECT_FALSE(s.Connected());
    }
}

TEST(FtpModesFake, LostConnectionIsLoggedInAgainByTheNextOperation) {
    FakeFtpServer server(FakeScript()
                             .Login()
                             .Expect("TYPE I", "200 ok")
                             .Expect("PWD", "257 \"/\"")
                             .Reconnect()  // dropped between two operations
                             .Login("TYPE I")
                             .Expect("CWD /a", "250 ok")
                             .Expect("PWD")  // dropped while answering
                             .Reconnect()
                             .Login("TYPE I")
                             .Expect("CWD /a", "250 ok")  // back where it was
                             .Expect("PWD", "257 \"/\"")
                             .Reconnect()
                             .Reply("220 hi")
                             .Expect("USER", "530 Not any more"));
    FtpSession s;
    UseServer(s, server);
    Lines notes;
    s.SetTrace([&](TraceDirection d, const std::string& line) {
        if (d == TraceDirection::Note) notes.push_back(line);
    });
    s.Connect();
    s.SetTransferType(TransferType::Binary);
    s.KeepAlive();
    ASSERT_TRUE(server.WaitClosedForReconnect(1));
    s.ChangeDir("/a");  // finds the connection gone, logs in again, then CWD
    EXPECT_THROW_MSG(s.KeepAlive(), NetError, "Connection closed by the server");
    EXPECT_FALSE(s.Connected());
    s.KeepAlive();
    EXPECT_TRUE(s.Connected());
    ASSERT_TRUE(server.WaitClosedForReconnect(3));
    // A login that is refused now is not tried again by itself.
    EXPECT_THROW_MSG(s.KeepAlive(), FtpError, "Not any more");
    EXPECT_THROW_MSG(s.KeepAlive(), NetError, "Not connected");
    const std::string again = "Connection lost; logging in again to 127.0.0.1:" +
                              std::to_string(server.port());
    EXPECT_EQ(notes, (Lines{again, again, again}));
    const Lines relogin = {"USER user", "PASS secret", "TYPE I", "SYST"};
    Lines expected = LoginThen({"TYPE I", "PWD"});
    for (const Lines& part :
         {relogin, Lines{"CWD /a", "PWD"}, relogin, Lines{"CWD /a", "PWD"}, Lines{"USER user"}})
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(server.Commands(), expected);
    EXPECT_EQ(server.Failures(), Lines{});
}

TEST(FtpModesFake, NoLoginAgainWhileTurnedOff) {
    FakeFtpServer server(FakeScript()
                             .Login()
                             .Expect("PWD", "421 Bye")
                             .Reconnect()
                             .Login()
                             .Expect("PWD", "257 \"/\""));
    FtpSession s;
    UseServer(s, server);
    s.Connect();
    s.SetLoginAgain(false);  // as an apply does
    // The 421 ends the session, and the operation after it is told why,
    // named with the server, not "Not connected".
    const std::string lost = "Connection to 127.0.0.1:" + std::to_string(server.port()) + " lost (PWD: 421 Bye)";
    EXPECT_THROW_MSG(s.KeepAlive(), ConnectionLost, lost);
    ASSERT_TRUE(server.WaitClosedForReconnect(1));
    EXPECT_THROW_MSG(s.KeepAlive(), ConnectionLost, lost);
    s.SetLoginAgain(true);
    s.KeepAlive();
    s.Disconnect();
    Lines expected = LoginThen({"PWD"});
    for (const std::string& c : LoginThen({"PWD"})) expected.push_back(c);
    EXPECT_EQ(server.Commands(), expected);
    EXPECT_EQ(server.Failures(), Lines{});
}

// The server hangs up the control connection in the middle of a download
// while the data connection stays open: the download fails at once as a
// lost connection (ConnectionLost, which an apply logs in again for), not
// after the time limit as data that never comes; the local file is as it
// was. (The pause lets the client take the data connection first: had it
// not, the wait for it, which watches the control connection too, fails
// the same way.) The same after the 150 of an upload.
TEST(FtpModesFake, AControlConnectionDroppedInMidTransferEndsItAtOnce) {
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        test::TempDir dir;
        test::WriteFile(dir / "f", "old content");
        // The data connection is made before the hang-up, so that it never
        // goes to a port the client has given up (and someone else took).
        FakeFtpServer server(upload ? FakeScript().Login().Expect("PORT", "200 ok").Expect("STOR /f", "150 go")
                                          .OpenData().Pause(300).CloseControl().ReceiveData()
                                    : FakeScript().Login().Expect("PORT", "200 ok").Expect("RETR /f", "150 go")
                                          .SendData("part").Pause(300).CloseControl().ReceiveData());
        FtpSession s;
        UseServer(s, server, 60);  // a limit the test would notice waiting for
        s.SetLoginAgain(false);
        s.Connect();
        if (upload)
            EXPECT_THROW_MSG(s.Store(dir / "f", "/f"), ConnectionLost, "Connection closed by the server");
        else
            EXPECT_THROW_MSG(s.Retrieve("/f", dir / "f"), ConnectionLost, "Connection closed by the server");
        EXPECT_FALSE(s.Connected());
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failures(), Lines{});
        EXPECT_EQ(test::ReadFile(dir / "f"), "old content");
        EXPECT_EQ(test::ListTree(dir.path()), Lines{"f"});
    }
}

TEST(FtpModesFake, AbortedOrDisconnectedSessionsDoNotLogInAgain) {
    for (bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "aborted" : "disconnected");
        // The server drops the connection; a new one would be refused.
        FakeFtpServer server(FakeScript().Login().Drop());
        FtpSession s;
        UseServer(s, server);
        s.Connect();
        if (abort) {
            s.Abort();
            EXPECT_THROW_MSG(s.KeepAlive(), NetError, "Aborted");
            EXPECT_THROW_MSG(s.KeepAlive(), NetError, "Aborted");
        } else {
            s.Disconnect();
            EXPECT_THROW_MSG(s.KeepAlive(), NetError, "Not connected");
        }
        EXPECT_EQ(server.Commands(), kLogin);
    }
}

TEST(FtpModesFake, DataConnectionAfterTheFinalReply) {
    test::TempDir dir;
    FakeFtpServer server(FakeScript()
                             .Login()
                             .Expect("PORT", "200 ok")
                             .Expect("LIST", "150 Here it comes")
                             .Reply("226 Done")
                             .Pause(300)
                             .SendData(kListing)
                             .CloseData()
                             .Expect("PORT", "200 ok")
                             .Expect("RETR /f.txt", "150 Here it comes")
                             .Reply("226 Done")
                             .Pause(300)
                             .SendData("late")
                             .CloseData()
                             .Expect("PORT", "200 ok")
                             .Expect("LIST", "150 Here it comes")
                             .Reply("226 Done")
                             .Pause(8000));
    FtpSession s;
    UseServer(s, server);
    s.Connect();
    EXPECT_EQ(s.List(), kListing);
    s.Retrieve("/f.txt", dir / "f.txt");
    EXPECT_EQ(test::ReadFile(dir / "f.txt"), "late");
    EXPECT_TRUE(s.Connected());
    // No data connection at all: the wait ends at the time limit, with the
    // final reply's transfer failed and the session still in step.
    EXPECT_THROW_MSG(s.List(), FtpError,
                     "the server ended the transfer without opening a data connection");
    EXPECT_TRUE(s.Connected());
    EXPECT_EQ(server.Commands(),
              LoginThen({"PORT *", "LIST", "PORT *", "RETR /f.txt", "PORT *", "LIST"}));
}

}  // namespace
}  // namespace kelvra
