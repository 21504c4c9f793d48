// The remote walk over several sessions against pyftpdlib and vsftpd: the
// same lines, issues, progress and error as the walk over one session, on a
// tree of every case the walk treats specially, and extra logins the server
// refuses done without.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "text/Cancel.h"
#include "text/Errors.h"
#include "text/Files.h"
#include "text/Settings.h"
#include "RealFtpServer.h"
#include "TestSupport.h"
#include "Vsftpd.h"
#include "remote/OpenRemote.h"
#include "remote/Remote.h"
#include "remote/SessionPool.h"
#include "tree/Snapshot.h"
#include "tree/uListTools.h"

namespace kelvra {
namespace {

using test::TempDir;

// A tree with every case: nested and empty folders, a deep chain, masked
// and "=" names (a folder among them, never entered), links to a folder, to
// a file and to nothing, a folder named as the metadata folder at the root
// and below it, a temporary file of a transfer, and enough folders at each
// level for the sessions to take them in any order.
void MakeTree(const TempDir& root) {
    for (int a = 0; a < 6; ++a) {
        const std::string top = root / ("d" + std::to_string(a));
        test::WriteFile(top + "/f.txt", std::string(a + 1, 'x'));
        for (int b = 0; b < 4; ++b) {
            const std::string mid = top + "/s" + std::to_string(b);
            test::MakeDirs(mid + "/empty");
            test::WriteFile(mid + "/g" + std::to_string(b), "g");
        }
    }
    std::string deep = root / "deep";
    for (int i = 0; i < 12; ++i) deep += "/" + std::to_string(i);
    test::WriteFile(deep + "/bottom.txt", "b");
    test::WriteFile(root / "masked/skip.txt", "m");
    test::WriteFile(root / "d1/s2/skip.log", "m");
    test::WriteFile(root / "a=b/inside.txt", "1");
    test::WriteFile(root / "d2/c=d.txt", "1");
    test::WriteFile(root / (std::string(kMetaDirName) + "/ftp.ini"), "FTPHost=x\n");
    test::WriteFile(root / ("d3/" + std::string(kMetaDirName) + "/kept.txt"), "k");
    test::WriteFile(root / ("d4/" + TemporaryName("part.bin")), "t");
    ASSERT_EQ(0, symlink("d0", (root / "to-folder").c_str()));
    ASSERT_EQ(0, symlink("f.txt", (root / "d5/to-file").c_str()));
    ASSERT_EQ(0, symlink("../d0/s1", (root / "d5/s3/up-link").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (root / "d2/dangling").c_str()));
}

const char* const kMasks = "/masked;*.log";

struct Walk {
    std::vector<std::string> lines;
    WalkIssues issues;
    std::vector<int64_t> progress;
    std::string error;
};

// MLSD=0: pyftpdlib's machine listings follow links, and the walk's
// link cases are those LIST shows.
StringList Settings(const std::string& host, int port, bool passive) {
    StringList settings;
    settings.SetValue(kKeyMLSD, "0");
    if (passive) settings.SetValue(kKeyPassive, "1");
    settings.SetValue(kKeyFTPHost, host);
    settings.SetValue(kKeyFTPPort, std::to_string(port));
    return settings;
}

// The walk of root over count sessions (count 0: the one-session function
// on a plain session), with the trace's notes collected. loginsFirst: the
// extra sessions log in one after another before the walk begins, instead
// of as it finds work for them.
Walk WalkOver(const StringList& settings, const RemoteLogin& login, int count,
              const std::string& remoteRoot, std::vector<std::string>* notes = nullptr,
              bool loginsFirst = false, WalkOptions options = {}, bool stopAtFirstFolder = false) {
    std::mutex lock;
    TraceFn trace = [&](TraceDirection dir, const std::string& line) {
        std::lock_guard<std::mutex> hold(lock);
        if (notes && dir == TraceDirection::Note) notes->push_back(line);
    };
    std::unique_ptr<Remote> first = OpenRemote(settings, login, trace);
    first->Connect();
    Walk w;
    StringList list;
    CancelToken stop;
    if (stopAtFirstFolder) options.cancel = &stop;
    WalkProgress progress = [&w, &stop](int64_t n) {
        w.progress.push_back(n);
        stop.Cancel();  // seen only when the options carry it
    };
    try {
        if (count == 0) {
            GetRemoteFileList(*first, remoteRoot, kMasks, list, &w.issues, progress, options);
        } else {
            SessionPool pool(*first, settings, login, count, trace);
            if (loginsFirst)
                for (int i = 1; i < count; ++i) pool.Session(i);
            GetRemoteFileList(pool, remoteRoot, kMasks, list, &w.issues, progress, options);
        }
    } catch (const KelvraError& e) {
        w.error = e.what();
    }
    w.lines = list.lines();
    first->Disconnect();
    return w;
}

void ExpectSameWalk(const Walk& one, const Walk& many, int count) {
    // The first line that differs, as the whole lists are too long to show.
    for (size_t i = 0; i < std::min(one.lines.size(), many.lines.size()); ++i)
        if (one.lines[i] != many.lines[i]) {
            ADD_FAILURE() << count << " sessions, line " << i << ": " << many.lines[i] << " for "
                          << one.lines[i];
            break;
        }
    EXPECT_EQ(many.lines, one.lines) << count << " sessions";
    EXPECT_EQ(many.issues, one.issues) << count << " sessions";
    EXPECT_EQ(many.progress, one.progress) << count << " sessions";
    EXPECT_EQ(many.error, one.error) << count << " sessions";
}

// pyftpdlib's machine listings follow links: a link back up to a folder
// above it comes as a folder with that folder's "unique" id, and is left
// out with an issue instead of being walked round and round, over one
// session and several alike.
TEST(ParallelWalk, AMachineListedLinkBackUpIsLeftOut) {
    TempDir root;
    test::WriteFile(root / "d/e/f.txt", "f");
    ASSERT_EQ(0, symlink("..", (root / "d/e/up").c_str()));
    test::RealFtpServer server(root.path());
    const RemoteLogin login{server.user(), server.password()};
    StringList settings = Settings("127.0.0.1", server.port(), true);
    settings.SetValue(kKeyMLSD, "1");  // machine listings
    const Walk one = WalkOver(settings, login, 0, "");
    ASSERT_EQ(one.error, "");
    ASSERT_EQ(one.lines.size(), 3u) << testing::PrintToString(one.lines);
    EXPECT_EQ(one.lines[2].substr(0, 12), "/d/e/f.txt=1");
    EXPECT_EQ(one.issues, (WalkIssues{{"/d/e/up", "a folder that leads back to one that holds it (a link); left out"}}));
    for (int count : {2, 4}) ExpectSameWalk(one, WalkOver(settings, login, count, ""), count);
}

TEST(ParallelWalk, SessionsGiveTheOneSessionWalkOnPyftpdlib) {
    TempDir root;
    MakeTree(root);
    test::RealFtpServer server(root.path());
    const RemoteLogin login{server.user(), server.password()};
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        const StringList settings = Settings("127.0.0.1", server.port(), passive);
        const Walk one = WalkOver(settings, login, 0, "");
        ASSERT_EQ(one.error, "");
        // The cases are all there: the walk is worth comparing.
        EXPECT_GT(one.lines.size(), 90u);
        // The metadata folder, two names with "=", a link to a folder and
        // two that lead nowhere (d5/s3/up-link goes to d5/d0/s1).
        EXPECT_EQ(one.issues.size(), 6u);
        for (int count : {1, 2, 4, 16})
            ExpectSameWalk(one, WalkOver(settings, login, count, ""), count);

        // Held to one entry ahead, the sessions still give the same walk,
        // and the folder the walk waits for is always listed (no wait for
        // ever).
        WalkOptions oneAhead;
        oneAhead.remoteAhead = 1;
        for (int count : {2, 4}) ExpectSameWalk(one, WalkOver(settings, login, count, "", nullptr, false, oneAhead), count);

        // A stop set from the progress of the first folder ends the walk
        // there, over one session or several.
        for (int count : {0, 4}) {
            const Walk stopped = WalkOver(settings, login, count, "", nullptr, false, {}, true);
            EXPECT_EQ(stopped.error, "Aborted") << count << " sessions";
            EXPECT_EQ(stopped.progress, (std::vector<int64_t>{1})) << count << " sessions";
            EXPECT_TRUE(stopped.lines.empty()) << count << " sessions";
        }

        // A folder the server refuses to enter (here a remote root that is
        // a file) fails the walk with the same error.
        const Walk oneMissing = WalkOver(settings, login, 0, "/d0/f.txt");
        ASSERT_NE(oneMissing.error, "");
        ExpectSameWalk(oneMissing, WalkOver(settings, login, 4, "/d0/f.txt"), 4);
    }
}

TEST(ParallelWalk, VsftpdRefusingExtraLoginsLeavesTheWalkToTheOthers) {
    if (std::string why = test::VsftpdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir root;
    MakeTree(root);
    // Three at a time: the session of the first walk and the launcher's
    // look at the greeting may not be gone yet when the second walk logs
    // in, so its first session is the third at most. Its extra sessions log
    // in one after another before it begins (a walk that ended first would
    // stop logins still under way, and whether one was refused would
    // depend on timing): of the three, at least one is refused, however
    // many of the earlier sessions are gone by then.
    test::VsftpdServer server(root.path(), {"max_per_ip=3"});
    const StringList settings = Settings(server.host(), server.port(), false);
    const RemoteLogin login{server.user(), server.password()};

    const Walk one = WalkOver(settings, login, 0, "");
    ASSERT_EQ(one.error, "");
    EXPECT_GT(one.lines.size(), 90u);
    std::vector<std::string> notes;
    const Walk many = WalkOver(settings, login, 4, "", &notes, true);
    ExpectSameWalk(one, many, 4);
    // Each session refused is named.
    ASSERT_FALSE(notes.empty());
    for (const std::string& note : notes) {
        EXPECT_NE(note.find("could not log in (There are too many connections from your internet "
                            "address.); going on without it"),
                  std::string::npos)
            << note;
        EXPECT_EQ(note.rfind("Session ", 0), 0u) << note;
    }
}

// Listings over the control connection (STAT, several folders at once)
// give the walk LIST gives, over one session and several, held to one
// entry ahead too, with the same failure for a root that is a file; the
// folders go by STAT alone (LIST only at the probe).
void ExpectStatWalkIsListWalk(const std::string& host, int port, const RemoteLogin& login,
                              const std::function<std::vector<std::string>()>& commands) {
    const StringList byList = Settings(host, port, false);
    StringList byStat = byList;
    byStat.SetValue(kKeyListOverControl, "1");
    const Walk one = WalkOver(byList, login, 0, "");
    ASSERT_EQ(one.error, "");
    EXPECT_GT(one.lines.size(), 90u);
    const size_t before = commands().size();
    ExpectSameWalk(one, WalkOver(byStat, login, 0, ""), 0);
    std::vector<std::string> sent = commands();
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "LIST"), 1);  // the probe's
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "STAT ."), static_cast<long>(one.progress.size()) + 1);
    // The root's folders were asked for together, ahead of the walk: the
    // second folder entered is another of the root's, not one inside the first.
    std::vector<std::string> entered;  // the folders listed (links are tried by a CWD alone)
    for (size_t k = 0; k + 1 < sent.size(); ++k)
        if (sent[k].rfind("CWD ", 0) == 0 && sent[k + 1] == "STAT .") entered.push_back(sent[k].substr(4));
    ASSERT_GT(entered.size(), 3u);
    EXPECT_EQ(std::count(entered[2].begin(), entered[2].end(), '/'), 2) << entered[1] << " then " << entered[2];
    WalkOptions oneAhead;
    oneAhead.remoteAhead = 1;
    for (int count : {1, 4}) {
        ExpectSameWalk(one, WalkOver(byStat, login, count, ""), count);
        ExpectSameWalk(one, WalkOver(byStat, login, count, "", nullptr, false, oneAhead), count);
    }
    const Walk oneMissing = WalkOver(byList, login, 0, "/d0/f.txt");
    ASSERT_NE(oneMissing.error, "");
    for (int count : {0, 4}) ExpectSameWalk(oneMissing, WalkOver(byStat, login, count, "/d0/f.txt"), count);
}

TEST(ParallelWalk, ListingsOverTheControlConnectionGiveTheListWalk) {
    TempDir root;
    MakeTree(root);
    {
        SCOPED_TRACE("pyftpdlib");
        test::RealFtpServer server(root.path());
        ExpectStatWalkIsListWalk("127.0.0.1", server.port(), {server.user(), server.password()},
                                 [&] { return server.Commands(); });
    }
    if (std::string why = test::VsftpdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    SCOPED_TRACE("vsftpd");
    test::VsftpdServer server(root.path());
    ExpectStatWalkIsListWalk(server.host(), server.port(), {server.user(), server.password()},
                             [&] { return server.Commands(); });
}

}  // namespace
}  // namespace kelvra
