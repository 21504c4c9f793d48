// Listings over the control connection against real servers: the probe
// finds that pyftpdlib, vsftpd and proftpd list by STAT, a folder's entries
// by STAT are those by LIST (vsftpd's STAT shows names that begin with "."
// where its LIST hides them), and a window of folders goes out at once.
#include <gtest/gtest.h>

#include "text/Errors.h"
#include "TestSupport.h"
#include "Proftpd.h"
#include "RealFtpServer.h"
#include "Vsftpd.h"
#include "ftp/FtpSession.h"

namespace kelvra {
namespace {

using Lines = std::vector<std::string>;

// The setting goes in before Connect because the probe is part of connecting: the caller reads
// FoldersAtOnce straight after this returns.
template <class Server>
void Login(FtpSession& s, const Server& server, bool stat) {
    s.SetHost(server.host());
    s.SetPort(server.port());
    s.SetUser(server.user());
    s.SetPassword(server.password());
    s.SetListOverControl(stat);
    s.Connect();
}

// Each entry becomes one string of name, kind, size, time and precision, so comparing two listings
// compares all five, and their order too.
Lines Shown(const std::vector<RemoteEntry>& entries) {
    Lines out;
    for (const RemoteEntry& e : entries)
        out.push_back(e.name + " " + std::to_string(static_cast<int>(e.kind)) + " " + std::to_string(e.size) + " " +
                      DateTimeToISO(e.modified) + " " + std::to_string(static_cast<int>(e.precision)));
    return out;
}

// Both sessions talk to the same server and so share its command log; the order of the steps here
// keeps their commands apart.
template <class Server>
void CompareListings(const Server& server) {
    FtpSession byList, byStat;
    Login(byList, server, false);
    // Counted once byList has logged in and before byStat does, so that whatever lies past it is
    // byStat's.
    const size_t before = server.Commands().size();
    Login(byStat, server, true);
    EXPECT_EQ(byStat.FoldersAtOnce(), 16u);
    const Lines folders{"/", "/sub/", "/sub/deeper/", "/empty/", "/with blanks/"};
    std::vector<Lines> got(folders.size());
    byStat.ListFolders(folders, [&](size_t i, FolderListing&& l) {
        EXPECT_FALSE(l.refused) << folders[i];
        got[i] = Shown(l.entries);
    });
    EXPECT_FALSE(byStat.ListFolderIfThere("/missing/"));
    // Copied before byList lists anything below, or its commands would be in here as well.
    Lines sent = server.Commands();
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
    for (size_t i = 0; i < folders.size(); ++i) EXPECT_EQ(got[i], Shown(byList.ListFolder(folders[i]))) << folders[i];
    // The argument of PORT names a data port that differs from run to run.
    for (std::string& c : sent)
        if (c.rfind("PORT ", 0) == 0) c = "PORT *";
    const std::string& u = server.user();
    // The one PORT and LIST belong to the probe; after it no folder needs a data connection. The
    // refused CWD /missing/ still has its STAT behind it.
    EXPECT_EQ(sent, (Lines{"USER " + u, "PASS ****", "TYPE A", "SYST", "STAT .", "PORT *", "LIST", "CWD /",
                           "STAT .", "CWD /sub/", "STAT .", "CWD /sub/deeper/", "STAT .", "CWD /empty/", "STAT .",
                           "CWD /with blanks/", "STAT .", "CWD /missing/", "STAT ."}));
}

// The hidden file lies in sub, not in the root, so a server whose LIST hides it matches only if
// the session drops it from the STAT reply.
void Fill(const test::TempDir& root) {
    test::WriteFile(root / "a.txt", "12345");
    test::WriteFile(root / "sub/one.txt", "1");
    test::WriteFile(root / "sub/deeper/two  blanks.txt", "22");
    test::WriteFile(root / "with blanks/x", "");
    test::WriteFile(root / "sub/.hidden", "h");
    test::MakeDirs(root / "empty");
}

// The root is declared before the server and so outlives it.
TEST(StatListingReal, Pyftpdlib) {
    test::TempDir root;
    Fill(root);
    test::RealFtpServer server(root.path());
    CompareListings(server);
}

TEST(StatListingReal, Vsftpd) {
    if (std::string why = test::VsftpdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    test::TempDir root;
    Fill(root);
    test::VsftpdServer server(root.path());
    CompareListings(server);
}

TEST(StatListingReal, Proftpd) {
    if (std::string why = test::ProftpdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    test::TempDir root;
    Fill(root);
    test::ProftpdServer server(root.path());
    server.GiveTreeToUser();
    CompareListings(server);
}

}  // namespace
}  // namespace kelvra
