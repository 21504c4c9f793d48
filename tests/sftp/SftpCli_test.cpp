// kelvra-cli over SFTP against a real OpenSSH sshd: a working copy made by
// init --sftp goes round (check-out, edits on both sides, check-in, both
// settled) over IPv4 and IPv6, one and four sessions, through names with
// blanks and non-ASCII letters; and init's SFTP options.
#include <gtest/gtest.h>


#include <map>

#include "CliRunner.h"
#include "Sshd.h"
#include "TestSupport.h"

namespace kelvra {
namespace {

using test::ReadFile;
using test::SshdServer;
using test::TempDir;
using test::WriteFile;

using CliResult = test::CliRun;

// kelvra-cli with args, HOME the test's (its .ssh/known_hosts), no terminal,
// no login variables but env's.
CliResult Cli(const std::vector<std::string>& args, const std::string& home,
              std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", home);
    return test::RunKelvraCli(args, env, "");
}

// The paths whose bytes differ between the two trees ("" when none).
std::string Differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    std::string text;
    for (const auto& [path, bytes] : a)
        if (!b.count(path) || b.at(path) != bytes) text += path + " ";
    for (const auto& [path, bytes] : b)
        if (!a.count(path)) text += path + " ";
    return text;
}

// Every file below root by relative path with its bytes, .kelvra left out.
std::map<std::string, std::string> Files(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const std::string& rel : test::ListTree(root))
        if (rel.back() != '/' && rel.rfind(".kelvra", 0) != 0) files[rel] = ReadFile(root + "/" + rel);
    return files;
}

