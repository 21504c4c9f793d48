// Listings over the control connection against the scripted server: the
// probe after the login, the window of folders whose CWD and STAT go out
// before their replies, and every way a STAT reply falls back to LIST.
#include <gtest/gtest.h>

#include <optional>

#include "text/Errors.h"
#include "TestSupport.h"
#include "FakeFtpServer.h"
#include "ftp/FtpSession.h"

namespace kelvra {
namespace {

using test::FakeFtpServer;
using test::FakeScript;
using test::LoginThen;
using Lines = std::vector<std::string>;

const std::string kLine = "-rw-r--r--    1 0        0               5 Jan 15  2024 ";

// A STAT reply listing the files named.
std::string StatReply(const Lines& names, const std::string& prefix = "") {
    std::string reply = "213-Status follows:";
    for (const std::string& n : names) reply += "\n" + prefix + kLine + n;
    return reply + "\n213 End of status";
}

// The steps of a folder listed by LIST, holding the files named.
FakeScript ByList(const std::string& folder, const Lines& names) {
    std::string data;
    for (const std::string& n : names) data += kLine + n + "\r\n";
    return FakeScript()
        .Expect("CWD " + folder, "250 ok")
        .Expect("PORT", "200 ok")
        .Expect("LIST", "150 listing")
        .SendData(data)
        .CloseData()
        .Reply("226 done");
}

Lines Names(const std::vector<RemoteEntry>& entries) {
    Lines out;
    for (const RemoteEntry& e : entries) out.push_back(e.name);
    return out;
}

struct Session {
    explicit Session(const FakeFtpServer& server, bool stat = true, bool mlsd = false) {
        s.SetHost("127.0.0.1");
        s.SetPort(server.port());
        s.SetUser("user");
        s.SetPassword("secret");
        s.SetListOverControl(stat);
        s.SetMlsd(mlsd);
        s.Connect();
    }
    FtpSession s;
};

// The login folder by LIST at the probe (no CWD: the folder the STAT
// listed), holding the files named.
FakeScript ProbeList(const Lines& names) {
    std::string data;
    for (const std::string& n : names) data += kLine + n + "\r\n";
    return FakeScript()
        .Expect("PORT", "200 ok")
        .Expect("LIST", "150 listing")
        .SendData(data)
        .CloseData()
        .Reply("226 done");
}

const std::string kDotsLine = "drwxr-xr-x    2 0        0               6 Jan 15  2024 ";

// What the probe takes for a listing, and what the next listing then sends.
TEST(StatListing, ProbeAfterLogin) {
    struct Case {
        const char* text;
        std::string probeReply;
        std::optional<Lines> probeList;  // the LIST at the probe, when it comes to one
        bool byStat;
        Lines listed = {".x", "x", "y"};  // the entries of /a/ by STAT
    };
    const Case cases[] = {
        {"a listing", StatReply({"a.txt"}), Lines{"a.txt"}, true},
        {"a listing, each line after a blank", StatReply({"a.txt"}, " "), Lines{"a.txt"}, true},
        {"212, as proftpd answers", "212-Status of .:\n" + kLine + "a.txt\n212 End of status", Lines{"a.txt"}, true},
        {"vsftpd's empty folder: . and .. by STAT, nothing by LIST",
         "213-Status follows:\n" + kDotsLine + ".\n" + kDotsLine + "..\n213 End of status", Lines{}, true,
         {"x", "y"}},
        {"STAT shows the names that begin with \".\", LIST hides them",
         "213-Status follows:\n" + kDotsLine + ".\n" + kDotsLine + "..\n" + kLine + ".hidden\n" + kLine +
             "a.txt\n213 End",
         Lines{"a.txt"}, true, {"x", "y"}},
        {"LIST shows . and the names that begin with it too",
         "213-Status follows:\n" + kDotsLine + ".\n" + kLine + ".hidden\n213 End", Lines{".", ".hidden"}, true,
         {".x", "x", "y"}},
        {"LIST gives other names", StatReply({"a.txt"}), Lines{"b.txt"}, false},
        {"refused", "502 STAT not implemented", std::nullopt, false},
        {"the server's status, whatever the argument",
         "211-FTP server status:\n Connected to 127.0.0.1\n Logged in as user\n211 End of status", std::nullopt,
         false},
        {"nothing listed", "213-Status follows:\n213 End of status", std::nullopt, false},
        {"one line", "213 a.txt", std::nullopt, false},
        {"the folder itself alone (ls -ld)", "213-Status:\n" + kDotsLine + ".\n213 End", std::nullopt, false},
        {"lines of no listing", "213-Status follows:\n" + kLine + "a.txt\nsomething else\n213 End", std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FakeScript script = FakeScript().Login().Expect("STAT .", c.probeReply);
        Lines sent = {"STAT ."};
        if (c.probeList) {
            script.Then(ProbeList(*c.probeList));
            sent.insert(sent.end(), {"PORT *", "LIST"});
        }
        if (c.byStat) {
            script.Expect("CWD /a/", "250 ok").Expect("STAT .", StatReply({".x", "x", "y"}));
            sent.insert(sent.end(), {"CWD /a/", "STAT ."});
        } else {
            script.Then(ByList("/a/", {"x", "y"}));
            sent.insert(sent.end(), {"CWD /a/", "PORT *", "LIST"});
        }
        FakeFtpServer server(script);
        Session session(server);
        EXPECT_EQ(session.s.FoldersAtOnce(), c.byStat ? 16u : 1u);
        EXPECT_EQ(Names(session.s.ListFolder("/a/")), (c.byStat ? c.listed : Lines{"x", "y"}));
        session.s.Disconnect();
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Commands(), LoginThen(sent));
        EXPECT_EQ(server.Failures(), Lines{});
    }
}

// No STAT without the setting, nor where the connection lists by MLSD:
// its exact stamps come first.
TEST(StatListing, NoStatWithoutTheSettingNorWhereMlsdLists) {
    {
        FakeFtpServer server(FakeScript().Login().Then(ByList("/a/", {"x"})));
        Session session(server, false);
        EXPECT_EQ(session.s.FoldersAtOnce(), 1u);
        EXPECT_EQ(Names(session.s.ListFolder("/a/")), Lines{"x"});
        session.s.Disconnect();
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Commands(), LoginThen({"CWD /a/", "PORT *", "LIST"}));
        EXPECT_EQ(server.Failures(), Lines{});
    }
    FakeFtpServer server(FakeScript()
                             .Login()
                             .Expect("FEAT", "211-Features:\n MLST type*;size*;modify*;\n211 End")
                             .Expect("CWD /a/", "250 ok")
                             .Expect("PORT", "200 ok")
                             .Expect("MLSD", "150 listing")
                             .SendData("type=file;size=1;modify=20240115103042; x\r\n")
                             .CloseData()
                             .Reply("226 done"));
    Session session(server, true, true);
    EXPECT_EQ(session.s.FoldersAtOnce(), 1u);
    EXPECT_EQ(Names(session.s.ListFolder("/a/")), Lines{"x"});
    session.s.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Commands(), LoginThen({"FEAT", "CWD /a/", "PORT *", "MLSD"}));
    EXPECT_EQ(server.Failures(), Lines{});
}

