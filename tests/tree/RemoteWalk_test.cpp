// The remote walker over a real server (pyftpdlib), with the lines expected
// from the files the test made, and over the scripted fake server for
// listings no real server writes on demand.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "text/Errors.h"
#include "text/Files.h"
#include "FakeFtpServer.h"
#include "RealFtpServer.h"
#include "Vsftpd.h"
#include "TestSupport.h"
#include "ftp/FtpSession.h"
#include "tree/uListTools.h"

namespace kelvra {
namespace {

using test::FakeFtpServer;
using test::FakeScript;
using test::RealFtpServer;
using test::TempDir;

const time_t kNow = time(nullptr);
// Listed with hours and minutes (pyftpdlib: less than 180 days old) ...
const time_t kRecent = kNow - 3 * 86400 - 17;
// ... and with the year only.
const time_t kOld = kNow - 2 * 365 * 86400 - 17;

void SetTime(const std::string& path, time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << path;
}

// The stamp of t as pyftpdlib shows it: in UTC, to the minute when recent,
// the date alone when old.
std::string Stamp(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    if (kNow - t > 180 * 86400)
        strftime(buf, sizeof buf, "%Y%m%dT000000", &tm);
    else
        strftime(buf, sizeof buf, "%Y%m%dT%H%M00", &tm);
    return buf;
}

void MakeFile(const std::string& path, const std::string& bytes, time_t t) {
    test::WriteFile(path, bytes);
    SetTime(path, t);
}

void MakeDir(const std::string& path) { test::MakeDirs(path); }

struct Connected {
    RealFtpServer server;
    FtpSession session;
    explicit Connected(const std::string& root) : server(root) {
        session.SetHost("127.0.0.1");
        session.SetPort(server.port());
        session.SetUser(server.user());
        session.SetPassword(server.password());
        session.Connect();
        server.ClearCommands();
    }
    // What reached the server since the login, PORT arguments masked.
    std::vector<std::string> Commands() const {
        auto cmds = server.Commands();
        for (auto& c : cmds)
            if (c.rfind("PORT ", 0) == 0) c = "PORT *";
        return cmds;
    }
};

TEST(RemoteWalk, SmallTreeFromTheFilesMade) {
    TempDir root;
    MakeFile(root / ".htaccess", "Deny from all", kRecent);
    MakeFile(root / "index.html", "hello", kRecent);
    MakeFile(root / "two  blanks.txt", "x", kOld);
    MakeDir(root / "img");
    MakeFile(root / "img/logo.gif", std::string(2048, 'g'), kOld);
    MakeDir(root / "release-2");
    MakeFile(root / "release-2/notes.txt", "abc", kRecent);
    ASSERT_EQ(0, symlink("release-2", (root / "latest").c_str()));
    SetTime(root / "latest", kRecent);
    // Sparse: 5 GiB on the server, a few blocks on disk.
    {
        int fd = open((root / "big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, 5368709120LL));
        close(fd);
        SetTime(root / "big.bin", kOld);
    }
    // Names a snapshot line can't hold: reported, and never entered.
    MakeFile(root / "a=b.txt", "1", kRecent);
    MakeDir(root / "c=d");
    MakeFile(root / "c=d/inside.txt", "1", kRecent);
    SetTime(root / "img", kOld);
    SetTime(root / "release-2", kRecent);

    Connected c(root.path());
    StringList list;
    WalkIssues issues;
    std::vector<int64_t> folders;  // the progress: one call per folder listed
    GetRemoteFileList(c.session, "", "", list, &issues,
                      [&folders](int64_t n) { folders.push_back(n); });
    EXPECT_EQ(folders, (std::vector<int64_t>{1, 2, 3}));

    // pyftpdlib lists each folder sorted by name.
    EXPECT_EQ(list.lines(), (std::vector<std::string>{
                                "/.htaccess=13@" + Stamp(kRecent),
                                "/big.bin=5368709120@" + Stamp(kOld),
                                "/img=-1@" + Stamp(kOld),
                                "/img/logo.gif=2048@" + Stamp(kOld),
                                "/index.html=5@" + Stamp(kRecent),
                                "/release-2=-1@" + Stamp(kRecent),
                                "/release-2/notes.txt=3@" + Stamp(kRecent),
                                "/two  blanks.txt=1@" + Stamp(kOld),
                            }));
    // A link to a folder is tried with one CWD into it and one back, and
    // left out: entering it would walk the folder twice.
    EXPECT_EQ(issues, (WalkIssues{{"/a=b.txt", "the path holds \"=\""},
                                  {"/c=d", "the path holds \"=\""},
                                  {"/latest", "symbolic link to a folder; left out"}}));
    EXPECT_EQ(c.Commands(), (std::vector<std::string>{"CWD /", "PORT *", "LIST", "CWD /img/",
                                                      "PORT *", "LIST", "CWD /latest/", "CWD /",
                                                      "CWD /release-2/", "PORT *", "LIST"}));
}

// The stamp of t as a machine listing gives it: in UTC, to the second.
std::string ExactStamp(time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
    return buf;
}

// Where the server offers MLSD (pyftpdlib), the walk lists with it: stamps
// to the second whatever the age, names exactly as they are; where it
// doesn't (vsftpd), FEAT is asked and LIST stays, with LIST's minutes.
TEST(RemoteWalk, MachineListingsWhereTheServerOffersThem) {
    TempDir root;
    MakeFile(root / "index.html", "hello", kRecent);
    MakeFile(root / "two  blanks.txt", "x", kOld);
    MakeDir(root / "img");
    MakeFile(root / "img/logo.gif", std::string(2048, 'g'), kOld);
    SetTime(root / "img", kRecent);

    Connected c(root.path());
    c.session.SetMlsd(true);
    c.session.Connect();  // again, with FEAT
    c.server.ClearCommands();
    StringList list;
    WalkIssues issues;
    StampPrecision coarsest = StampPrecision::Unknown;
    GetRemoteFileList(c.session, "", "", list, &issues, {}, {}, &coarsest);
    EXPECT_EQ(list.lines(), (std::vector<std::string>{
                                "/img=-1@" + ExactStamp(kRecent),
                                "/img/logo.gif=2048@" + ExactStamp(kOld),
                                "/index.html=5@" + ExactStamp(kRecent),
                                "/two  blanks.txt=1@" + ExactStamp(kOld),
                            }));
    EXPECT_EQ(issues, WalkIssues{});
    EXPECT_EQ(coarsest, StampPrecision::Second);
    EXPECT_EQ(c.Commands(), (std::vector<std::string>{"CWD /", "PORT *", "MLSD", "CWD /img/", "PORT *", "MLSD"}));

    if (std::string why = test::VsftpdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    test::VsftpdServer vsftpd(root.path());
    FtpSession s;
    s.SetHost(vsftpd.host());
    s.SetPort(vsftpd.port());
    s.SetUser(vsftpd.user());
    s.SetPassword(vsftpd.password());
    s.SetMlsd(true);
    s.Connect();
    StringList listed;
    GetRemoteFileList(s, "", "", listed, nullptr, {}, {}, &coarsest);
    s.Disconnect();
    ASSERT_EQ(listed.Count(), 4);
    EXPECT_EQ(listed[2], "/index.html=5@" + Stamp(kRecent));
    EXPECT_EQ(coarsest, StampPrecision::Day);
    std::vector<std::string> commands = vsftpd.Commands();
    for (auto& cmd : commands)
        if (cmd.rfind("PORT ", 0) == 0) cmd = "PORT *";
    EXPECT_EQ(commands, (std::vector<std::string>{"USER " + vsftpd.user(), "PASS ****", "TYPE A", "SYST", "FEAT",
                                                  "CWD /", "PORT *", "LIST", "CWD /img/", "PORT *", "LIST"}));
}

// A link that can't be entered is tried with an MDTM: a link to a file is
// a file, one whose target is gone is left out with a warning (it could
// never be fetched), and the one-folder listing of a refresh gives exactly
// the walk's lines of that folder, by the same verdict.
TEST(RemoteWalk, LinksToFilesFoldersAndNothing) {
    TempDir root;
    MakeFile(root / "f.txt", "abc", kOld);
    MakeDir(root / "sub");
    MakeFile(root / ("sub/" + TemporaryName("x")), "partial", kOld);
    SetTime(root / "sub", kOld);
    ASSERT_EQ(0, symlink("f.txt", (root / "to-file").c_str()));
    ASSERT_EQ(0, symlink("gone.txt", (root / "dangling").c_str()));
    ASSERT_EQ(0, symlink("sub", (root / "to-folder").c_str()));
    for (const char* link : {"to-file", "dangling", "to-folder"}) SetTime(root / link, kOld);

    Connected c(root.path());
    StringList list;
    WalkIssues issues;
    GetRemoteFileList(c.session, "", "", list, &issues);
    // pyftpdlib lists a link with its own size (the target's name).
    EXPECT_EQ(list.lines(), (std::vector<std::string>{"/f.txt=3@" + Stamp(kOld), "/sub=-1@" + Stamp(kOld),
                                                      "/to-file=5@" + Stamp(kOld)}));
    EXPECT_EQ(issues, (WalkIssues{{"/dangling", "symbolic link whose target can't be found; left out"},
                                  {"/to-folder", "symbolic link to a folder; left out"}}));
    EXPECT_EQ(c.Commands(), (std::vector<std::string>{"CWD /", "PORT *", "LIST", "CWD /dangling/",
                                                      "MDTM /dangling", "CWD /sub/", "PORT *", "LIST",
                                                      "CWD /to-file/", "MDTM /to-file", "CWD /to-folder/",
                                                      "CWD /"}));

    StringList one;
    std::vector<std::string> temporaries;
    ASSERT_TRUE(ListRemoteFolder(c.session, "", "/", "", one, &temporaries));
    EXPECT_EQ(one.lines(), (std::vector<std::string>{"/f.txt=3@" + Stamp(kOld), "/sub=-1@" + Stamp(kOld),
                                                     "/to-file=5@" + Stamp(kOld)}));
    StringList inSub;
    ASSERT_TRUE(ListRemoteFolder(c.session, "", "/sub/", "", inSub, &temporaries));
    EXPECT_TRUE(inSub.Empty());
    ASSERT_EQ(temporaries.size(), 1u);
    EXPECT_TRUE(IsTemporaryName(temporaries[0].substr(5))) << temporaries[0];
}

TEST(RemoteWalk, RemoteRootIsJoinedAsTextAndMaskedFoldersCostNothing) {
    TempDir root;
    MakeFile(root / "www/index.html", "hi", kRecent);
    MakeFile(root / "www/cache/page.html", "cached", kRecent);
    MakeFile(root / "www/img/logo.gif", "gif", kRecent);
    SetTime(root / "www/cache", kRecent);
    SetTime(root / "www/img", kRecent);

    Connected c(root.path());
    StringList list;
    GetRemoteFileList(c.session, "/www", "*/cache", list);

    EXPECT_EQ(list.lines(), (std::vector<std::string>{"/img=-1@" + Stamp(kRecent),
                                                      "/img/logo.gif=3@" + Stamp(kRecent),
                                                      "/index.html=2@" + Stamp(kRecent)}));
    EXPECT_EQ(c.Commands(), (std::vector<std::string>{"CWD /www/", "PORT *", "LIST",
                                                      "CWD /www/img/", "PORT *", "LIST"}));
}

TEST(RemoteWalk, EmptyRootGivesAnEmptySnapshot) {
    TempDir root;
    Connected c(root.path());
    StringList list;
    GetRemoteFileList(c.session, "", "", list);
    EXPECT_TRUE(list.Empty());
    EXPECT_EQ(c.Commands(), (std::vector<std::string>{"CWD /", "PORT *", "LIST"}));
}

TEST(RemoteWalk, FailuresEndTheWalkWithTheirText) {
    TempDir root;
    MakeDir(root / "sub");
    // A line feed in a name splits its listing line in two; the second half
    // is no entry, so the listing can't be read and the walk stops, rather
    // than the folder's other files looking deleted.
    MakeFile(root / "sub/bad\nname", "1", kRecent);
    SetTime(root / "sub", kRecent);
    Connected c(root.path());

    StringList list;
    EXPECT_THROW_MSG(GetRemoteFileList(c.session, "/missing", "", list), FtpError,
                     "No such file or directory.");
    EXPECT_TRUE(list.Empty());

    EXPECT_THROW_MSG(GetRemoteFileList(c.session, "", "", list), ListingError,
                     "The listing of /sub/ can't be read: too few fields in listing line \"name\"");
    // What was appended before the failure stays.
    EXPECT_EQ(list.lines(), (std::vector<std::string>{"/sub=-1@" + Stamp(kRecent)}));
}

// Listings that only a scripted server sends: one CWD and one LIST per
// folder, with the given listing text for each.
struct FakeFolder {
    std::string cwd, listing;
};

FakeScript ListingScript(const std::vector<FakeFolder>& folders) {
    FakeScript s;
    s.Login();
    for (const auto& f : folders) {
        s.Expect("CWD " + f.cwd, "250 ok")
            .Expect("PORT", "200 ok")
            .Expect("LIST", "150 listing")
            .SendData(f.listing)
            .CloseData()
            .Reply("226 done");
    }
    return s;
}

struct FakeWalk {
    StringList list;
    WalkIssues issues;
    std::string error;  // the message of what the walk threw, or empty
};

FakeWalk WalkFake(const std::vector<FakeFolder>& folders) {
    FakeWalk w;
    FakeFtpServer server(ListingScript(folders));
    FtpSession s;
    s.SetHost("127.0.0.1");
    s.SetPort(server.port());
    s.SetUser("user");
    s.SetPassword("secret");
    s.Connect();
    try {
        GetRemoteFileList(s, "", "", w.list, &w.issues);
    } catch (const KelvraError& e) {
        w.error = e.what();
    }
    s.Disconnect();
    EXPECT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failures(), std::vector<std::string>{});
    return w;
}

// What a machine listing can't make an entry of: the folder's own entry and
// its parent's, ".." as a folder, a name with "/" or NUL, an entry without a
// type or of a type that is no file or folder. Left out, with an issue for
// each real name; the files beside them are walked.
TEST(RemoteWalk, MachineListingEntriesThatAreNoEntry) {
    FakeScript script;
    script.Login()
        .Expect("FEAT", "211-Features:\n MLST type*;size*;modify*;\n211 End")
        .Expect("CWD /", "250 ok")
        .Expect("PORT", "200 ok")
        .Expect("MLSD", "150 listing")
        .SendData("type=cdir;modify=20240101000000; /\r\n"
                  "type=pdir;modify=20240101000000; /..\r\n"
                  "type=dir;modify=20240101000000; ..\r\n"
                  "type=file;size=1;modify=20240101000000; a/b\r\n"
                  "type=file;size=1;modify=20240101000000; n" + std::string(1, '\0') + "ul\r\n"
                  "size=1;modify=20240101000000; notype\r\n"
                  "type=OS.unix=socket;modify=20240101000000; sock\r\n"
                  "type=file;size=2;modify=20240115103042; ok.txt\r\n")
        .CloseData()
        .Reply("226 done");
    FakeFtpServer server(script);
    FtpSession s;
    s.SetHost("127.0.0.1");
    s.SetPort(server.port());
    s.SetUser("user");
    s.SetPassword("secret");
    s.SetMlsd(true);
    s.Connect();
    StringList list;
    WalkIssues issues;
    GetRemoteFileList(s, "", "", list, &issues);
    s.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failures(), std::vector<std::string>{});
    EXPECT_EQ(list.lines(), std::vector<std::string>{"/ok.txt=2@20240115T103042"});
    EXPECT_EQ(issues, (WalkIssues{
                          {"/a/b", "the name holds \"/\""},
                          {"/n\\x00ul", "the name holds a NUL, CR or LF"},
                          {"/notype", "the server's listing gives no type for it; left out"},
                          {"/sock", "the server lists it as \"OS.unix=socket\", neither a file nor a folder; left out"},
                      }));
}

TEST(RemoteWalk, NamesFromTheServerAreChecked) {
    const std::string t = " Jan 15  2020 ";
    FakeWalk w = WalkFake({
        {"/",
         "drwxr-xr-x 2 u g 0" + t + ".\r\n"
         "drwxr-xr-x 2 u g 0" + t + "..\r\n"
         "drwxr-xr-x 2 u g 0" + t + "../../etc\r\n"
         "-rw-r--r-- 1 u g 1" + t + "a/b\r\n"
         "-rw-r--r-- 1 u g 1" + t + std::string("nul\0name", 8) + "\r\n"
         "-rw-r--r-- 1 u g 1" + t + "ok.txt\r\n"
         "drwxrwsr-x 2 u g 0" + t + "web\r\n"},
        {"/web/", "total 0\r\n"},
    });
    EXPECT_EQ(w.error, "");
    EXPECT_EQ(w.list.lines(), (std::vector<std::string>{"/ok.txt=1@20200115T000000",
                                                        "/web=-1@20200115T000000"}));
    EXPECT_EQ(w.issues, (WalkIssues{{"/../../etc", "the name holds \"/\""},
                                    {"/a/b", "the name holds \"/\""},
                                    {"/nul\\x00name", "the name holds a NUL, CR or LF"}}));
}

TEST(RemoteWalk, UnreadableListingNamesFolderAndLine) {
    FakeWalk w = WalkFake({
        {"/", "drwxr-xr-x 2 u g 0 Jan 15  2020 img\r\n"},
        {"/img/", "Sorry, listing disabled\r\n"},
    });
    EXPECT_EQ(w.error,
              "The listing of /img/ can't be read: unknown listing format in line "
              "\"Sorry, listing disabled\"");
    EXPECT_EQ(w.list.lines(), (std::vector<std::string>{"/img=-1@20200115T000000"}));
}

TEST(RemoteWalk, MsDosListingThroughTheWalk) {
    FakeWalk w = WalkFake({
        {"/",
         "01-15-24  10:30PM       <DIR>          img\r\n"
         "02-03-24  09:15AM                 5120 index.html\r\n"},
        {"/img/", ""},
    });
    EXPECT_EQ(w.error, "");
    EXPECT_EQ(w.list.lines(), (std::vector<std::string>{"/img=-1@20240115T223000",
                                                        "/index.html=5120@20240203T091500"}));
}

}  // namespace
}  // namespace kelvra
