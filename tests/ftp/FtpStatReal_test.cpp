// Listings over the control connection against real servers: the probe
// finds that pyftpdlib, vsftpd and proftpd list by STAT, and a folder's
// entries by STAT are those by LIST.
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

template <class Server>
void Login(FtpSession& s, const Server& server, bool stat, Lines* trace = nullptr) {
    s.SetHost(server.host());
    s.SetPort(server.port());
    s.SetUser(server.user());
    s.SetPassword(server.password());
    s.SetListOverControl(stat);
    if (trace)
        s.SetTrace([trace](TraceDirection d, const std::string& line) {
            trace->push_back((d == TraceDirection::Sent ? "> " : "< ") + line);
        });
    s.Connect();
}

Lines Shown(const std::vector<RemoteEntry>& entries) {
    Lines out;
    for (const RemoteEntry& e : entries)
        out.push_back(e.name + " " + std::to_string(static_cast<int>(e.kind)) + " " + std::to_string(e.size) + " " +
                      DateTimeToISO(e.modified) + " " + std::to_string(static_cast<int>(e.precision)));
    return out;
}

template <class Server>
void CompareListings(const Server& server) {
    FtpSession byList, byStat;
    Lines trace;
    Login(byList, server, false);
    Login(byStat, server, true, &trace);
    EXPECT_EQ(byStat.FoldersAtOnce(), 16u);
    for (std::string t : trace) std::cerr << t << "\n";
    const Lines folders{"/", "/sub/", "/sub/deeper/", "/empty/", "/with blanks/"};
    std::vector<Lines> got(folders.size());
    byStat.ListFolders(folders, [&](size_t i, FolderListing&& l) {
        ASSERT_FALSE(l.refused) << folders[i];
        got[i] = Shown(l.entries);
    });
    for (size_t i = 0; i < folders.size(); ++i) EXPECT_EQ(got[i], Shown(byList.ListFolder(folders[i]))) << folders[i];
    EXPECT_FALSE(byStat.ListFolderIfThere("/missing/"));
    for (std::string t : trace) std::cerr << t << "\n";
}

void Fill(const test::TempDir& root) {
    test::WriteFile(root / "a.txt", "12345");
    test::WriteFile(root / "sub/one.txt", "1");
    test::WriteFile(root / "sub/deeper/two  blanks.txt", "22");
    test::WriteFile(root / "with blanks/x", "");
    test::MakeDirs(root / "empty");
}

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