// Every command of the window goes out before any of its replies: the
// server reads all four before it answers. A refused CWD is that folder's
// refusal (the STAT behind it, of the folder before, dropped); a refused
// STAT lists its folder by LIST, and the window is one from then on; a
// reply with a blank before each line and one of more lines than any
// other reply may have are listings all the same.
TEST(StatListing, AWindowOfFoldersAndWhatFallsBack) {
    Lines many;
    for (int i = 0; i < 1500; ++i) many.push_back("f" + std::to_string(i));
    FakeFtpServer server(FakeScript()
                             .Login()
                             .Expect("STAT .", StatReply({"a"}))
                             .Then(ProbeList({"a"}))
                             .Expect("CWD /a/")
                             .Expect("STAT .")
                             .Expect("CWD /gone/")
                             .Expect("STAT .")
                             .Expect("CWD /b/")
                             .Expect("STAT .")
                             .Expect("CWD /many/")
                             .Expect("STAT .")
                             .Reply("250 ok")
                             .Reply(StatReply({"one", "two"}, " "))
                             .Reply("550 No such folder")
                             .Reply(StatReply({"two"}))
                             .Reply("250 ok")
                             .Reply("450 Too many STAT commands")
                             .Reply("250 ok")
                             .Reply(StatReply(many))
                             .Then(ByList("/b/", {"three"}))
                             .Expect("CWD /c/", "250 ok")
                             .Expect("STAT .", StatReply({"four"})));
    Session session(server);
    std::vector<std::pair<size_t, Lines>> got;
    std::string refusal;
    session.s.ListFolders({"/a/", "/gone/", "/b/", "/many/"}, [&](size_t i, FolderListing&& l) {
        if (l.refused) {
            try {
                std::rethrow_exception(l.refused);
            } catch (const FtpError& e) {
                refusal = std::string(e.what()) + " (" + e.command() + ")";
            }
        }
        got.emplace_back(i, Names(l.entries));
    });
    EXPECT_EQ(got, (std::vector<std::pair<size_t, Lines>>{{0, {"one", "two"}}, {1, {}}, {2, {"three"}}, {3, many}}));
    EXPECT_EQ(refusal, "No such folder (CWD /gone/)");
    EXPECT_EQ(session.s.FoldersAtOnce(), 1u);
    EXPECT_EQ(Names(*session.s.ListFolderIfThere("/c/")), Lines{"four"});
    session.s.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Commands(),
              LoginThen({"STAT .", "PORT *", "LIST", "CWD /a/", "STAT .", "CWD /gone/", "STAT .", "CWD /b/", "STAT .", "CWD /many/",
                         "STAT .", "CWD /b/", "PORT *", "LIST", "CWD /c/", "STAT ."}));
    EXPECT_EQ(server.Failures(), Lines{});
}

