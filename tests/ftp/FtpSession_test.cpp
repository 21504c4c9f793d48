// The session's protocol rules and faults, against the scripted fake server:
// exact command transcripts (PORT arguments masked) and exact error texts.
#include "ftp/FtpSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "text/Errors.h"
#include "FakeFtpServer.h"
#include "TestSupport.h"
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "ftp/Channel.h"
#include "ftp/DiskRoom.h"
#include "ftp/FtpReply.h"

namespace kelvra {
namespace {

using test::FakeFtpServer;
using test::FakeScript;
using test::LoginThen;
using Lines = std::vector<std::string>;

const Lines& kLogin = test::kFakeLoginCommands;
// What a refused active data connection adds to the server's text.
const std::string kPassiveHint = " (try passive mode: kelvra-cli config WC Passive 1)";

// Only stores the settings; nothing is sent until Connect. A test can therefore change one of them
// after this call and before connecting, such as the password or the transfer type. Name and
// password are those the expected "USER user" and "PASS secret" spell out.
void UseServer(FtpSession& s, const FakeFtpServer& server) {
    s.SetHost("127.0.0.1");
    s.SetPort(server.port());
    s.SetUser("user");
    s.SetPassword("secret");
}

// ---------------------------------------------------------------- replies

TEST(FtpReplyReader, ReadsRepliesByTheReplyRule) {
    // Each case gives raw bytes and the replies they must yield, in order. A reply that opens with
    // "220-" runs until a line with the same code and no dash, here "220 ready"; its text is the
    // inner lines without codes or outer blanks, joined by LF. The longest line is 4 characters of
    // code and blank plus kMaxReplyLine - 4, so exactly the limit, its CR LF not counted.
    struct Case {
        const char* text;
        std::string bytes;
        std::vector<std::pair<int, std::string>> replies;  // code, Text()
    } cases[] = {
        {"one line", "200 Type set\r\n", {{200, "Type set"}}},
        {"bare LF and blanks around", "  200 ok  \n", {{200, "ok"}}},
        {"code alone", "226\r\n", {{226, ""}}},
        {"multi-line with inner text lines",
         "220-Welcome\r\n  to the server  \r\n\r\n220-more\r\n220 ready\r\n",
         {{220, "Welcome\nto the server\nmore\nready"}}},
        {"short line ends a multi-line reply", "211-Features\r\n MDTM\r\nEND\r\n226 x\r\n",
         {{211, "Features\nMDTM\nEND"}, {226, "x"}}},
        {"an indented short line does not end it (proftpd's FEAT)",
         "211-Features:\r\n CCC\r\n CLNT\r\n211 End\r\n", {{211, "Features:\nCCC\nCLNT\nEnd"}}},
        {"other code inside does not end it", "230-a\r\n250 b\r\n230 c\r\n",
         {{230, "a\n250 b\nc"}}},
        {"no blank after the code", "200-x\r\n200-y\r\n200z\r\n200 end\r\n200ok\r\n",
         {{200, "x\ny\nz\nend"}, {200, "ok"}}},
        {"empty lines before a reply", "\r\n\r\n   \r\n331 Password\r\n", {{331, "Password"}}},
        {"unfinished reply is not delivered", "150-start\r\n150 go\r\n226-half\r\n",
         {{150, "start\ngo"}}},
        {"longest allowed line", "257 " + std::string(kMaxReplyLine - 4, 'x') + "\r\n",
         {{257, std::string(kMaxReplyLine - 4, 'x')}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int, std::string>> got;
        // Fed whole and byte by byte: the split must not matter.
        for (FtpReply& r : ParseReplies(c.bytes)) got.emplace_back(r.code, r.Text());
        EXPECT_EQ(got, c.replies) << c.text;
        // Bytes arrive from a socket in pieces of any size, so a line end, a code or a blank can
        // be cut in two. One byte per Feed puts a cut at every possible place at once.
        FtpReplyReader reader;
        for (char ch : c.bytes) reader.Feed(std::string_view(&ch, 1));
        got.clear();
        // Next gives false once no whole reply is waiting. For the unfinished "226-half" the loop
        // therefore ends after the 150, and the half reply is not handed out.
        for (FtpReply r; reader.Next(r);) got.emplace_back(r.code, r.Text());
        EXPECT_EQ(got, c.replies) << c.text << " (byte by byte)";
    }
}

TEST(FtpReplyReader, FailsOnOverlongLinesAndReplyWithoutCode) {
    // The first line is 4 characters over the limit (4 + 16384). The second never ends: it must
    // fail by its length alone, since a reader that waited for the LF would go on storing whatever
    // a server sends.
    struct Case {
        const char* text;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"line over the limit", "257 " + std::string(kMaxReplyLine, 'x') + "\r\n",
         "Reply line longer than 16384 characters"},
        {"unended line over the limit", std::string(kMaxReplyLine + 2, 'x'),
         "Reply line longer than 16384 characters"},
        {"no code", "hello there\r\n", "Invalid reply from the server: hello there"},
    };
    for (const Case& c : cases) {
        // Caught by hand and not with a macro, so that a case that throws nothing is named.
        // Another type than NetError is not caught here and fails the test.
        try {
            ParseReplies(c.bytes);
            ADD_FAILURE() << c.text << ": nothing thrown";
        } catch (const NetError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.text;
        }
    }
}

// ---------------------------------------------------------------- login

TEST(FtpSessionFake, LoginSequences) {
    // The script is the server's side of one login, the commands are what the session must have
    // sent by its end. A refused login shows in both: the error text is the server's reply without
    // its code, and the commands stop at the one refused, as "USER user" alone does after a 332.
    struct Case {
        const char* text;
        FakeScript script;
        Lines commands;
        std::string error;  // empty: connected
    };
    Case cases[] = {
        {"USER answered 230 gets no PASS",
         FakeScript().Reply("220 hi").Expect("USER", "230 No password needed")
             .Expect("TYPE A", "200 ok").Expect("SYST", "215 UNIX"),
         {"USER user", "TYPE A", "SYST"}, ""},
        {"SYST answered 500 is accepted",
         FakeScript().Reply("220 hi").Expect("USER", "331 pw").Expect("PASS", "230 in")
             .Expect("TYPE A", "200 ok").Expect("SYST", "500 Unknown command"),
         kLogin, ""},
        {"SYST answered 502 fails",
         FakeScript().Reply("220 hi").Expect("USER", "331 pw").Expect("PASS", "230 in")
             .Expect("TYPE A", "200 ok").Expect("SYST", "502 Not implemented"),
         kLogin, "Not implemented"},
        {"multi-line greeting",
         FakeScript().Reply("220-Welcome\n\n   to the fake   \n220 ready").Expect("USER", "331 pw")
             .Expect("PASS", "230-Logged in\n230-Quota: none\n230 Enjoy")
             .Expect("TYPE A", "200 ok").Expect("SYST", "215 UNIX"),
         kLogin, ""},
        {"greeting other than 220", FakeScript().Reply("421-Too many users\n421 try later"),
         {}, "Too many users\ntry later"},
        {"rejected password, multi-line",
         FakeScript().Reply("220 hi").Expect("USER", "331 pw")
             .Expect("PASS", "530-Login incorrect.\n530 Bye"),
         {"USER user", "PASS secret"}, "Login incorrect.\nBye"},
        {"USER answered 332", FakeScript().Reply("220 hi").Expect("USER", "332 Need account"),
         {"USER user"}, "Need account"},
        {"TYPE refused", FakeScript().Reply("220 hi").Expect("USER", "230 in")
             .Expect("TYPE A", "504 No ASCII here"),
         {"USER user", "TYPE A"}, "No ASCII here"},
    };
    // Each case has its own server and session, so no reply left over from one login can be read
    // by the next.
    for (Case& c : cases) {
        FakeFtpServer server(c.script);
        FtpSession s;
        UseServer(s, server);
        if (c.error.empty()) {
            EXPECT_NO_THROW(s.Connect()) << c.text;
            EXPECT_TRUE(s.Connected()) << c.text;
        } else {
            try {
                s.Connect();
                ADD_FAILURE() << c.text << ": connected";
            } catch (const FtpError& e) {
                // The lines of a multi-line refusal are all kept, joined by LF: "530-Login
                // incorrect." and "530 Bye" give "Login incorrect.\nBye".
                EXPECT_EQ(std::string(e.what()), c.error) << c.text;
            }
            // A login refused half way, even at TYPE with the user already accepted, must not
            // leave a session that counts as connected.
            EXPECT_FALSE(s.Connected()) << c.text;
        }
        s.Disconnect();
        // Read after Disconnect. The commands alone would not show a script that went wrong on the
        // server's side; Failures() is compared for that.
        EXPECT_EQ(server.Commands(), c.commands) << c.text;
        EXPECT_EQ(server.Failures(), Lines{}) << c.text;
    }
}

TEST(FtpSessionFake, DisconnectSendsNoQuitAndIsHarmlessTwice) {
    FakeFtpServer server(FakeScript().Login());
    FtpSession s;
    UseServer(s, server);
    s.Connect();
    s.Disconnect();
    EXPECT_FALSE(s.Connected());
    // The second call finds no connection. It must neither throw nor send, which the unchanged
    // transcript below shows.
    s.Disconnect();
    // A QUIT would show up here (and as "unexpected" in Failures()).
    EXPECT_EQ(server.Commands(), kLogin);
    EXPECT_EQ(server.Failures(), Lines{});
}

TEST(FtpSessionFake, TraceShowsDialogueWithPasswordMasked) {
    FakeFtpServer server(FakeScript().Login());
    FtpSession s;
    UseServer(s, server);
    Lines trace;
    // The callback gets each line without its CR LF, with the side it came from. The mark put in
    // front keeps both directions in one list, so the order of commands and replies is compared as
    // well as their texts.
    s.SetTrace([&](TraceDirection d, const std::string& line) {
        trace.push_back((d == TraceDirection::Sent ? "> " : "< ") + line);
    });
    s.Connect();
    s.Disconnect();
    // Only the trace masks the password: the server did get "PASS secret", as the commands
    // expected elsewhere show. No other line is changed, the name in USER included.
    EXPECT_EQ(trace, (Lines{"< 220 Fake FTP server ready", "> USER user",
                            "< 331 Password required", "> PASS ****", "< 230 Logged in",
                            "> TYPE A", "< 200 Type set", "> SYST", "< 215 UNIX Type: L8"}));
}

// The script has one TYPE in the login and two after it. A repeated TYPE for an unchanged type
// would reach the server where it expects another command and show up in Failures().
TEST(FtpSessionFake, TransferTypeIsSentOnlyWhenItChanges) {
    FakeFtpServer server(FakeScript()
                             .Login("TYPE I")
                             .Expect("TYPE A", "200 ok")
                             .Expect("TYPE I", "504 Not now"));
    FtpSession s;
    UseServer(s, server);
    s.SetTransferType(TransferType::Binary);  // not connected: kept for the login
    s.Connect();
    s.SetTransferType(TransferType::Binary);  // unchanged: nothing sent
    s.SetTransferType(TransferType::Ascii);
    // The refusal must leave the type at the last one the server accepted. Were Binary kept here,
    // the session would treat later transfers as binary while the server still converts line ends.
    EXPECT_THROW_MSG(s.SetTransferType(TransferType::Binary), FtpError, "Not now");
    EXPECT_EQ(s.GetTransferType(), TransferType::Ascii);
    EXPECT_TRUE(s.Connected());
    s.Disconnect();
    EXPECT_EQ(server.Commands(),
              (Lines{"USER user", "PASS secret", "TYPE I", "SYST", "TYPE A", "TYPE I"}));
    EXPECT_EQ(server.Failures(), Lines{});
}

// Each command meets a reply it accepts and, but for PWD, one it refuses. CWD takes both 200 and
// 250 as done. A 550 throws the server's text and costs only that command; the 421 at the end
// costs the connection. What follows Reconnect() is the server's side of the second connection.
TEST(FtpSessionFake, SimpleCommandsAndTheirReplies) {
    FakeFtpServer server(FakeScript()
                             .Login()
                             .Expect("PWD", "257 \"/\"")
                             .Expect("CWD /a", "200 ok")
                             .Expect("CWD /b", "250 ok")
                             .Expect("CWD /c", "550 No such folder")
                             .Expect("MKD /d", "257 created")
                             .Expect("MKD /d", "550 Exists")
                             .Expect("DELE /e", "250 gone")
                             .Expect("DELE /e", "550 Not there")
                             .Expect("PWD", "421 Timeout")
                             .Reconnect()
                             .Reply("220 hi")
                             .Expect("USER", "530 Not now"));
    FtpSession s;
    UseServer(s, server);
    s.Connect();
    s.KeepAlive();
    s.ChangeDir("/a");
    s.ChangeDir("/b");
    EXPECT_THROW_MSG(s.ChangeDir("/c"), FtpError, "No such folder");
    s.MakeDir("/d");
    EXPECT_THROW_MSG(s.MakeDir("/d"), FtpError, "Exists");
    s.DeleteFile("/e");
    EXPECT_THROW_MSG(s.DeleteFile("/e"), FtpError, "Not there");
    // Three refusals have gone by, and none may have closed the session: a 5xx answers one command
    // only.
    EXPECT_TRUE(s.Connected());
    // A 421 is the server ending the session: the connection lost.
    EXPECT_THROW_MSG(s.KeepAlive(), ConnectionLost,
                     "Connection to 127.0.0.1:" + std::to_string(server.port()) + " lost (PWD: 421 Timeout)");
    // The server closed the connection after its 421: the next operation
    // logs in again; refused, the login is not tried again by itself.
    ASSERT_TRUE(server.WaitClosedForReconnect(1));
    // This KeepAlive never gets to its PWD: it logs in anew first, and the error is that login's
    // 530 to USER.
    EXPECT_THROW_MSG(s.KeepAlive(), FtpError, "Not now");
    EXPECT_FALSE(s.Connected());
    // The error has changed from the server's text to "Not connected", which shows that no further
    // login was tried. The transcript below ends with a single USER for the same reason.
    EXPECT_THROW_MSG(s.KeepAlive(), NetError, "Not connected");
    EXPECT_EQ(server.Commands(), LoginThen({"PWD", "CWD /a", "CWD /b", "CWD /c", "MKD /d",
                                            "MKD /d", "DELE /e", "DELE /e", "PWD", "USER user"}));
    EXPECT_EQ(server.Failures(), Lines{});
}

TEST(FtpSessionFake, OverlongReplyLineFailsAndCloses) {
    FakeFtpServer server(
        FakeScript().Login().Expect("PWD", "257 " + std::string(kMaxReplyLine + 10, 'x')));
    FtpSession s;
    UseServer(s, server);
    s.Connect();
    // A NetError and not an FtpError: the server refused nothing, the stream can no longer be
    // read. Unlike after a refusal the connection is given up, because the rest of the long line
    // would otherwise be read as the answer to the next command.
    EXPECT_THROW_MSG(s.KeepAlive(), NetError, "Reply line longer than 16384 characters");
    EXPECT_FALSE(s.Connected());
    EXPECT_EQ(server.Commands(), LoginThen({"PWD"}));
}

// The login folder is asked once, by PWD; its 257 reply is read strictly
// where a wrong folder would be walked (a quote never closed, a relative or
// unquoted path with a blank) and leniently where servers commonly deviate
// (commentary after the path, no quotes around one word).
TEST(FtpSessionFake, LoginFolderReadsThePwdReply) {
    // The tail that all refusals here share. It begins with the quote that closes the quoted
    // reply, so a case adds only the text up to there: for the reply 257 "blog" the message quotes
    // it whole, code and inner quotes included.
    const std::string refused = "\", names no absolute folder to start from; write the remote folder as "
                                "an absolute path: kelvra-cli config WC FTPDir /path";
    // Either folder or error is filled. In the doubled case the path ends at the first quote that
    // is not doubled: "/a ""q"" b/" gives /a "q" b/, with the slash at its end kept, and the word
    // "created" is passed over.
    struct Case {
        const char* text;
        std::string reply, folder, error;
    } cases[] = {
        {"quoted, commentary after it", "257 \"/home/me\" is the current directory.", "/home/me", ""},
        {"quotes doubled inside", "257 \"/a \"\"q\"\" b/\" created", "/a \"q\" b/", ""},
        {"no quotes, one word", "257 /srv/ftp", "/srv/ftp", ""},
        {"multi-line, the first line's", "257-\"/x\"\n257 done", "/x", ""},
        {"relative", "257 \"blog\"", "", "The server's reply to PWD, \"257 \"blog\"" + refused},
        {"quote never closed", "257 \"/home/me", "", "The server's reply to PWD, \"257 \"/home/me" + refused},
        {"no quotes, a blank", "257 /home/my site", "",
         "The server's reply to PWD, \"257 /home/my site" + refused},
        {"empty path", "257 \"\" ok", "", "The server's reply to PWD, \"257 \"\" ok" + refused},
        {"refused", "550 Permission denied.", "", "The server's reply to PWD, \"550 Permission denied." + refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Two PWDs are scripted: the first is LoginFolder's, the second KeepAlive's. Were the
        // folder asked for again on the second call, that would use up the second reply, and
        // KeepAlive's own PWD would find the script at its end.
        FakeFtpServer server(FakeScript().Login().Expect("PWD", c.reply).Expect("PWD", "257 \"/\""));
        FtpSession s;
        UseServer(s, server);
        s.Connect();
        if (c.error.empty()) {
            EXPECT_EQ(s.LoginFolder(), c.folder);
            EXPECT_EQ(s.LoginFolder(), c.folder);  // kept: asked once
        } else {
            EXPECT_THROW_MSG(s.LoginFolder(), FtpError, c.error);
            // An unusable folder is no fault of the connection: the reply was read to its end, so
            // the session can go on with other commands.
            EXPECT_TRUE(s.Connected());
        }
        s.KeepAlive();  // still in step with the server
        s.Disconnect();
        // Waits for the script to end before the server's notes are read, as the server works
        // through it at its own pace while the test goes on.
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failures(), Lines{});
        EXPECT_EQ(server.Commands(), LoginThen({"PWD", "PWD"}));
    }
}

TEST(FtpSessionFake, LineBreaksAreNeverSent) {
    test::TempDir dir;
    test::WriteFile(dir / "up.txt", "x");
    FakeFtpServer server(FakeScript().Login().Expect("PWD", "257 \"/\""));
    FtpSession s;
    UseServer(s, server);
    s.Connect();
    // Each call would send a second command line if its path went out as it is: "/a\r\nDELE /b" is
    // a CWD and then a DELE. A CR or an LF alone is refused too. The local file for STOR exists,
    // so the remote path is the only reason left to fail.
    struct Case {
        const char* text;
        std::function<void()> call;
        const char* verb;
    } cases[] = {
        {"CWD", [&] { s.ChangeDir("/a\r\nDELE /b"); }, "CWD"},
        {"MKD", [&] { s.MakeDir("/a\nb"); }, "MKD"},
        {"DELE", [&] { s.DeleteFile("/a\rb"); }, "DELE"},
        {"RETR", [&] { s.Retrieve("/a\r\nDELE /b", dir / "down.txt"); }, "RETR"},
        {"STOR", [&] { s.Store(dir / "up.txt", "/a\nb"); }, "STOR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The message names the command but not its argument. It is an InputError, as the fault
        // lies in what the caller passed and no server was asked.
        EXPECT_THROW_MSG(c.call(), InputError,
                         std::string("Refused to send ") + c.verb +
                             ": its argument holds a line break");
        EXPECT_TRUE(s.Connected()) << c.text;
    }
    s.KeepAlive();  // still in step with the server
    s.Disconnect();
    // PWD alone follows the login: for RETR and STOR not even the PORT that goes ahead of them was
    // sent, so the check comes before the whole transfer and not only before the line with the bad
    // path.
    EXPECT_EQ(server.Commands(), LoginThen({"PWD"}));
    // The refused download left no file either, neither down.txt nor a partial one.
    EXPECT_EQ(test::ListTree(dir.path()), Lines{"up.txt"});

    // A password with a line break is not sent either.
    FakeFtpServer server2(FakeScript().Reply("220 hi").Expect("USER", "331 pw"));
    FtpSession s2;
    UseServer(s2, server2);
    // Set after UseServer, whose password it replaces. The greeting and USER go as usual, and the
    // refusal comes only when PASS is due; the half-finished login is then given up.
    s2.SetPassword("secret\r\nDELE /x");
    EXPECT_THROW_MSG(s2.Connect(), InputError,
                     "Refused to send PASS: its argument holds a line break");
    EXPECT_FALSE(s2.Connected());
    EXPECT_EQ(server2.Commands(), Lines{"USER user"});
}

// A command line of 2048 bytes goes out; a longer one (which pyftpdlib
// would answer twice) is refused unsent, and the session stays in step.
TEST(FtpSessionFake, CommandsLongerThanServersTakeAreNeverSent) {
    test::TempDir dir;
    test::WriteFile(dir / "up.txt", "x");
    const std::string fits = "/" + std::string(kMaxCommandBytes - 5, 'a');  // "CWD " + 2044
    FakeFtpServer server(FakeScript().Login().Expect("CWD " + fits, "250 ok").Expect("PWD", "257 \"/\""));
    FtpSession s;
    UseServer(s, server);
    s.Connect();
    s.ChangeDir(fits);
    // One character more than fits. The count in the message is verb, blank and path without the
    // CR LF: 3 + 1 + 2045 = 2049 bytes for CWD, 4 + 1 + 2045 = 2050 for RETR, STOR and RNTO.
    const std::string longer = fits + "b";  // "CWD " + 2045
    struct Case {
        const char* verb;
        std::function<void()> call;
    } cases[] = {
        {"CWD", [&] { s.ChangeDir(longer); }},
        {"RETR", [&] { s.Retrieve(longer, dir / "down.txt"); }},
        {"STOR", [&] { s.Store(dir / "up.txt", longer); }},
        {"RNTO", [&] { s.Rename("/short", longer); }},  // neither RNFR nor RNTO is sent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb);
        // For the rename the message names RNTO, though RNFR goes first on the wire: both lines
        // are checked before either is sent. An RNFR already out would leave the server waiting
        // for its RNTO.
        EXPECT_THROW_MSG(c.call(), InputError,
                         std::string("Refused to send ") + c.verb + ": the command would be " +
                             std::to_string(std::string(c.verb).size() + 1 + longer.size()) +
                             " bytes long, more than the 2048 servers take (shorten the path)");
        EXPECT_TRUE(s.Connected());
    }
    s.KeepAlive();
    s.Disconnect();
    // Only the path that fits and the final PWD got through; none of the four refused calls left a
    // trace, the PORTs of the transfers included.
    EXPECT_EQ(server.Commands(), LoginThen({"CWD " + fits, "PWD"}));
    EXPECT_EQ(test::ListTree(dir.path()), Lines{"up.txt"});
}

// MDTM tells whether a file is there (213), not there (550), or that the
// server can't tell (any other refusal); RMD removes a folder (250) or throws the refusal.
TEST(FtpSessionFake, HasFileAndRemoveDir) {
    FakeFtpServer server(FakeScript().Login().Expect("MDTM /a.txt", "213 20200101120000")
                             .Expect("MDTM /b.txt", "550 No such file.").Expect("MDTM /c.txt", "502 Not implemented.")
                             .Expect("RMD /d", "250 Removed.").Expect("RMD /e", "550 Directory not empty."));
    FtpSession s;
    UseServer(s, server);
    s.Connect();
    EXPECT_EQ(s.HasFile("/a.txt"), std::optional<bool>(true));
    EXPECT_EQ(s.HasFile("/b.txt"), std::optional<bool>(false));
    // No value is not the same as false: a 502 says nothing about the file, and a caller that read
    // it as "not there" could act on a file that exists.
    EXPECT_EQ(s.HasFile("/c.txt"), std::nullopt);
    s.RemoveDir("/d");
    // A refusal is thrown with the server's own text here, while HasFile turns its refusals into
    // an answer.
    EXPECT_THROW_MSG(s.RemoveDir("/e"), FtpError, "Directory not empty.");
    s.Disconnect();
    EXPECT_EQ(server.Commands(), LoginThen({"MDTM /a.txt", "MDTM /b.txt", "MDTM /c.txt", "RMD /d", "RMD /e"}));
}

TEST(FtpSessionFake, ConnectFailures) {
    FtpSession s;
    s.SetHost("127.0.0.1");
    // A port nothing listens on: take a free one and close it again.
    int port;
    {
        // The server picks a free port by itself and gives it up at the end of this block. The
        // number is kept outside, so the connects below meet a port that was free a moment ago.
        FakeFtpServer probe(FakeScript{});
        port = probe.port();
        // The probe's listener goes away with it.
    }
    s.SetPort(port);
    EXPECT_THROW_MSG(s.Connect(), NetError,
                     "Cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    // The same port over IPv6. The address is shown without brackets, so the port follows the last
    // colon of "::1:".
    s.SetHost("::1");
    EXPECT_THROW_MSG(s.Connect(), NetError,
                     "Cannot connect to ::1:" + std::to_string(port) + ": Connection refused");
    s.SetHost("127.0.0.1");
    // Above 65535, the highest TCP port. The text has no address and no system error, unlike the
    // two before it: the number itself is refused.
    s.SetPort(70000);
    EXPECT_THROW_MSG(s.Connect(), NetError, "Invalid port: 70000");
    EXPECT_FALSE(s.Connected());
    EXPECT_THROW_MSG(s.List(), NetError, "Not connected");
}

// ---------------------------------------------------------------- transfers

// An ASCII download turns each CR LF into LF, also across the chunks the
// data arrives in; a lone CR or LF stays, and the CR CR LF that pure-ftpd
// sends for a CR LF file gives the CR LF back.
TEST(FtpSessionFake, AsciiDownloadStoresTheLineEndsOfThisPlatform) {
    test::TempDir dir;
    // The first chunk ends between CR and LF, so a CR at the end of a chunk can't be written until
    // the next byte is known. In "b\r\r\n" the first CR is followed by another CR and stays, and
    // the second goes with its LF, giving "b\r\n". The CR after "e" is the last byte of all: it
    // must still be written when the data ends.
    FakeFtpServer server(FakeScript()
                             .Login()
                             .Expect("PORT", "200 ok")
                             .Expect("RETR /t.txt", "150 go")
                             .SendData("a\r")
                             .SendData("\nb\r\r\nc\rd\ne\r")
                             .CloseData()
                             .Reply("226 done"));
    FtpSession s;
    UseServer(s, server);
    s.Connect();
    s.Retrieve("/t.txt", dir / "t.txt");
    EXPECT_EQ(test::ReadFile(dir / "t.txt"), "a\nb\r\nc\rd\ne\r");
    s.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failures(), Lines{});
}

TEST(FtpSessionFake, ListingAndTransfersOverTheDataConnection) {
    test::TempDir dir;
    // Holds a CR LF and a NUL, and is sent in ASCII type: the upload must deliver these 6 bytes as
    // they are, since only downloads change line ends.
    test::WriteFile(dir / "up.bin", std::string("a\r\nb\0c", 6));
    // Three transfers, each with a variation that servers show: a listing with 150 and 226, a
    // download whose data connection is open before its 125 and which ends with 250, and an
    // upload. The "(7 bytes)" in the 125 is where the total for the progress calls comes from.
    FakeFtpServer server(FakeScript()
                             .Login()
                             .Expect("PORT", "200 ok")
                             .Expect("LIST", "150 Here comes the listing")
                             .SendData("line 1\r\nline 2\r\n")
                             .CloseData()
                             .Reply("226 done")
                             .Expect("PORT", "200 ok")
                             .OpenData()  // data connection before the 125
                             .Expect("RETR /f.bin", "125 Transfer starting (7 bytes)")
                             .SendData(std::string("x\0y\r\nz\n", 7))
                             .CloseData()
                             .Reply("250 ok")
                             .Expect("PORT", "200 ok")
                             .Expect("STOR /up.bin", "150 send it")
                             .ReceiveData()
                             .Reply("226 stored"));
    FtpSession s;
    UseServer(s, server);
    s.Connect();
    // A listing is handed back with its CR LF, although the type is ASCII: the conversion belongs
    // to downloads into files.
    EXPECT_EQ(s.List(), "line 1\r\nline 2\r\n");
    std::vector<std::pair<int64_t, int64_t>> progress;
    s.Retrieve("/f.bin", dir / "f.bin",
               [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
    // ASCII type, the session's first: CR LF arrives as LF.
    EXPECT_EQ(test::ReadFile(dir / "f.bin"), std::string("x\0y\nz\n", 6));
    // Progress counts the bytes that came over the wire, 7, and not the 6 written after the
    // conversion, so that it meets the announced total. Only the last call is compared, as the
    // number of calls depends on how the data arrives.
    EXPECT_EQ(progress.back(), std::make_pair(int64_t(7), int64_t(7)));
    progress.clear();
    s.Store(dir / "up.bin", "/up.bin",
            [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
    s.Disconnect();
    EXPECT_EQ(server.ReceivedData(), std::string("a\r\nb\0c", 6));
    // The small upload goes out as one piece, which gives exactly one call.
    EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{6, 6}}));
    EXPECT_EQ(server.Commands(),
              LoginThen({"PORT *", "LIST", "PORT *", "RETR /f.bin", "PORT *", "STOR /up.bin"}));
    EXPECT_EQ(server.Failures(), Lines{});
    // Nothing but the two named files may be left in the folder, so a file used while downloading
    // would show up here.
    EXPECT_EQ(test::ListTree(dir.path()), (Lines{"f.bin", "up.bin"}));
    // The PORT announces the control connection's local address.
    for (const std::string& c : server.RawCommands()) {
        // The masked commands can't show the address, so the raw ones are searched. The last two
        // numbers, the port, are left open because they change with each transfer.
        if (c.rfind("PORT", 0) == 0) {
            EXPECT_EQ(c.rfind("PORT 127,0,0,1,", 0), 0u) << c;
        }
    }
}

// With machine listings asked for, FEAT follows the login; a server that
// offers MLST gets MLSD for each listing (its facts read by MlsdReader), one
// that refuses FEAT or lists no MLST the LIST of today.
TEST(FtpSessionFake, MachineListingsWhereFeatOffersThem) {
    // Four lines that give three entries: the "cdir" line stands for the listed folder itself and
    // is dropped, while "odd" has no type fact and is kept, so that a caller can tell that
    // something was there.
    const std::string mlsd =
        "type=cdir;modify=20240101000000; /\r\n"
        "type=file;size=5;modify=20240115103042; a.txt\r\n"
        "type=dir;modify=20240116080000; img\r\n"
        "size=1;modify=20240115103042; odd\r\n";
    // The verb is both what the script expects and what the transcript must show. In the second
    // case FEAT is answered, but without MLST: what counts is that line and not the 211. The
    // refused FEAT of the third must not make the login fail.
    struct Case {
        const char* text;
        const char* featReply;
        const char* verb;
        std::string listing;
        size_t entries;
    } cases[] = {
        {"offered", "211-Features:\n MDTM\n MLST type*;size*;modify*;\n211 End", "MLSD", mlsd, 3},
        {"not offered", "211-Features:\n MDTM\n SIZE\n211 End", "LIST",
         "-rw-r--r-- 1 u g 5 Jan 15 10:30 a.txt\r\n", 1},
        {"FEAT refused", "502 Command not implemented.", "LIST", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FakeFtpServer server(FakeScript()
                                 .Login()
                                 .Expect("FEAT", c.featReply)
                                 .Expect("CWD /", "250 ok")
                                 .Expect("PORT", "200 ok")
                                 .Expect(c.verb, "150 Here comes the listing")
                                 .SendData(c.listing)
                                 .CloseData()
                                 .Reply("226 done"));
        FtpSession s;
        UseServer(s, server);
        // Has to be set before Connect, because FEAT is sent right after the login's own commands.
        // The expected list has it once, ahead of the CWD.
        s.SetMlsd(true);
        s.Connect();
        const std::vector<RemoteEntry> entries = s.ListFolder("/");
        s.Disconnect();
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Commands(), LoginThen({"FEAT", "CWD /", "PORT *", c.verb}));
        EXPECT_EQ(server.Failures(), Lines{});
        // Must stop the test when it fails, as the checks below reach into the entries by index.
        ASSERT_EQ(entries.size(), c.entries);
        if (std::string(c.verb) != "MLSD") continue;
        // The exact UTC stamps, the kinds from the facts, the folder's own
        // entry left out, the one without a type kept with its reason.
        EXPECT_EQ(DateTimeToISO(entries[0].modified), "20240115T103042");
        EXPECT_EQ(entries[0].precision, StampPrecision::Second);
        EXPECT_EQ(entries[0].size, 5);
        EXPECT_EQ(entries[1].kind, EntryKind::Folder);
        EXPECT_EQ(entries[2].name, "odd");
        EXPECT_EQ(entries[2].unreadable, "the server's listing gives no type for it; left out");
    }
}

TEST(FtpSessionFake, BrokenOffAndRefusedTransfers) {
    // The error is the text of the reply that ended the transfer, even if another reply follows
    // it. Whether the session lives on depends on the connection: after 426 and 226 it does, after
    // a 426 and a close it does not. The passive hint is added only where a 425 says that the data
    // connection could not be made.
    struct Case {
        const char* text;
        FakeScript steps;  // after the login and the PORT
        std::string error;
        bool connectedAfter;
    };
    Case cases[] = {
        {"426 then 226",
         FakeScript().Expect("RETR /f", "150 go").SendData("part").CloseData()
             .Reply("426 Connection closed; transfer aborted.").Reply("226 Abort ok"),
         "Connection closed; transfer aborted.", true},
        {"450 then 225",
         FakeScript().Expect("RETR /f", "150 go").CloseData().Reply("450 Broken off")
             .Reply("225 ok"),
         "Broken off", true},
        {"426 and the connection closes",
         FakeScript().Expect("RETR /f", "150 go").SendData("part").CloseData()
             .Reply("426 Gone").Drop(),
         "Gone", false},
        {"426 before any data connection, then 226",
         FakeScript().Expect("RETR /f", "150 go").Reply("426 Refused late").Reply("226 ok"),
         "Refused late", true},
        {"426 before any data connection, and the connection closes",
         FakeScript().Expect("RETR /f", "150 go").Reply("426 Gone early").Drop(), "Gone early",
         false},
        {"RETR refused", FakeScript().Expect("RETR /f", "550 No such file"), "No such file", true},
        {"425 instead of a data connection",
         FakeScript().Expect("RETR /f", "425 Can't open data connection."),
         "Can't open data connection." + kPassiveHint, true},
        {"150 then 425 instead of a data connection",
         FakeScript().Expect("RETR /f", "150 Opening").Reply("425 Can't build data connection"),
         "Can't build data connection" + kPassiveHint, true},
        {"final reply not of a finished transfer",
         FakeScript().Expect("RETR /f", "150 go").SendData("abc").CloseData()
             .Reply("552 Exceeded storage"),
         "Exceeded storage", true},
    };
    for (Case& c : cases) {
        test::TempDir dir;
        // The target already exists, so a download that wrote straight into it would be seen: some
        // cases send data before they fail, such as "part" and "abc".
        test::WriteFile(dir / "f", "old content");
        FakeScript script = FakeScript().Login().Expect("PORT", "200 ok").Then(c.steps);
        FakeFtpServer server(script);
        FtpSession s;
        UseServer(s, server);
        // The wait for the 226 or 225 that can follow a 426 or 450. It has to be read, or the next
        // command would take it for its own answer. The 552 case has nothing behind its reply and
        // must come back connected all the same.
        s.SetBrokenTransferGrace(2000);
        s.Connect();
        try {
            s.Retrieve("/f", dir / "f");
            ADD_FAILURE() << c.text << ": no error";
        } catch (const FtpError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.text;
        }
        EXPECT_EQ(s.Connected(), c.connectedAfter) << c.text;
        s.Disconnect();
        EXPECT_EQ(test::ReadFile(dir / "f"), "old content") << c.text;
        // The old file is alone in its folder: the data received before the failure was not left
        // behind under another name.
        EXPECT_EQ(test::ListTree(dir.path()), Lines{"f"}) << c.text;
        EXPECT_EQ(server.Commands(), LoginThen({"PORT *", "RETR /f"})) << c.text;
        EXPECT_EQ(server.Failures(), Lines{}) << c.text;
    }
}

// In active mode the commands of a transfer go out together (CWD, PORT, the
// transfer; RNFR and RNTO): a refusal of one of the first is the failure,
// and the replies of what was sent behind it are read and dropped, so the
// next command (PWD) gets its own reply.
TEST(FtpSessionFake, RefusalsAheadOfCommandsAlreadySent) {
    using Op = std::function<void(FtpSession&, const std::string& dir, std::string& listed)>;
    const Op retrieve = [](FtpSession& s, const std::string& dir, std::string&) {
        s.Retrieve("/f", dir + "/f");
    };
    // The listing goes to the caller's function in pieces and not as one string. Whatever arrives
    // there is added to "listed", so data handed over by mistake can be seen even though the call
    // throws.
    const Op list = [](FtpSession& s, const std::string&, std::string& listed) {
        s.ListFolderInto("/gone", [&](const char* p, size_t n) { listed.append(p, n); });
    };
    const Op rename = [](FtpSession& s, const std::string&, std::string&) {
        s.Rename("/a", "/b");
    };
    // What a server sends when the CWD was refused and the LIST behind it runs in the folder the
    // session was still in. It looks like a good listing, but of the wrong folder.
    const std::string oldListing = "-rw-r--r-- 1 u g 1 Jan  1  2020 old.txt\r\n";
    // "error" and "command" tell which refusal is reported: the first one, even when those behind
    // it are refused too. For CWD 550, PORT 500 and LIST 425 that is the CWD. "connectedAfter"
    // also decides whether a PWD follows as a check that the replies are in step.
    struct Case {
        const char* text;
        FakeScript steps;  // after the login
        Op op;
        std::string error, command;
        Lines commands;
        bool connectedAfter = true;
        bool passive = false;
    };
    Case cases[] = {
        {"PORT refused, RETR refused behind it",
         FakeScript().Expect("PORT", "500 Illegal PORT command.")
             .Expect("RETR /f", "425 Use PORT or PASV first."),
         retrieve, "Illegal PORT command." + kPassiveHint, "PORT *", {"PORT *", "RETR /f"}},
        {"PORT refused, RETR opened and failed behind it",
         FakeScript().Expect("PORT", "501 Not that address.").Expect("RETR /f", "150 Opening")
             .Reply("425 Can't open data connection."),
         retrieve, "Not that address." + kPassiveHint, "PORT *", {"PORT *", "RETR /f"}},
        {"CWD refused, the listing behind it read and dropped",
         FakeScript().Expect("CWD /gone", "550 No such folder").Expect("PORT", "200 ok")
             .Expect("LIST", "150 here").SendData(oldListing).CloseData().Reply("226 done"),
         list, "No such folder", "CWD /gone", {"CWD /gone", "PORT *", "LIST"}},
        {"CWD refused, LIST refused behind it",
         FakeScript().Expect("CWD /gone", "550 No such folder").Expect("PORT", "200 ok")
             .Expect("LIST", "550 Cannot list"),
         list, "No such folder", "CWD /gone", {"CWD /gone", "PORT *", "LIST"}},
        {"CWD and PORT refused",
         FakeScript().Expect("CWD /gone", "550 No such folder").Expect("PORT", "500 No")
             .Expect("LIST", "425 Use PORT or PASV first."),
         list, "No such folder", "CWD /gone", {"CWD /gone", "PORT *", "LIST"}},
        {"PORT refused after the 150 of the LIST behind it (pyftpdlib's order)",
         FakeScript().Expect("CWD /gone", "250 ok").Expect("PORT").Expect("LIST", "150 here")
             .Reply("425 Active data channel timed out."),
         list, "Active data channel timed out.", "PORT *", {"CWD /gone", "PORT *", "LIST"},
         false},
        {"passive: CWD refused, the EPSV behind it answered",
         FakeScript().Expect("CWD /gone", "550 No such folder").Epsv(),
         list, "No such folder", "CWD /gone", {"CWD /gone", "EPSV"}, true, true},
        {"RNFR refused, RNTO refused behind it",
         FakeScript().Expect("RNFR /a", "550 No such file")
             .Expect("RNTO /b", "503 Bad sequence of commands."),
         rename, "No such file", "RNFR /a", {"RNFR /a", "RNTO /b"}},
        {"RNTO refused",
         FakeScript().Expect("RNFR /a", "350 Ready").Expect("RNTO /b", "553 Not allowed"),
         rename, "Not allowed", "RNTO /b", {"RNFR /a", "RNTO /b"}},
    };
    for (Case& c : cases) {
        test::TempDir dir;
        test::WriteFile(dir / "f", "old content");
        FakeScript script = FakeScript().Login().Then(c.steps);
        // Added only where the session survives, as the other case never gets as far as a PWD.
        if (c.connectedAfter) script.Expect("PWD", "257 \"/\"");
        FakeFtpServer server(script);
        FtpSession s;
        UseServer(s, server);
        s.SetPassive(c.passive);
        s.Connect();
        std::string listed;
        try {
            c.op(s, dir.path(), listed);
            ADD_FAILURE() << c.text << ": no error";
        } catch (const FtpError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.text;
            // The port number in the command changes with each run, so it is masked as in the
            // transcripts. The comparison is with the command that was refused, not with the last
            // one sent.
            const std::string command = e.command().rfind("PORT ", 0) == 0 ? "PORT *" : e.command();
            EXPECT_EQ(command, c.command) << c.text;
        }
        // Nothing may reach the caller from a listing that ran behind a refused CWD, or its
        // entries would be taken for those of "/gone".
        EXPECT_EQ(listed, "") << c.text;
        EXPECT_EQ(s.Connected(), c.connectedAfter) << c.text;
        if (c.connectedAfter) {
            // If a reply of the commands sent ahead were still unread, PWD would get that one, and
            // a refusal such as "425 Use PORT or PASV first." would make this call throw.
            s.KeepAlive();
            c.commands.push_back("PWD");
        }
        s.Disconnect();
        EXPECT_EQ(test::ReadFile(dir / "f"), "old content") << c.text;
        Lines all = kLogin;
        all.insert(all.end(), c.commands.begin(), c.commands.end());
        EXPECT_EQ(server.Commands(), all) << c.text;
        EXPECT_EQ(server.Failures(), Lines{}) << c.text;
    }
}

// A rename sent ahead of a store: in active mode RNFR, RNTO, PORT and STOR
// in one write, in passive mode RNFR, RNTO and EPSV in one write (the server
// reads all three before it answers any), then STOR; either way the
// commands of Rename then Store. The rename's outcome is handed back, not
// thrown: the store behind a refused rename still runs to its end.
TEST(FtpSessionFake, RenameAndStoreHandsBackTheRenamesOutcome) {
    // The "rename" script covers the replies up to the point where STOR is due; the STOR itself is
    // the same for all cases and added in the loop. In the passive cases RNFR and RNTO have no
    // reply of their own, and Epsv() is given both in one text, which is how the server answers
    // only after reading all three.
    struct Case {
        const char* text;
        bool passive;
        FakeScript rename;
        std::string refused, command;  // "": renamed
        Lines commands;
    };
    const Case cases[] = {
        {"active, renamed", false,
         FakeScript().Expect("RNFR /a", "350 Ready").Expect("RNTO /b", "250 Renamed").Expect("PORT", "200 ok"),
         "", "", {"RNFR /a", "RNTO /b", "PORT *", "STOR /t"}},
        {"active, RNFR refused", false,
         FakeScript().Expect("RNFR /a", "550 No such file").Expect("RNTO /b", "503 Bad sequence")
             .Expect("PORT", "200 ok"),
         "No such file", "RNFR /a", {"RNFR /a", "RNTO /b", "PORT *", "STOR /t"}},
        {"active, RNTO refused", false,
         FakeScript().Expect("RNFR /a", "350 Ready").Expect("RNTO /b", "553 Not over a file")
             .Expect("PORT", "200 ok"),
         "Not over a file", "RNTO /b", {"RNFR /a", "RNTO /b", "PORT *", "STOR /t"}},
        {"passive, renamed", true,
         FakeScript().Expect("RNFR /a").Expect("RNTO /b").Epsv("350 Ready\n250 Renamed"),
         "", "", {"RNFR /a", "RNTO /b", "EPSV", "STOR /t"}},
        {"passive, RNFR refused", true,
         FakeScript().Expect("RNFR /a").Expect("RNTO /b").Epsv("550 No such file\n503 Bad sequence"),
         "No such file", "RNFR /a", {"RNFR /a", "RNTO /b", "EPSV", "STOR /t"}},
        {"passive, RNTO refused", true,
         FakeScript().Expect("RNFR /a").Expect("RNTO /b").Epsv("350 Ready\n553 Not over a file"),
         "Not over a file", "RNTO /b", {"RNFR /a", "RNTO /b", "EPSV", "STOR /t"}},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        test::WriteFile(dir / "f", "bytes");
        FakeFtpServer server(FakeScript().Login().Then(c.rename).Expect("STOR /t", "150 go").ReceiveData()
                                 .Reply("226 done"));
        FtpSession s;
        UseServer(s, server);
        s.SetPassive(c.passive);
        s.Connect();
        // Passed by reference and filled during the call. "answered" says that the server's
        // replies to the rename came in, "refused" holds the error, if there was one. Both are
        // needed: no refusal alone would not tell a rename that was done from one never answered.
        RenameOutcome renamed;
        s.RenameAndStore("/a", "/b", renamed, dir / "f", "/t");
        EXPECT_TRUE(renamed.answered) << c.text;
        EXPECT_EQ(renamed.refused ? std::string(renamed.refused->what()) : "", c.refused) << c.text;
        // Tells which half was refused. After a 550 to RNFR the 503 to RNTO is only its
        // consequence, so the RNFR is the one named.
        EXPECT_EQ(renamed.refused ? renamed.refused->request() : "", c.command) << c.text;
        s.Disconnect();
        ASSERT_TRUE(server.WaitDone());
        // Compared in the refused cases too: the file has to arrive whole, whatever became of the
        // rename.
        EXPECT_EQ(server.ReceivedData(), "bytes") << c.text;
        Lines all = kLogin;
        all.insert(all.end(), c.commands.begin(), c.commands.end());
        EXPECT_EQ(server.Commands(), all) << c.text;
        EXPECT_EQ(server.Failures(), Lines{}) << c.text;
    }
}

// Lenient: a server that answers PORT only once it has connected, after the
// preliminary reply of the command behind it (pyftpdlib), still gives a
// whole transfer, and the replies stay in step for the commands after it.
// While each late reply comes before its transfer's final one, the commands
// still go out together: the second PORT is answered only after its LIST has
// come, which a session sending one by one would wait for until its time
// limit. The third comes after the 226; it is passed over, and the fourth
// transfer gets its own replies.
TEST(FtpSessionFake, PortAnsweredAfterTheTransfersPreliminaryReply) {
    // Scripts one listing whose PORT gets no answer when it arrives. The 200 comes after the 150
    // and after the data connection is open, but before the data, so the session meets the replies
    // as 150, 200, 226.
    const auto late = [](FakeScript script, const std::string& data) {
        return script.Expect("PORT")
            .Expect("LIST", "150 here")
            .OpenData()
            .Reply("200 Active data connection established.")
            .SendData(data)
            .CloseData()
            .Reply("226 done");
    };
    FakeScript script = FakeScript().Login().Expect("CWD /a", "250 ok");
    // The inner call adds the first listing and the outer one the second. The third is written out
    // because its 200 comes behind the 226, when List may already have returned; the fourth is
    // answered in the usual order, which would go wrong if the leftover 200 were taken for the
    // answer to its PORT and its own 200 for that of LIST.
    script = late(late(script, "listing"), "again")
                 .Expect("PORT")
                 .Expect("LIST", "150 here")
                 .OpenData()
                 .SendData("third")
                 .CloseData()
                 .Reply("226 done")
                 .Reply("200 Active data connection established.")
                 .Expect("PORT", "200 ok")
                 .Expect("LIST", "150 here")
                 .SendData("fourth")
                 .CloseData()
                 .Reply("226 done")
                 .Expect("PWD", "257 \"/a\"");
    FakeFtpServer server(script);
    FtpSession s;
    UseServer(s, server);
    // Set high, so that the time limit does not cut in while the replies come late.
    s.SetTimeout(30);
    s.Connect();
    std::string listed;
    s.ListFolderInto("/a", [&](const char* p, size_t n) { listed.append(p, n); });
    EXPECT_EQ(listed, "listing");
    EXPECT_EQ(s.List(), "again");
    EXPECT_EQ(s.List(), "third");
    // The text shows which transfer was read: a session out of step by one reply would fail here
    // or in the PWD after it.
    EXPECT_EQ(s.List(), "fourth");
    s.KeepAlive();
    s.Disconnect();
    EXPECT_EQ(server.Commands(), LoginThen({"CWD /a", "PORT *", "LIST", "PORT *", "LIST", "PORT *",
                                            "LIST", "PORT *", "LIST", "PWD"}));
    EXPECT_EQ(server.Failures(), Lines{});
}

// The time limit is each reply's (and each listing's) whole, not each
// wait's: a server that drips its greeting, a reply or a listing a piece at
// a time, each piece well within the limit, fails within it; a download
// that keeps coming is not cut. Timeout 2 s, a piece every 300 ms for 3.3 s
// (a loaded machine only makes the pieces come later).
TEST(FtpSessionFake, TheTimeLimitIsEachRepliesAndEachListingsWhole) {
    // Cuts the text into steps of a twelfth, rounded down, with a pause after each: 120 bytes give
    // 12 pieces of 10, the 22 bytes of the PWD reply give 22 pieces of 1. The text must have at
    // least 12 bytes, or the step would be 0 and the loop would not end. "data" chooses between
    // the data connection and raw bytes on the control connection.
    const auto drip = [](FakeScript script, const std::string& text, bool data) {
        for (size_t i = 0; i < text.size(); i += text.size() / 12) {
            const std::string piece = text.substr(i, text.size() / 12);
            if (data)
                script.SendData(piece);
            else
                script.Raw(piece);
            script.Pause(300);
        }
        return script;
    };
    const std::string greeting = "220 Welcome to this slow server\r\n";
    const std::string listing(120, 'x');
    test::TempDir dir;
    // The greeting has no action: Connect already throws, so the empty function is not called. A
    // case with an error ends in the middle of its script, and only the download goes on to its
    // 226.
    struct Case {
        const char* text;
        FakeScript script;
        std::function<void(FtpSession&)> act;  // after the login; none: Connect fails
        std::string error;                     // empty: it works
    } cases[] = {
        {"greeting dripped", drip(FakeScript(), greeting, false), nullptr,
         "No answer from the server within 2 seconds"},
        {"reply dripped", drip(FakeScript().Login().Expect("PWD"), "257 \"/a/long/folder\"\r\n", false),
         [](FtpSession& s) { s.KeepAlive(); }, "No answer from the server within 2 seconds"},
        {"listing dripped",
         drip(FakeScript().Login().Expect("PORT", "200 ok").Expect("LIST", "150 here"), listing, true),
         [](FtpSession& s) { s.List(); }, "No answer from the server within 2 seconds"},
        {"download dripped",
         drip(FakeScript().Login().Expect("PORT", "200 ok").Expect("RETR /f", "150 here"), listing, true)
             .CloseData()
             .Reply("226 done"),
         [&](FtpSession& s) {
             s.Retrieve("/f", dir / "f");
             EXPECT_EQ(test::ReadFile(dir / "f"), listing);
         },
         ""},
    };
    for (Case& c : cases) {
        FakeFtpServer server(c.script);
        FtpSession s;
        UseServer(s, server);
        s.SetTimeout(2);
        // Connect is inside the timed call, because for the greeting it is Connect itself that
        // must run into the limit.
        const auto run = [&] {
            s.Connect();
            c.act(s);
        };
        SCOPED_TRACE(c.text);
        if (c.error.empty()) {
            EXPECT_NO_THROW(run());
        } else {
            EXPECT_THROW_MSG(run(), NetError, c.error);
        }
        // After the limit has passed the connection is closed: the rest of the late reply is still
        // on its way and would be read as the answer to the next command.
        EXPECT_EQ(s.Connected(), c.error.empty()) << c.text;
        s.Disconnect();
    }
}

// A download must leave max(1 GiB, 5% of the file system) free: one that
// announces more than the room fails before anything is written; one that
// sends more than it announced, without end, is broken off once the next
// bytes would take the reserve. The figures are the test's: a 10 GiB disk
// with 1 GiB and 2 MiB free before the download, less what is in the folder.
TEST(FtpSessionFake, ADownloadLeavesTheDiskItsReserve) {
    // For 10 GiB the 5% is 0.5 GiB, so the fixed 1 GiB is the larger one; for 100 GiB the 5% is 5
    // GiB and takes over.
    EXPECT_EQ(DiskReserve(uint64_t{10} << 30), uint64_t{1} << 30);
    EXPECT_EQ(DiskReserve(uint64_t{100} << 30), uint64_t{5} << 30);
    test::TempDir dir;
    test::WriteFile(dir / "f", "old");
    // Stands in for the file system's own figures. Free is 1 GiB + 2 MiB + 3 bytes less the size
    // of all files in the folder; at the start that is the 3 bytes of "old", which leaves exactly
    // 2 MiB above the reserve. What the download writes into the folder lowers the figure at the
    // next call, as on a real disk.
    const auto figures = [&](const std::string& folder) {
        EXPECT_EQ(folder, dir.path());
        uint64_t used = 0;
        for (const auto& e : std::filesystem::directory_iterator(folder)) used += e.file_size();
        return DiskFigures{uint64_t{10} << 30, (uint64_t{1} << 30) + (2 << 20) + 3 - used};
    };
    // 3145728 bytes are 3 MiB, more than the 2 MiB of room, so the first case fails on the
    // announcement. The 5 bytes of the second fit; there it is the data that uses up the room. The
    // error is compared in two parts, as the amount sent by then is not known beforehand.
    struct Case {
        const char* text;
        FakeScript script;
        std::string begins, ends;  // the error
    } cases[] = {
        {"announced too big",
         FakeScript().Login().Expect("PORT", "200 ok").Expect("RETR /f", "150 Opening (3145728 bytes)")
             .SendDataEndless("first\n", int64_t{64} << 20).Reply("426 aborted").Reply("226 done"),
         "the disk would be left with less than 1.00 GiB free (the file is 3.0 MiB, 1.00 GiB free in " +
             dir.path() + "); make room there, then run it again", ""},
        {"more than announced, without end",
         FakeScript().Login().Expect("PORT", "200 ok").Expect("RETR /f", "150 Opening (5 bytes)")
             .SendDataEndless("endless\n", int64_t{64} << 20).Reply("426 aborted").Reply("226 done"),
         "the disk would be left with less than 1.00 GiB free (the server sent ",
         ", more than the 5 B it announced, "},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.text);
        FakeFtpServer server(c.script);
        FtpSession s;
        UseServer(s, server);
        s.SetDiskFigures(figures);
        s.Connect();
        std::string error;
        try {
            // An InputError is expected, not one of the server's errors: the 426 that follows
            // answers the session's own breaking off and must not take the place of the real
            // reason.
            s.Retrieve("/f", dir / "f");
        } catch (const InputError& e) {
            error = e.what();
        }
        EXPECT_EQ(error.substr(0, c.begins.size()), c.begins);
        EXPECT_NE(error.find(c.ends), std::string::npos) << error;
        EXPECT_EQ(test::ReadFile(dir / "f"), "old");
        // One entry, the old file: what was written before the download was broken off is gone
        // again and takes no room.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
        // Breaking off closes only the data connection. The 426 and 226 behind it are read, so the
        // control connection can be used further.
        EXPECT_TRUE(s.Connected());
        s.Disconnect();
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Commands(), LoginThen({"PORT *", "RETR /f"}));
    }
}

// What OpenSSL reports is named for a person: an alert by its name, bytes
// that are no TLS record after the handshake as the server's close.
TEST(TlsErrorText, NamesAlertsAndACloseReadAsData) {
    // OpenSSL reports an alert it received as a reason of SSL_AD_REASON_OFFSET plus the alert's
    // number, which is how the first two are built. The same "wrong version number" is given twice
    // to show that "established" alone changes its meaning: during the handshake it stays what it
    // says. Error 0 has no reason, so the caller's own text is used.
    struct Case {
        unsigned long error;
        bool established;
        std::string text;
    } cases[] = {
        {ERR_PACK(ERR_LIB_SSL, 0, SSL_AD_REASON_OFFSET + SSL_AD_BAD_RECORD_MAC), true,
         "the server sent the TLS alert \"bad record mac\""},
        {ERR_PACK(ERR_LIB_SSL, 0, SSL_AD_REASON_OFFSET + SSL_AD_HANDSHAKE_FAILURE), false,
         "the server sent the TLS alert \"handshake failure\""},
        {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER), true, "the server closed the connection"},
        {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER), false, "wrong version number"},
        {0, true, "TLS failure"},
    };
    for (const Case& c : cases) EXPECT_EQ(TlsErrorText(c.error, c.established, "TLS failure"), c.text);
}

TEST(FtpSessionFake, ConnectionDroppedInMidTransfer) {
    test::TempDir dir;
    test::WriteFile(dir / "f.txt", "old content");
    {
        // The server sends 100000 bytes and then closes without a 226. The end of the data alone
        // looks like a finished file, so only the lack of the final reply tells that it is cut
        // off.
        FakeFtpServer server(FakeScript()
                                 .Login()
                                 .Expect("PORT", "200 ok")
                                 .Expect("RETR /f.txt", "150 go")
                                 .SendData(std::string(100000, 'n'))
                                 .Drop());
        FtpSession s;
        UseServer(s, server);
        s.Connect();
        // A NetError, as no reply refused the transfer; the old file must be untouched, although
        // data for the new one had arrived.
        EXPECT_THROW_MSG(s.Retrieve("/f.txt", dir / "f.txt"), NetError,
                         "Connection closed by the server");
        EXPECT_FALSE(s.Connected());
        EXPECT_EQ(test::ReadFile(dir / "f.txt"), "old content");
        EXPECT_EQ(test::ListTree(dir.path()), Lines{"f.txt"});
        EXPECT_EQ(server.Commands(), LoginThen({"PORT *", "RETR /f.txt"}));
    }
    {
        // The same for a listing, cut in the middle of its second line. The first line is whole
        // and could be read, but List must throw and not return it: the caller would take files
        // that were not listed for files that do not exist.
        FakeFtpServer server(FakeScript()
                                 .Login()
                                 .Expect("PORT", "200 ok")
                                 .Expect("LIST", "150 go")
                                 .SendData("-rw-r--r-- 1 a b 1 Jan 1 2020 x\r\n-rw-r")
                                 .Drop());
        FtpSession s;
        UseServer(s, server);
        s.Connect();
        EXPECT_THROW_MSG(s.List(), NetError, "Connection closed by the server");
        EXPECT_FALSE(s.Connected());
        EXPECT_EQ(server.Commands(), LoginThen({"PORT *", "LIST"}));
    }
}

TEST(FtpSessionFake, ForeignDataConnectionIsClosedAndTheServersAccepted) {
    test::TempDir dir;
    FakeFtpServer server(FakeScript()
                             .Login()
                             .Expect("PORT", "200 ok")
                             .Expect("RETR /f", "150 go")
                             .ForeignData("127.0.0.2")
                             .SendData("the real content")
                             .CloseData()
                             .Reply("226 done"));
    FtpSession s;
    UseServer(s, server);
    s.Connect();
    s.Retrieve("/f", dir / "f");
    s.Disconnect();
    // The content shows that the session went on listening after it had closed the first caller.
    EXPECT_EQ(test::ReadFile(dir / "f"), "the real content");
    EXPECT_EQ(server.Commands(), LoginThen({"PORT *", "RETR /f"}));
    // ForeignData notes it here when the client did not close that caller.
    EXPECT_EQ(server.Failures(), Lines{});
}

TEST(FtpSessionFake, AbortFromAnotherThreadEndsTheWaitPromptly) {
    // The calls stand in three different waits: for more data, for a data connection that is not
    // made although the 150 has come, and for a reply on the control connection. Each script then
    // pauses for 20 seconds, far beyond the limits checked below, so a call that ends in time was
    // ended by Abort.
    struct Case {
        const char* text;
        FakeScript steps;  // after the login
        std::function<void(FtpSession&, const std::string& dir)> call;
    };
    Case cases[] = {
        {"during a download",
         FakeScript().Expect("PORT", "200 ok").Expect("RETR /f", "150 go")
             .SendData(std::string(300000, 'd')).Pause(20000),
         [](FtpSession& s, const std::string& dir) { s.Retrieve("/f", dir + "/f"); }},
        {"waiting for the data connection",
         FakeScript().Expect("PORT", "200 ok").Expect("STOR /f", "150 go").Pause(20000),
         [](FtpSession& s, const std::string& dir) { s.Store(dir + "/f", "/f"); }},
        {"waiting for a reply", FakeScript().Expect("PWD").Pause(20000),
         [](FtpSession& s, const std::string&) { s.KeepAlive(); }},
    };
    for (Case& c : cases) {
        test::TempDir dir;
        test::WriteFile(dir / "f", "old");
        FakeScript script = FakeScript().Login().Then(c.steps);
        FakeFtpServer server(script);
        FtpSession s;
        UseServer(s, server);
        s.Connect();
        // Runs the call on a thread of its own and turns its outcome into a text, so that an
        // exception of any standard type can be compared. The future is declared after the session
        // and the server and is destroyed before them; its destructor waits for the thread, so the
        // call can't outlive what it uses.
        auto result = std::async(std::launch::async, [&]() -> std::string {
            try {
                c.call(s, dir.path());
                return "no error";
            } catch (const std::exception& e) {
                return e.what();
            }
        });
        // Gives the call time to reach its wait. Without it Abort could come before the transfer
        // has begun, and the case would test something else.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto start = std::chrono::steady_clock::now();
        s.Abort();
        // Must stop the test when it fails, because get() below would wait without a limit. The 5
        // seconds only bound that wait; the promptness itself is the 2 seconds checked next.
        ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.text;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.text;
        // The text is the same for all three waits: the abort is reported as such and not as the
        // closed connection it brings with it.
        EXPECT_EQ(result.get(), "Aborted") << c.text;
        EXPECT_FALSE(s.Connected()) << c.text;
        // For the download, data had already arrived when it was aborted; neither the old file nor
        // the folder may show it.
        EXPECT_EQ(test::ReadFile(dir / "f"), "old") << c.text;
        EXPECT_EQ(test::ListTree(dir.path()), Lines{"f"}) << c.text;
    }
}

}  // namespace
}  // namespace kelvra
