// The session against vsftpd (started as root by the test): login, listing,
// both transfer directions, folders and deletions, with vsftpd's own texts.
// vsftpd stores bytes unchanged in ASCII mode, unlike pyftpdlib.
#include <gtest/gtest.h>
#include <pwd.h>

#include "text/Errors.h"
#include "TestSupport.h"
#include "Vsftpd.h"
#include "ftp/FtpSession.h"

namespace kelvra {
namespace {

using Lines = std::vector<std::string>;

// Only the argument is masked: it carries an address and port that differ from run to run. The
// verb stays, so where each PORT stands in the dialogue is still compared.
Lines Masked(const Lines& commands) {
    Lines out = commands;
    for (std::string& c : out)
        if (c.rfind("PORT ", 0) == 0) c = "PORT *";
    return out;
}

TEST(VsftpdSession, LoginListTransfersFoldersAndDeletions) {
    if (std::string why = test::VsftpdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    test::TempDir root, local;
    test::WriteFile(root / "sub/one.txt", "12345");
    test::VsftpdServer server(root.path());

    FtpSession s;
    s.SetHost(server.host());
    s.SetPort(server.port());
    s.SetUser(server.user());
    // The refused login comes first, on the object that then logs in for good: the transcript
    // holds USER and PASS twice, and no TYPE or SYST after the first pair.
    s.SetPassword("wrong");
    EXPECT_THROW_MSG(s.Connect(), FtpError, "Login incorrect.");
    s.SetPassword(server.password());
    s.Connect();
    s.ChangeDir("/sub");
    std::string listing = s.List();
    // The blank ahead of the name and the CR LF behind it pin the whole name at the end of its
    // line, so "none.txt" would not pass for it.
    EXPECT_NE(listing.find(" one.txt\r\n"), std::string::npos) << listing;

    // The length is given because the bytes hold a NUL: built from the literal alone, the string
    // would end after "c", 6 bytes instead of 8.
    const std::string bytes("a\r\nb\nc\0\xff", 8);
    test::WriteFile(local / "up.bin", bytes);
    s.SetTransferType(TransferType::Binary);
    s.Store(local / "up.bin", "/sub/up.bin");
    s.Retrieve("/sub/up.bin", local / "down.bin");
    EXPECT_EQ(test::ReadFile(local / "down.bin"), bytes);
    EXPECT_EQ(test::ReadFile(root / "sub/up.bin"), bytes);

    s.MakeDir("/sub/new");
    EXPECT_THROW_MSG(s.MakeDir("/sub/new"), FtpError, "Create directory operation failed.");
    s.DeleteFile("/sub/one.txt");
    EXPECT_THROW_MSG(s.DeleteFile("/sub/one.txt"), FtpError, "Delete operation failed.");
    EXPECT_THROW_MSG(s.ChangeDir("/missing"), FtpError, "Failed to change directory.");
    s.Disconnect();

    EXPECT_EQ(test::ListTree(root.path()), (Lines{"sub/", "sub/new/", "sub/up.bin"}));
    const std::string& u = server.user();
    EXPECT_EQ(Masked(server.Commands()),
              (Lines{"USER " + u, "PASS ****", "USER " + u, "PASS ****", "TYPE A", "SYST",
                     "CWD /sub", "PORT *", "LIST", "TYPE I", "PORT *", "STOR /sub/up.bin",
                     "PORT *", "RETR /sub/up.bin", "MKD /sub/new", "MKD /sub/new",
                     "DELE /sub/one.txt", "DELE /sub/one.txt", "CWD /missing"}));
}

// The login exists only inside each server: while two run, the machine's
// accounts and PAM folder are as they were, and each server refuses the
// other's password.
TEST(VsftpdSession, EachServerHasALoginOfItsOwnAndTheMachineNone) {
    if (std::string why = test::VsftpdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string passwdBefore = test::ReadFile("/etc/passwd");
    const Lines pamBefore = test::ListTree("/etc/pam.d");
    test::TempDir rootOne, rootTwo;
    test::VsftpdServer one(rootOne.path()), two(rootTwo.path());

    // getpwnam asks the system's account lookup, which can know accounts that are not in
    // /etc/passwd; the file is therefore compared separately.
    EXPECT_EQ(getpwnam(one.user().c_str()), nullptr) << one.user() << " is a machine account";
    EXPECT_EQ(test::ReadFile("/etc/passwd"), passwdBefore);
    EXPECT_EQ(test::ListTree("/etc/pam.d"), pamBefore);
    EXPECT_NE(one.password(), two.password());

    FtpSession s;
    s.SetHost(one.host());
    s.SetPort(one.port());
    s.SetUser(one.user());
    // The name is the first server's, so only the password can be what it refuses.
    s.SetPassword(two.password());
    EXPECT_THROW_MSG(s.Connect(), FtpError, "Login incorrect.");
    s.SetPassword(one.password());
    s.Connect();
    s.Disconnect();
}

}  // namespace
}  // namespace kelvra