// A reply no CWD or STAT gives: the replies owed are read, the window goes
// down to one and the folders from that one on are asked for again; out of
// turn once more with a window of one, the connection lists by LIST.
TEST(StatListing, AReplyOutOfTurn) {
    FakeFtpServer server(FakeScript()
                             .Login()
                             .Expect("STAT .", StatReply({"a"}))
                             .Then(ProbeList({"a"}))
                             .Expect("CWD /a/", "250 ok")
                             .Expect("STAT .", StatReply({"x"}))
                             .Expect("CWD /b/", "250 ok")
                             .Expect("STAT .", "200 ok")
                             .Expect("CWD /c/", "250 ok")
                             .Expect("STAT .", StatReply({"z"}))
                             .Expect("CWD /d/", "250 ok")
                             .Expect("STAT .", StatReply({"w"}))
                             .Expect("CWD /b/", "250 ok")
                             .Expect("STAT .", StatReply({"y"}))
                             .Expect("CWD /c/", "257 \"/c\"")
                             .Expect("STAT .", StatReply({"z"}))
                             .Then(ByList("/c/", {"z"}))
                             .Then(ByList("/d/", {"w"})));
    Session session(server);
    std::vector<Lines> got;
    session.s.ListFolders({"/a/", "/b/", "/c/", "/d/"}, [&](size_t i, FolderListing&& l) {
        EXPECT_EQ(i, got.size());
        EXPECT_FALSE(l.refused);
        got.push_back(Names(l.entries));
    });
    EXPECT_EQ(got, (std::vector<Lines>{{"x"}, {"y"}, {"z"}, {"w"}}));
    EXPECT_EQ(session.s.FoldersAtOnce(), 1u);
    session.s.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Commands(),
              LoginThen({"STAT .", "PORT *", "LIST", "CWD /a/", "STAT .", "CWD /b/", "STAT .", "CWD /c/", "STAT .", "CWD /d/", "STAT .",
                         "CWD /b/", "STAT .", "CWD /c/", "STAT .", "CWD /c/", "PORT *", "LIST", "CWD /d/", "PORT *",
                         "LIST"}));
    EXPECT_EQ(server.Failures(), Lines{});
}

// Strict about the listing's bounds: a name with a line break in it makes
// the STAT reply no listing, and LIST then fails on it as it always did;
// a listing over the limit fails the connection, and so do the listings of
// a window over it together.
TEST(StatListing, TheBoundsOfEveryListing) {
    {
        FakeFtpServer server(FakeScript()
                                 .Login()
                                 .Expect("STAT .", StatReply({"a"}))
                                 .Then(ProbeList({"a"}))
                                 .Expect("CWD /a/", "250 ok")
                                 .Expect("STAT .", "213-Status follows:\n" + kLine + "a\rb\n213 End")
                                 .Expect("CWD /a/", "250 ok")
                                 .Expect("PORT", "200 ok")
                                 .Expect("LIST", "150 listing")
                                 .SendData(kLine + "a\rb\r\n")
                                 .CloseData()
                                 .Reply("226 done"));
        Session session(server);
        EXPECT_THROW_MSG(session.s.ListFolder("/a/"), ListingError,
                         "The listing of /a/ can't be read: too few fields in listing line \"b\"");
        session.s.Disconnect();
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failures(), Lines{});
    }
    {
        FakeFtpServer server(FakeScript()
                                 .Login()
                                 .Expect("STAT .", StatReply({"a"}))
                                 .Then(ProbeList({"a"}))
                                 .Expect("CWD /a/", "250 ok")
                                 .Expect("STAT .")
                                 .Raw("213-Status follows:\r\n")
                                 .RawEndless(std::string(60000, 'x') + "\r\n", (int64_t{257} << 20)));
        Session session(server);
        EXPECT_THROW_MSG(session.s.ListFolder("/a/"), NetError, "The listing is longer than 256 MiB");
        EXPECT_FALSE(session.s.Connected());
    }
    // The listings of one window together are held to the same limit.
    const std::string longLine = std::string(60000, 'x') + "\r\n";
    FakeFtpServer server(FakeScript()
                             .Login()
                             .Expect("STAT .", StatReply({"a"}))
                             .Then(ProbeList({"a"}))
                             .Expect("CWD /a/")
                             .Expect("STAT .")
                             .Expect("CWD /b/")
                             .Expect("STAT .")
                             .Reply("250 ok")
                             .Raw("213-Status follows:\r\n")
                             .RawEndless(longLine, int64_t{150} << 20)
                             .Raw("213 End of status\r\n")
                             .Reply("250 ok")
                             .Raw("213-Status follows:\r\n")
                             .RawEndless(longLine, int64_t{150} << 20));
    Session session(server);
    EXPECT_THROW_MSG(session.s.ListFolders({"/a/", "/b/"}, [](size_t, FolderListing&&) {}), NetError,
                     "The listing is longer than 256 MiB");
    EXPECT_FALSE(session.s.Connected());
}

}  // namespace
}  // namespace kelvra