TEST(SftpCli, RoundTrip) {
    if (std::string why = SshdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* host;
        const char* parallel;
    } cases[] = {{"127.0.0.1", "1"}, {"::1", "4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " --parallel " + c.parallel);
        SshdServer server(c.host);
        TempDir home;
        WriteFile(home / ".ssh/known_hosts", server.KnownHostsLine());
        const std::string site = server.site();
        WriteFile(site + "/index.html", "<p>one</p>\r\n");
        WriteFile(site + "/a b/ü ñ.txt", "text\r\n");
        for (int i = 0; i < 12; ++i) WriteFile(site + "/img/" + std::to_string(i) + ".png", std::string(70000 + i, 'p'));
        server.GiveSiteToUser();
        const std::string wc = home / "wc";
        const std::map<std::string, std::string> login = {{"KELVRA_USER", SshdServer::user()}};
        auto run = [&](std::vector<std::string> args) {
            args.insert(args.begin() + 1, wc);
            if (args[0] != "config") args.insert(args.end(), {"--parallel", c.parallel});
            CliResult r = Cli(args, home.path(), login);
            EXPECT_EQ(r.rc, 0) << args[0] << "\n" << r.out << r.err;
            return r;
        };
        CliResult init = Cli({"init", wc, "--sftp", "--host", c.host, "--port", std::to_string(server.port()),
                        "--key-file", server.clientKey(), "--no-shortcut"},
                       home.path());
        ASSERT_EQ(init.rc, 0) << init.err;
        EXPECT_EQ(ReadFile(wc + "/.kelvra/ftp.ini"),
                  "FTPHost=" + std::string(c.host) + "\r\nFTPPort=" + std::to_string(server.port()) +
                      "\r\nProtocol=SFTP\r\nKeyFile=" + server.clientKey() + "\r\n");
        run({"checkout"});
        EXPECT_EQ(Differences(Files(wc), Files(site)), "");  // unchanged bytes: SFTP has no ASCII mode
        // Both sides change; then each direction once, and nothing is left.
        WriteFile(wc + "/index.html", "<p>two</p>\n");
        WriteFile(wc + "/new dir/ça va.txt", "new");
        unlink((wc + "/img/3.png").c_str());
        WriteFile(site + "/a b/remote é.txt", "from the server");
        server.GiveSiteToUser();
        run({"checkin"});
        run({"checkout"});
        EXPECT_EQ(Differences(Files(wc), Files(site)), "");
        EXPECT_FALSE(test::Exists(site + "/img/3.png"));
        CliResult status = run({"status", "--exit-code"});
        EXPECT_NE(status.out.find("Nothing has been modified!"), std::string::npos) << status.out;
        EXPECT_NE(status.out.find("Nothing has been changed!"), std::string::npos) << status.out;
        // No temporary name stays on the server.
        for (const auto& [rel, bytes] : Files(site)) EXPECT_EQ(rel.find(".tmp"), std::string::npos) << rel;
    }
}

// A relative FTPDir is under the login folder over SFTP as over FTP: the
// session names the login folder (/site in the chroot) and status shows the
// folder it resolved to; with four sessions, all on that root.
TEST(SftpCli, RelativeFTPDirIsUnderTheLoginFolder) {
    if (std::string why = SshdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    SshdServer server;
    TempDir home;
    WriteFile(home / ".ssh/known_hosts", server.KnownHostsLine());
    const std::string site = server.site();
    WriteFile(site + "/top.txt", "not in blog");
    for (int i = 0; i < 6; ++i) WriteFile(site + "/blog/" + std::to_string(i) + ".txt", std::to_string(i));
    server.GiveSiteToUser();
    const std::string wc = home / "wc";
    const std::map<std::string, std::string> login = {{"KELVRA_USER", SshdServer::user()}};
    ASSERT_EQ(Cli({"init", wc, "--sftp", "--host", "127.0.0.1", "--port", std::to_string(server.port()),
                   "--key-file", server.clientKey(), "--dir", "blog", "--no-shortcut"},
                  home.path())
                  .rc,
              0);
    CliResult co = Cli({"checkout", wc, "--parallel", "4"}, home.path(), login);
    ASSERT_EQ(co.rc, 0) << co.err;
    EXPECT_EQ(Differences(Files(wc), Files(site + "/blog")), "");
    WriteFile(wc + "/new.txt", "new");
    CliResult ci = Cli({"checkin", wc, "--parallel", "4"}, home.path(), login);
    ASSERT_EQ(ci.rc, 0) << ci.err;
    EXPECT_EQ(ReadFile(site + "/blog/new.txt"), "new");
    CliResult status = Cli({"status", wc}, home.path(), login);
    ASSERT_EQ(status.rc, 0) << status.err;
    EXPECT_EQ(status.out, "Remote folder: /site/blog\nLocal changes (checkin):\nNothing has been modified!\n"
                          "Remote changes (checkout):\nNothing has been changed!\n");
}

TEST(SftpCli, InitAndConfig) {
    TempDir home;
    const std::string wc = home / "wc";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {"passive", {"--sftp", "--passive"},
         "--passive is for FTP; SFTP has no data connections and no certificates (leave out --sftp or "
         "--passive)"},
        {"key file without sftp", {"--key-file", "k"}, "--key-file is for SFTP: add --sftp"},
        {"unreadable pin", {"--sftp", "--host-key-fingerprint", "SHA256:abc"},
         "--host-key-fingerprint SHA256:abc is not SHA256: followed by 43 base64 characters, as "
         "ssh-keygen -l prints it"},
    };
    for (const Case& c : refused) {
        std::vector<std::string> args = {"init", wc, "--host", "h"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliResult r = Cli(args, home.path());
        EXPECT_EQ(r.rc, 2) << c.name;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    }
    ASSERT_EQ(Cli({"init", wc, "--host", "h", "--sftp", "--no-shortcut"}, home.path()).rc, 0);
    CliResult config = Cli({"config", wc}, home.path());
    EXPECT_NE(config.out.find("FTPPort=22  (file)"), std::string::npos) << config.out;
    EXPECT_NE(config.out.find("Protocol=SFTP  (file)"), std::string::npos) << config.out;
    ASSERT_EQ(Cli({"config", wc, "--unset", "FTPPort"}, home.path()).rc, 0);
    EXPECT_NE(Cli({"config", wc}, home.path()).out.find("FTPPort=22  (default)"), std::string::npos);
    // An FTP key set later is refused when connecting, before any login.
    ASSERT_EQ(Cli({"config", wc, "Passive", "1"}, home.path()).rc, 0);
    CliResult status = Cli({"status", wc}, home.path(), {{"KELVRA_USER", "u"}});
    EXPECT_EQ(status.rc, 2) << status.err;
    EXPECT_NE(status.err.find("Passive is an FTP setting, and this working copy talks SFTP"), std::string::npos)
        << status.err;
}

}  // namespace
}  // namespace kelvra
