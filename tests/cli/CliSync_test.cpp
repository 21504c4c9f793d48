// kelvra-cli's working-copy commands, run as the real binary without a
// terminal against pyftpdlib: outputs, files, exit codes, the login rules
// and the mass-delete guard.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "text/Errors.h"
#include "CliRunner.h"
#include "RealFtpServer.h"
#include "TestSupport.h"
#include "cli/Cli.h"

namespace kelvra::test {
namespace {

// A password that no other text of a run could hold by chance.
const char* const kPassword = "Pw-7f3kQz!e9";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

std::string StripCr(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

// Runs kelvra-cli with args (RunKelvraCli), checking that the password
// never shows wherever a run goes.
CliRun RunCliBinary(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {},
                 const std::string& stdinText = "", const std::string& cwd = "") {
    CliRun run = RunKelvraCli(args, env, stdinText, cwd);
    // Wherever a run goes, the password never shows.
    EXPECT_EQ(run.out.find(kPassword), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(kPassword), std::string::npos) << run.err;
    return run;
}

// Every file below root (folders left out), ".kelvra" skipped, by relative
// path, with its bytes; text files with their CRs removed, since ASCII mode
// lets the server convert line ends.
std::map<std::string, std::string> TreeFiles(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const std::string& rel : ListTree(root)) {
        if (rel.back() == '/' || rel.rfind(".kelvra", 0) == 0) continue;
        std::string bytes = ReadFile(root + "/" + rel);
        bool text = rel.size() > 4 && (rel.ends_with(".html") || rel.ends_with(".css") ||
                                       rel.ends_with(".txt") || rel.ends_with(".js"));
        files[rel] = text ? StripCr(bytes) : bytes;
    }
    return files;
}

// The bytes of the files below root (".kelvra" left out), or of only the
// relative paths given.
int64_t TreeBytes(const std::string& root, const std::vector<std::string>& only = {}) {
    int64_t total = 0;
    for (const std::string& rel : ListTree(root)) {
        if (rel.back() == '/' || rel.rfind(".kelvra", 0) == 0) continue;
        if (!only.empty() && std::find(only.begin(), only.end(), "/" + rel) == only.end()) continue;
        total += static_cast<int64_t>(ReadFile(root + "/" + rel).size());
    }
    return total;
}

// Checks that want appears in have in this order (other lines between).
void ExpectInOrder(const std::string& have, const std::vector<std::string>& want) {
    std::vector<std::string> lines = Lines(have);
    size_t at = 0;
    for (const std::string& w : want) {
        auto it = std::find(lines.begin() + static_cast<long>(at), lines.end(), w);
        ASSERT_NE(it, lines.end()) << "missing or out of order: \"" << w << "\" in:\n" << have;
        at = static_cast<size_t>(it - lines.begin()) + 1;
    }
}

// stderr with the summary's time ("in 0.3 s") written as "in T s": the
// rest of the line is exact.
std::string NoTime(const std::string& err) {
    return std::regex_replace(err, std::regex(R"( in \d+\.\d s\n)"), " in T s\n");
}

class CliSyncTest : public ::testing::Test {
protected:
    CliSyncTest() : serverRoot(tmp / "server"), local(tmp / "wc") {
        MakeDirs(serverRoot);
        server = std::make_unique<RealFtpServer>(serverRoot, "user", kPassword);
    }

    std::map<std::string, std::string> Login() const {
        return {{"KELVRA_USER", "user"}, {"KELVRA_PASSWORD", kPassword}};
    }

    // A working copy at wc for the server (or its folder dir).
    void Init(const std::string& wc, const std::string& dir = "",
              const std::string& mask = "") {
        std::vector<std::string> args = {"init", wc, "--host", "127.0.0.1", "--port",
                                         std::to_string(server->port()), "--no-shortcut"};
        if (!dir.empty()) args.insert(args.end(), {"--dir", dir});
        if (!mask.empty()) args.insert(args.end(), {"--mask", mask});
        CliRun r = RunCliBinary(args);
        ASSERT_EQ(r.rc, 0) << r.err;
    }

    CliRun Cli(const std::vector<std::string>& args) { return RunCliBinary(args, Login()); }

    TempDir tmp;
    std::string serverRoot, local;
    std::unique_ptr<RealFtpServer> server;
};

TEST(CliSyncInit, WritesFtpIniAndShortcutAsAsked) {
    struct Case {
        const char* text;
        std::vector<std::string> options;
        const char* ftpIni;
        bool shortcut;
    } cases[] = {
        {"every field", {"--host", "ftp.example.org", "--port", "21", "--dir", "/htdocs", "--mask", "*.bak"},
         "FTPHost=ftp.example.org\r\nFTPPort=21\r\nFTPDir=/htdocs\r\nExMask=*.bak\r\n", true},
        {"the dialog's defaults", {"--host", "h"}, "FTPHost=h\r\nFTPPort=21\r\n", true},
        {"port cleared, no shortcut", {"--host", "h", "--port", "", "--no-shortcut"}, "FTPHost=h\r\n",
         false},
        {"another port", {"--host", "h", "--port", "2121", "--dir", "/"}, "FTPHost=h\r\nFTPPort=2121\r\nFTPDir=/\r\n",
         true},
        // The server keys come after the four, each only when given.
        {"passive", {"--host", "h", "--passive", "--no-shortcut"}, "FTPHost=h\r\nFTPPort=21\r\nPassive=1\r\n",
         false},
        {"every server key",
         {"--connections", "4", "--timeout", "30", "--tls-fingerprint", "SHA256:ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB", "--tls", "--host", "h", "--mask", "*.bak",
          "--passive", "--dot-files", "--no-shortcut"},
         "FTPHost=h\r\nFTPPort=21\r\nExMask=*.bak\r\nPassive=1\r\nTLS=1\r\nTLSFingerprint=SHA256:ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB\r\n"
         "Timeout=30\r\nConnections=4\r\nDotFiles=1\r\n",
         false},
        {"TLS with the fingerprint as people copy it",
         {"--host", "h", "--tls", "--tls-fingerprint", "sha256:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab", "--no-shortcut"},
         "FTPHost=h\r\nFTPPort=21\r\nTLS=1\r\nTLSFingerprint=sha256:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab\r\n", false},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        std::string root = tmp / "site";  // does not exist yet
        std::vector<std::string> args = {"init", root};
        args.insert(args.end(), c.options.begin(), c.options.end());
        CliRun r = RunCliBinary(args);
        EXPECT_EQ(r.rc, 0) << c.text << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.text;
        EXPECT_EQ(r.out, "Working copy created: " + root + "/\n") << c.text;
        EXPECT_EQ(ReadFile(root + "/.kelvra/ftp.ini"), c.ftpIni) << c.text;
        EXPECT_EQ(Exists(root + "/.kelvra/Kelvra.lnk"), c.shortcut) << c.text;
        EXPECT_EQ(Exists(root + "/.kelvra/Kelvra.desktop"), c.shortcut) << c.text;
    }
}

// The launcher starts the installed kelvra (the one on PATH) where there
// is one, the build's beside kelvra-cli only where there is none; a
// relative PATH folder names no installed program.
TEST(CliSyncInit, TheLauncherNamesTheInstalledProgram) {
    TempDir tmp;
    const std::string installed = tmp / "bin/kelvra";
    WriteFile(installed, "#!/bin/sh\n");
    ASSERT_EQ(chmod(installed.c_str(), 0755), 0);
    MakeDirs(tmp / "rel");
    WriteFile(tmp / "rel/kelvra", "#!/bin/sh\n");
    ASSERT_EQ(chmod((tmp / "rel/kelvra").c_str(), 0755), 0);
    const std::string build = std::filesystem::path(KELVRA_CLI_BINARY).parent_path() / "kelvra";
    struct Case {
        const char* text;
        std::string path, program;
    } cases[] = {
        {"installed", "/nonexistent:" + tmp / "bin", installed},
        {"none installed", "/nonexistent", build},
        {"only in a relative folder", "rel", build},
    };
    for (const Case& c : cases) {
        const std::string root = tmp / "site";
        CliRun r = RunCliBinary({"init", root, "--host", "h", "--force"}, {{"PATH", c.path}}, "", tmp.path());
        ASSERT_EQ(r.rc, 0) << c.text << ": " << r.err;
        EXPECT_NE(ReadFile(root + "/.kelvra/Kelvra.desktop").find("\nExec=\"" + c.program + "\" \"" + root + "\"\n"),
                  std::string::npos)
            << c.text << ": " << ReadFile(root + "/.kelvra/Kelvra.desktop");
        // The Windows shortcut's target is the same program, in UTF-16.
        std::string wide;
        for (char ch : c.program) wide += std::string{ch, '\0'};
        EXPECT_NE(ReadFile(root + "/.kelvra/Kelvra.lnk").find(wide), std::string::npos) << c.text;
    }
}

TEST(CliSyncHelp, NamesEveryKeyOfFtpIniAndInitsServerOptions) {
    CliRun config = RunCliBinary({"help", "config"});
    ASSERT_EQ(config.rc, 0) << config.err;
    for (const char* key : {"FTPHost", "FTPPort", "FTPDir", "ExMask", "KeepAlive", "Passive", "TLS",
                            "TLSFingerprint", "Timeout", "Connections", "DotFiles", "RelistAfter"})
        EXPECT_NE(config.out.find("\n  " + std::string(key) + " "), std::string::npos) << key;
    CliRun init = RunCliBinary({"help", "init"});
    ASSERT_EQ(init.rc, 0) << init.err;
    for (const char* option : {"--passive", "--tls", "--tls-fingerprint SHA256:HEX", "--timeout SECONDS",
                               "--connections N", "--dot-files"})
        EXPECT_NE(init.out.find(option), std::string::npos) << option;
}

TEST_F(CliSyncTest, RemoteSnapshotListsTheTreeAndWarnsOfLeftOutNames) {
    WriteFile(serverRoot + "/index.html", "<html></html>\n");
    WriteFile(serverRoot + "/img/logo.gif", std::string(100, 'x'));
    WriteFile(serverRoot + "/old.bak", "masked");
    WriteFile(serverRoot + "/a=b.txt", "a name the snapshot can't hold");
    WriteFile(serverRoot + "/e\x1b[31m=.txt", "and one that would colour a terminal");
    Init(local, "", "*.bak");

    CliRun r = Cli({"remote-snapshot", local});
    ASSERT_EQ(r.rc, 0) << r.err;
    std::vector<std::string> names;
    for (const std::string& line : Lines(r.out)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"((/[^=]*)=(-?\d+)@\d{8}T\d{6})"))) << line;
        names.push_back(m[1].str() + "=" + m[2].str());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"/img/logo.gif=100", "/img=-1", "/index.html=14"}));
    // One line each, control bytes written out.
    std::vector<std::string> warnings = Lines(r.err);
    std::sort(warnings.begin(), warnings.end());
    ASSERT_EQ(warnings.size(), 2u) << r.err;
    EXPECT_EQ(warnings[0].rfind("kelvra-cli: warning: /a=b.txt: ", 0), 0u) << r.err;
    EXPECT_EQ(warnings[1].rfind("kelvra-cli: warning: /e\\x1B[31m=.txt: ", 0), 0u) << r.err;
}

TEST_F(CliSyncTest, ParallelSessionsGiveTheSameSnapshotAndCheckout) {
    for (const char* folder : {"a", "b", "c", "d"})
        for (const char* sub : {"x", "y"})
            WriteFile(serverRoot + "/" + folder + "/" + sub + "/f.txt", folder);
    Init(local);
    ASSERT_EQ(Cli({"config", local, "Passive", "1"}).rc, 0);
    CliRun one = Cli({"remote-snapshot", local});
    ASSERT_EQ(one.rc, 0) << one.err;
    CliRun many = Cli({"remote-snapshot", local, "--parallel", "3", "--trace"});
    ASSERT_EQ(many.rc, 0) << many.err;
    EXPECT_EQ(many.out, one.out);
    // The extra sessions log in as the first did, their password masked too.
    EXPECT_NE(many.err.find("> [2] USER user\n"), std::string::npos) << many.err;
    EXPECT_NE(many.err.find("> [2] PASS ****\n"), std::string::npos) << many.err;
    EXPECT_EQ(many.err.find("secret"), std::string::npos);

    // Connections in ftp.ini: the check-out goes over the sessions, its
    // output that of one session's even with the sessions' trace beside it.
    const std::string single = tmp / "single";
    Init(single);
    ASSERT_EQ(Cli({"config", single, "Passive", "1"}).rc, 0);
    CliRun oneCheckout = Cli({"checkout", single});
    ASSERT_EQ(oneCheckout.rc, 0) << oneCheckout.err;
    ASSERT_EQ(Cli({"config", local, "Connections", "4"}).rc, 0);
    CliRun checkout = Cli({"checkout", local, "--trace"});
    ASSERT_EQ(checkout.rc, 0) << checkout.err;
    EXPECT_EQ(checkout.out, oneCheckout.out);
    EXPECT_EQ(ReadFile(local + "/d/y/f.txt"), "d");
    EXPECT_EQ(Cli({"checkout", local}).out, "Nothing has been changed!\nSaving new cache.\nEverything done.\n");
}

// A working copy made with LIST's stamps (minutes, the day for old files)
// that meets MLSD's exact ones: nothing is reported changed, the baseline
// takes the exact stamps and the mark says so; from then on an edit within
// the same minute is seen. Back to LIST, the mark goes again.
TEST_F(CliSyncTest, SwitchingFromListToMlsdStampsReportsNothingChanged) {
    auto setTime = [](const std::string& path, time_t t) {
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, 0)) << path;
    };
    auto exact = [](time_t t) {
        struct tm tm;
        gmtime_r(&t, &tm);
        char buf[32];
        strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
        return std::string(buf);
    };
    const time_t recent = (time(nullptr) - 2 * 86400) / 60 * 60 + 30;  // :30 into its minute
    const time_t old = time(nullptr) - 2 * 365 * 86400 - 17;
    WriteFile(serverRoot + "/a.txt", "aaa");
    setTime(serverRoot + "/a.txt", recent);
    WriteFile(serverRoot + "/old.txt", "o");
    setTime(serverRoot + "/old.txt", old);
    WriteFile(serverRoot + "/d/b.txt", "bb");
    setTime(serverRoot + "/d/b.txt", recent);
    setTime(serverRoot + "/d", recent);
    Init(local);
    const std::string ini = local + "/.kelvra/ftp.ini", baseline = local + "/.kelvra/last.remote";
    ASSERT_EQ(Cli({"checkout", local}).rc, 0);
    ASSERT_NE(ReadFile(baseline).find("/a.txt=3@" + exact(recent).substr(0, 13) + "00\r\n"), std::string::npos)
        << ReadFile(baseline);
    EXPECT_EQ(ReadFile(ini).find("MLSDStamps"), std::string::npos);

    ASSERT_EQ(Cli({"config", local, "MLSD", "1"}).rc, 0);
    CliRun r = Cli({"checkout", local});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Nothing has been changed!\nSaving new cache.\nEverything done.\n");
    EXPECT_NE(ReadFile(ini).find("\r\nMLSDStamps=1\r\n"), std::string::npos) << ReadFile(ini);
    const std::string adopted = ReadFile(baseline);
    for (const std::string& line : {"/a.txt=3@" + exact(recent), "/old.txt=1@" + exact(old), "/d=-1@" + exact(recent),
                                    "/d/b.txt=2@" + exact(recent)})
        EXPECT_NE(adopted.find(line + "\r\n"), std::string::npos) << line << " in " << adopted;

    // Same size, ten seconds later, within the minute LIST would show.
    WriteFile(serverRoot + "/a.txt", "AAA");
    setTime(serverRoot + "/a.txt", recent + 10);
    r = Cli({"checkout", local});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "/a.txt=mod\n");
    EXPECT_EQ(ReadFile(local + "/a.txt"), "AAA");

    ASSERT_EQ(Cli({"config", local, "MLSD", "0"}).rc, 0);
    r = Cli({"checkout", local});
    EXPECT_EQ(r.out, "Nothing has been changed!\nSaving new cache.\nEverything done.\n") << r.err;
    EXPECT_EQ(ReadFile(ini).find("MLSDStamps"), std::string::npos) << ReadFile(ini);
}

// The first check-in after the switch reads the server's exact stamps
// against a last.remote of LIST's: the file edited here alone is no
// conflict.
TEST_F(CliSyncTest, ACheckinAfterTheSwitchToMlsdFindsNoConflict) {
    WriteFile(serverRoot + "/a.txt", "aaa");
    const time_t t = (time(nullptr) - 86400) / 60 * 60 + 30;  // not on a whole minute
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (serverRoot + "/a.txt").c_str(), ts, 0));
    Init(local);
    ASSERT_EQ(Cli({"checkout", local}).rc, 0);
    ASSERT_EQ(Cli({"config", local, "MLSD", "1"}).rc, 0);
    WriteFile(local + "/a.txt", "changed here");
    CliRun r = Cli({"checkin", local});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err.find("conflict"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(serverRoot + "/a.txt"), "changed here");
}

TEST_F(CliSyncTest, TraceShowsTheDialogueWithThePasswordMasked) {
    Init(local);
    CliRun r = Cli({"remote-snapshot", local, "--trace"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = Lines(r.err);
    auto has = [&](const std::string& l) {
        return std::find(lines.begin(), lines.end(), l) != lines.end();
    };
    EXPECT_TRUE(has("> USER user")) << r.err;
    EXPECT_TRUE(has("> PASS ****")) << r.err;
    EXPECT_TRUE(has("> LIST")) << r.err;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("< 230", 0) == 0; }))
        << r.err;
    for (const std::string& l : lines)
        EXPECT_TRUE(l.rfind("> ", 0) == 0 || l.rfind("< ", 0) == 0) << l;
}

TEST_F(CliSyncTest, CheckoutAndCheckinRoundTrip) {
    const std::string logo = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\r\n\xff", 4);
    WriteFile(serverRoot + "/index.html", "<html>\n<p>hello</p>\n</html>\n");
    WriteFile(serverRoot + "/css/site.css", "body { color: black; }\n");
    WriteFile(serverRoot + "/docs/old.txt", "old\n");
    WriteFile(serverRoot + "/img/logo.png", logo);
    Init(local);

    // First check-out: everything new, folders before their contents.
    CliRun co = Cli({"checkout", local});
    ASSERT_EQ(co.rc, 0) << co.err;
    // No terminal: no progress lines, only the summary. The bytes are those
    // moved: ASCII mode sends each of the 5 line ends as CR LF.
    EXPECT_EQ(NoTime(co.err), "checkout: 4 downloaded, 3 folders created, 0 deleted, 0 failed; " +
                                  std::to_string(TreeBytes(serverRoot) + 5) + " B in T s\n");
    EXPECT_EQ(co.out, Join({
                          "/css=new",
                          "/css/site.css=new",
                          "/docs=new",
                          "/docs/old.txt=new",
                          "/img=new",
                          "/img/logo.png=new",
                          "/index.html=new",
                          "Creating /css/....",
                          "Getting /css/site.css in ASCII mode....",
                          "   done",
                          "Creating /docs/....",
                          "Getting /docs/old.txt in ASCII mode....",
                          "   done",
                          "Creating /img/....",
                          "Getting /img/logo.png in BINARY mode....",
                          "   done",
                          "Getting /index.html in ASCII mode....",
                          "   done",
                          "Saving new cache.",
                          "Everything done.",
                      }));
    EXPECT_EQ(ReadFile(local + "/img/logo.png"), logo);
    EXPECT_EQ(TreeFiles(local), TreeFiles(serverRoot));
    EXPECT_TRUE(Exists(local + "/.kelvra/last.remote"));
    EXPECT_TRUE(Exists(local + "/.kelvra/last.local"));

    // Local edits (sizes change, so the stamps' one-second grain can't hide
    // them), an addition in a new folder, a deletion.
    WriteFile(local + "/index.html", "<html>\n<p>hello, world</p>\n</html>\n");
    WriteFile(local + "/new/page.html", "<p>new</p>\n");
    ASSERT_EQ(unlink((local + "/docs/old.txt").c_str()), 0);

    CliRun ci = Cli({"checkin", local});
    ASSERT_EQ(ci.rc, 0) << ci.err;
    EXPECT_EQ(NoTime(ci.err), "checkin: 2 uploaded, 1 folder created, 1 deleted, 0 failed; " +
                                  std::to_string(TreeBytes(local, {"/index.html", "/new/page.html"})) +
                                  " B in T s\n");
    ExpectInOrder(ci.out, {"/docs/old.txt=del", "/index.html=mod", "/new=new", "/new/page.html=new",
                           "Removing /docs/old.txt....", "Uploading /index.html in ASCII mode....",
                           "   done", "Creating /new/....", "Uploading /new/page.html in ASCII mode....",
                           "   done", "Saving new cache.", "Everything done."});
    EXPECT_FALSE(Exists(serverRoot + "/docs/old.txt"));
    EXPECT_TRUE(Exists(serverRoot + "/docs"));  // folders are never removed
    EXPECT_EQ(TreeFiles(local), TreeFiles(serverRoot));

    CliRun st = Cli({"status", local});
    ASSERT_EQ(st.rc, 0) << st.err;
    EXPECT_EQ(st.out, Join({"Remote folder: /", "Local changes (checkin):", "Nothing has been modified!",
                            "Remote changes (checkout):", "Nothing has been changed!"}));
    EXPECT_EQ(st.err, "");
}

// One writer per working copy: a second run while the first holds the lock
// says who holds it and what to do, exits 1 and touches nothing (a
// metadata temporary stays: it may be the first run's); the lock of a run
// killed with kill -9 is free at once (the kernel gave it up), and the run
// that takes it removes the temporaries left behind.
TEST_F(CliSyncTest, SecondRunOnAWorkingCopyInUseIsRefusedUntilTheFirstEnds) {
    Init(local);
    const std::string lockFile = local + "/.kelvra/lock";
    const std::string stale = local + "/.kelvra/.last.local.kelvra-0badf00d";
    // The first run holds the lock while it waits for its password.
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    const pid_t first = ::fork();
    if (first == 0) {
        ::dup2(in[0], 0);
        ::close(in[1]);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1), ::dup2(devnull, 2);
        ::setenv("KELVRA_USER", "user", 1);
        std::string bin = KELVRA_CLI_BINARY, cmd = "checkout", opt = "--password-stdin";
        char* argv[] = {bin.data(), cmd.data(), local.data(), opt.data(), nullptr};
        ::execv(bin.c_str(), argv);
        ::_exit(127);
    }
    ::close(in[0]);
    // Ready once it waits in a read of its standard input (the kernel's
    // word for the system call it is in: number 0 on descriptor 0).
    for (;;) {
        int status;
        ASSERT_NE(::waitpid(first, &status, WNOHANG), first) << "the first run ended early";
        if (ReadFile("/proc/" + std::to_string(first) + "/syscall").rfind("0 0x0 ", 0) == 0) break;
        ::usleep(2000);
    }
    EXPECT_EQ(Exists(lockFile) ? ReadFile(lockFile) : "", std::to_string(first) + " kelvra-cli\n");
    WriteFile(stale, "x");
    const std::string inUse = "kelvra-cli: The working copy " + local + " is in use by process " +
                              std::to_string(first) + " (kelvra-cli); wait for it to end.\n";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"status", local}, {"checkout", local}, {"checkin", local},
                                               {"config", local, "Passive", "1"}}) {
        CliRun second = Cli(args);
        EXPECT_EQ(second.rc, 1) << args[0];
        EXPECT_EQ(second.err, inUse) << args[0];
        EXPECT_EQ(second.out, "") << args[0];
    }
    EXPECT_TRUE(Exists(stale));
    EXPECT_EQ(ReadFile(local + "/.kelvra/ftp.ini").find("Passive"), std::string::npos);
    // Reading the settings needs no lock.
    EXPECT_EQ(Cli({"config", local, "FTPHost"}).out, "127.0.0.1\n");

    ::kill(first, SIGKILL);
    int status;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    ::close(in[1]);
    CliRun after = Cli({"status", local});
    EXPECT_EQ(after.rc, 0) << after.err;
    EXPECT_FALSE(Exists(stale));
}

// A server that logs the account into a folder below its root: a working
// copy without FTPDir is that folder (not the server's whole tree), one
// with a relative FTPDir the folder under it; status names the folder, and
// the snapshot is the one the same folder written absolute gives.
TEST(CliSyncLoginFolder, NoFTPDirIsTheLoginFolder) {
    TempDir tmp;
    const std::string serverRoot = tmp / "server";
    WriteFile(serverRoot + "/elsewhere.txt", "not mine\n");
    WriteFile(serverRoot + "/home/me/index.html", "<p>hi</p>\n");
    WriteFile(serverRoot + "/home/me/blog/post.txt", "post\n");
    RealFtpOptions options;
    options.loginFolder = "/home/me";
    RealFtpServer server(serverRoot, "user", kPassword, options);
    const std::map<std::string, std::string> login = {{"KELVRA_USER", "user"}, {"KELVRA_PASSWORD", kPassword}};
    auto init = [&](const std::string& wc, const std::string& dir) {
        std::vector<std::string> args = {"init", wc, "--host", "127.0.0.1", "--port", std::to_string(server.port()),
                                         "--no-shortcut"};
        if (!dir.empty()) args.insert(args.end(), {"--dir", dir});
        CliRun r = RunCliBinary(args);
        ASSERT_EQ(r.rc, 0) << r.err;
    };
    const std::string wc = tmp / "wc";
    init(wc, "");
    CliRun co = RunCliBinary({"checkout", wc}, login);
    ASSERT_EQ(co.rc, 0) << co.err;
    EXPECT_EQ(TreeFiles(wc), TreeFiles(serverRoot + "/home/me"));
    WriteFile(wc + "/new.txt", "new\n");
    CliRun ci = RunCliBinary({"checkin", wc}, login);
    ASSERT_EQ(ci.rc, 0) << ci.err;
    EXPECT_EQ(ReadFile(serverRoot + "/home/me/new.txt"), "new\n");
    EXPECT_EQ(TreeFiles(wc), TreeFiles(serverRoot + "/home/me"));
    CliRun st = RunCliBinary({"status", wc}, login);
    ASSERT_EQ(st.rc, 0) << st.err;
    EXPECT_EQ(st.out, Join({"Remote folder: /home/me", "Local changes (checkin):", "Nothing has been modified!",
                            "Remote changes (checkout):", "Nothing has been changed!"}));
    EXPECT_EQ(st.err, "");

    // The same folder written absolute: the same snapshot, and status as
    // it always was.
    const std::string absolute = tmp / "absolute";
    init(absolute, "/home/me");
    CliRun one = RunCliBinary({"remote-snapshot", wc}, login);
    CliRun two = RunCliBinary({"remote-snapshot", absolute}, login);
    ASSERT_EQ(one.rc, 0) << one.err;
    EXPECT_EQ(one.out, two.out);
    EXPECT_NE(one.out.find("/new.txt="), std::string::npos) << one.out;
    EXPECT_EQ(RunCliBinary({"status", absolute}, login).out.rfind("Local changes (checkin):\n", 0), 0u);

    // Relative: under the login folder.
    const std::string blog = tmp / "blog";
    init(blog, "blog");
    CliRun cb = RunCliBinary({"checkout", blog}, login);
    ASSERT_EQ(cb.rc, 0) << cb.err;
    EXPECT_EQ(TreeFiles(blog), (std::map<std::string, std::string>{{"post.txt", "post\n"}}));
    EXPECT_EQ(RunCliBinary({"status", blog}, login).out.rfind("Remote folder: /home/me/blog\n", 0), 0u);
}

TEST_F(CliSyncTest, StatusListsBothDirections) {
    WriteFile(serverRoot + "/a.txt", "a\n");
    Init(local);
    ASSERT_EQ(Cli({"checkout", local}).rc, 0);
    WriteFile(serverRoot + "/remote.txt", "added on the server\n");
    WriteFile(local + "/local.txt", "added here\n");

    CliRun st = Cli({"status", local});
    ASSERT_EQ(st.rc, 0) << st.err;
    EXPECT_EQ(st.out, Join({"Remote folder: /", "Local changes (checkin):", "/local.txt=new",
                            "Remote changes (checkout):", "/remote.txt=new"}));
    // status applies nothing.
    EXPECT_FALSE(Exists(local + "/remote.txt"));
    EXPECT_FALSE(Exists(serverRoot + "/local.txt"));
}

// status --exit-code: 1 when either side has changes, 0 when neither has,
// and 3 when it could not tell (1 would read as changes).
TEST_F(CliSyncTest, StatusExitCodeTellsWhetherEitherSideChanged) {
    WriteFile(serverRoot + "/a.txt", "a\n");
    Init(local);
    ASSERT_EQ(Cli({"checkout", local}).rc, 0);
    struct Step {
        const char* text;
        std::string serverFile, localFile;  // written before the step
        int rc;
    } steps[] = {
        {"both sides as their baselines", "", "", 0},
        {"a change on the server only", "/remote.txt", "", 1},
        {"changes on both sides", "", "/local.txt", 1},
    };
    for (const Step& s : steps) {
        if (!s.serverFile.empty()) WriteFile(serverRoot + s.serverFile, "x\n");
        if (!s.localFile.empty()) WriteFile(local + s.localFile, "x\n");
        CliRun r = Cli({"status", local, "--exit-code"});
        EXPECT_EQ(r.rc, s.rc) << s.text << ": " << r.err;
        // The output is that of status without the option.
        CliRun plain = Cli({"status", local});
        EXPECT_EQ(plain.rc, 0) << s.text;
        EXPECT_EQ(r.out, plain.out) << s.text;
    }
    ASSERT_EQ(Cli({"checkout", local}).rc, 0);
    WriteFile(local + "/remote.txt", "changed here\n");
    EXPECT_EQ(Cli({"status", local, "--exit-code"}).rc, 1) << "a local change only";
    ASSERT_EQ(Cli({"checkin", local}).rc, 0);
    EXPECT_EQ(Cli({"status", local, "--exit-code"}).rc, 0) << "after the check-in";

    CliRun refused = RunCliBinary({"status", local, "--exit-code"},
                                  {{"KELVRA_USER", "user"}, {"KELVRA_PASSWORD", "wrong"}});
    EXPECT_EQ(refused.rc, 3) << refused.err;
    EXPECT_EQ(RunCliBinary({"status", local}, {{"KELVRA_USER", "user"}, {"KELVRA_PASSWORD", "wrong"}}).rc, 1);
}

TEST_F(CliSyncTest, DryRunAppliesNothingAndCheckinDryRunNeedsNoServer) {
    WriteFile(serverRoot + "/a.txt", "a\n");
    Init(local);

    CliRun co = Cli({"checkout", local, "--dry-run"});
    ASSERT_EQ(co.rc, 0) << co.err;
    EXPECT_EQ(co.out, "/a.txt=new\n");
    EXPECT_FALSE(Exists(local + "/a.txt"));
    EXPECT_FALSE(Exists(local + "/.kelvra/last.remote"));
    EXPECT_FALSE(Exists(local + "/.kelvra/last.local"));

    // No login at all: a check-in Prepare reads only the local tree.
    WriteFile(local + "/b.txt", "b\n");
    server->ClearCommands();
    CliRun ci = RunCliBinary({"checkin", local, "--dry-run"});
    ASSERT_EQ(ci.rc, 0) << ci.err;
    EXPECT_EQ(ci.out, "/b.txt=new\n");
    EXPECT_TRUE(server->Commands().empty());
    EXPECT_FALSE(Exists(serverRoot + "/b.txt"));
    EXPECT_FALSE(Exists(local + "/.kelvra/last.local"));
}

TEST_F(CliSyncTest, SkippedEntryIsOfferedAgain) {
    WriteFile(serverRoot + "/a.txt", "a\n");
    WriteFile(serverRoot + "/b.txt", "b\n");
    Init(local);

    // A --skip that names no entry stops everything.
    CliRun typo = Cli({"checkout", local, "--skip", "/nope.txt"});
    EXPECT_EQ(typo.rc, 2);
    EXPECT_EQ(typo.err, "kelvra-cli: --skip /nope.txt names no entry of the change list\n");
    EXPECT_FALSE(Exists(local + "/a.txt"));

    CliRun co = Cli({"checkout", local, "--skip", "b.txt"});  // the leading "/" may be left out
    ASSERT_EQ(co.rc, 0) << co.err;
    EXPECT_TRUE(Exists(local + "/a.txt"));
    EXPECT_FALSE(Exists(local + "/b.txt"));
    EXPECT_EQ(co.out.find("Getting /b.txt"), std::string::npos) << co.out;

    CliRun again = Cli({"checkout", local, "--dry-run"});
    ASSERT_EQ(again.rc, 0) << again.err;
    EXPECT_EQ(again.out, "/b.txt=new\n");
}

// Check-in direction, one working copy per row, each on its own server folder.
TEST_F(CliSyncTest, MassDeleteGuard) {
    struct Case {
        const char* text;
        int files;    // in the baseline
        int deleted;  // locally
        std::vector<std::string> extra;
        bool refused;
        int removed;  // on the server
    } cases[] = {
        {"more than half of 12", 12, 7, {}, true, 0},
        {"exactly half of 12 checked", 12, 8, {"--skip", "/f01.txt", "--skip", "/f02.txt"}, false, 6},
        {"more than half, allowed", 12, 12, {"--allow-mass-delete"}, false, 12},
        {"a baseline of 9 may go whole", 9, 9, {}, false, 9},
        {"a dry run is never refused", 12, 12, {"--dry-run"}, false, 0},
    };
    int row = 0;
    for (const Case& c : cases) {
        std::string dir = "/row" + std::to_string(++row);
        char name[32];
        for (int i = 1; i <= c.files; ++i) {
            std::snprintf(name, sizeof name, "/f%02d.txt", i);
            WriteFile(serverRoot + dir + name, "x\n");
        }
        std::string wc = tmp / ("wc" + std::to_string(row));
        Init(wc, dir);
        ASSERT_EQ(Cli({"checkout", wc}).rc, 0) << c.text;
        for (int i = 1; i <= c.deleted; ++i) {
            std::snprintf(name, sizeof name, "/f%02d.txt", i);
            ASSERT_EQ(unlink((wc + name).c_str()), 0);
        }
        std::vector<std::string> args = {"checkin", wc};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CliRun r = Cli(args);
        int left = static_cast<int>(TreeFiles(serverRoot + dir).size());
        if (c.refused) {
            EXPECT_EQ(r.rc, 1) << c.text;
            EXPECT_EQ(r.err, "kelvra-cli: refusing to delete " + std::to_string(c.deleted) + " of the " +
                                 std::to_string(c.files) +
                                 " entries of the local baseline; nothing was applied (check the "
                                 "tree, or pass --allow-mass-delete)\n")
                << c.text;
            EXPECT_EQ(r.out.find("Removing"), std::string::npos) << c.text;
            EXPECT_EQ(left, c.files) << c.text;
        } else {
            EXPECT_EQ(r.rc, 0) << c.text << ": " << r.err;
            EXPECT_EQ(left, c.files - c.removed) << c.text;
        }
    }
}

TEST_F(CliSyncTest, MassDeleteGuardOnCheckout) {
    char name[32];
    for (int i = 1; i <= 10; ++i) {
        std::snprintf(name, sizeof name, "/f%02d.txt", i);
        WriteFile(serverRoot + name, "x\n");
    }
    Init(local);
    ASSERT_EQ(Cli({"checkout", local}).rc, 0);
    // What a listing that lost a folder would look like.
    for (int i = 1; i <= 6; ++i) {
        std::snprintf(name, sizeof name, "/f%02d.txt", i);
        ASSERT_EQ(unlink((serverRoot + name).c_str()), 0);
    }

    CliRun refused = Cli({"checkout", local});
    EXPECT_EQ(refused.rc, 1);
    EXPECT_EQ(refused.err,
              "kelvra-cli: refusing to delete 6 of the 10 entries of the remote baseline; nothing "
              "was applied (check the tree, or pass --allow-mass-delete)\n");
    EXPECT_EQ(TreeFiles(local).size(), 10u);

    CliRun allowed = Cli({"checkout", local, "--allow-mass-delete"});
    ASSERT_EQ(allowed.rc, 0) << allowed.err;
    ExpectInOrder(allowed.out, {"Removing /f01.txt....", "Removing /f06.txt....", "Everything done."});
    EXPECT_EQ(TreeFiles(local), TreeFiles(serverRoot));
}

// --quiet leaves only what needs the user's eye: warnings, the error and
// the summary; the summary counts what was done before a failure too.
TEST_F(CliSyncTest, QuietKeepsWarningsErrorsAndTheSummary) {
    WriteFile(serverRoot + "/a.txt", "a\n");
    WriteFile(serverRoot + "/d/f.bin", "ff");
    WriteFile(serverRoot + "/a=b.txt", "left out");
    Init(local);
    WriteFile(local + "/d", "a file where the server has a folder");

    CliRun failed = Cli({"checkout", local, "--quiet"});
    EXPECT_EQ(failed.out, "");
    std::vector<std::string> err = Lines(NoTime(failed.err));
    ASSERT_EQ(err.size(), 3u) << failed.err;
    EXPECT_EQ(err[0].rfind("kelvra-cli: warning: /a=b.txt: ", 0), 0u) << failed.err;
    // The local file where the server has a folder is a conflict with its
    // way out, the file in that folder waits with it; a.txt came down (3
    // bytes over the wire in ASCII mode).
    EXPECT_EQ(err[1], "conflict: /d (a file here and a folder on the server: remove /d locally to take the "
                      "server's folder, or check it in with --overwrite to replace it)");
    EXPECT_EQ(err[2], "checkout: 1 downloaded, 0 folders created, 0 deleted, 1 conflict left, 0 failed; 3 B in T s");
    EXPECT_EQ(failed.rc, 1) << "a conflict left pending";

    ASSERT_EQ(unlink((local + "/d").c_str()), 0);
    CliRun done = Cli({"checkout", local, "-q"});
    EXPECT_EQ(done.rc, 0) << done.err;
    EXPECT_EQ(done.out, "");
    // Only what was left: a.txt came down in the first run.
    EXPECT_EQ(Lines(NoTime(done.err)).back(),
              "checkout: 1 downloaded, 1 folder created, 0 deleted, 0 failed; 2 B in T s");
    EXPECT_EQ(ReadFile(local + "/d/f.bin"), "ff");

    // Folders are never removed: the summary counts the one left.
    ASSERT_EQ(unlink((local + "/a.txt").c_str()), 0);
    ASSERT_EQ(unlink((local + "/d/f.bin").c_str()), 0);
    ASSERT_EQ(rmdir((local + "/d").c_str()), 0);
    CliRun ci = Cli({"checkin", local, "--quiet"});
    EXPECT_EQ(ci.rc, 0) << ci.err;
    EXPECT_EQ(ci.out, "");
    // The refresh lists only the folders the apply wrote in: no warning.
    EXPECT_EQ(NoTime(ci.err), "checkin: 0 uploaded, 0 folders created, 2 deleted, 1 folder left, "
                              "0 failed; 0 B in T s\n");
    EXPECT_FALSE(Exists(serverRoot + "/a.txt"));
    EXPECT_TRUE(Exists(serverRoot + "/d"));
}

// The summary's bytes are those that moved, each way, over one session and
// over several: uploads that go out one behind the other (each rename sent
// with the next store) are counted as much as a lone one.
TEST_F(CliSyncTest, SummaryCountsTheBytesThatMovedBothWays) {
    struct Case {
        const char* text;
        std::vector<int> sizes;
        std::vector<std::string> extra;
    } cases[] = {
        {"three files, one session", {100, 160, 200}, {}},
        {"one big file", {3000000}, {}},
        {"big and small files, one session", {1500000, 1000000, 500000}, {}},
        {"big and small files, three sessions", {1500000, 1000000, 500000}, {"--parallel", "3"}},
    };
    int row = 0;
    for (const Case& c : cases) {
        const std::string dir = "/row" + std::to_string(++row);
        const std::string wc = tmp / ("wc" + std::to_string(row));
        MakeDirs(serverRoot + dir);
        Init(wc, dir);
        ASSERT_EQ(Cli({"config", wc, "Passive", "1"}).rc, 0);
        int64_t total = 0;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            WriteFile(wc + "/f" + std::to_string(i) + ".bin", std::string(static_cast<size_t>(c.sizes[i]), 'u'));
            total += c.sizes[i];
        }
        char bytes[32];
        if (total < 1024)
            std::snprintf(bytes, sizeof bytes, "%lld B", static_cast<long long>(total));
        else
            std::snprintf(bytes, sizeof bytes, "%.1f MiB", static_cast<double>(total) / (1024.0 * 1024));
        const std::string n = std::to_string(c.sizes.size());
        std::vector<std::string> args = {"checkin", wc};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CliRun in = Cli(args);
        ASSERT_EQ(in.rc, 0) << c.text << ": " << in.err;
        EXPECT_EQ(NoTime(in.err), "checkin: " + n + " uploaded, 0 folders created, 0 deleted, 0 failed; " +
                                      bytes + " in T s\n")
            << c.text;

        // The same bytes back down into a second working copy.
        const std::string back = wc + "-back";
        Init(back, dir);
        ASSERT_EQ(Cli({"config", back, "Passive", "1"}).rc, 0);
        args[0] = "checkout";
        args[1] = back;
        CliRun out = Cli(args);
        ASSERT_EQ(out.rc, 0) << c.text << ": " << out.err;
        EXPECT_EQ(NoTime(out.err), "checkout: " + n + " downloaded, 0 folders created, 0 deleted, 0 failed; " +
                                       bytes + " in T s\n")
            << c.text;
    }
}

// A conflict left pending is counted in the summary and makes the exit
// status 1, in each direction; --overwrite replaces the other side's change
// and says so under the entry's lines.
TEST_F(CliSyncTest, ConflictsLeftAreCountedAndOverwritesAreLogged) {
    for (const bool checkout : {true, false}) {
        const char* dir = checkout ? "/co" : "/ci";
        const std::string wc = tmp / (checkout ? "co" : "ci");
        WriteFile(serverRoot + dir + "/a.txt", "a1\n");
        WriteFile(serverRoot + dir + "/b.txt", "b1\n");
        Init(wc, dir);
        ASSERT_EQ(Cli({"checkout", wc}).rc, 0);
        // Changed on both sides (sizes too, whatever the clock), and one
        // change on the side read only (ASCII mode: a download gets its line
        // end as CR LF, 12 bytes).
        WriteFile(serverRoot + dir + "/a.txt", "a2, theirs\n");
        WriteFile(wc + "/a.txt", "a2, mine, longer\n");
        WriteFile((checkout ? serverRoot + dir : wc) + "/b.txt", "b2 changed\n");
        const std::string verb = checkout ? "checkout" : "checkin";
        const std::string moved = checkout ? "Getting " : "Uploading ";

        CliRun left = Cli({verb, wc});
        EXPECT_EQ(left.rc, 1) << verb << ": " << left.err;
        EXPECT_NE(left.err.find("conflict: /a.txt (changed on both sides)\n"), std::string::npos) << left.err;
        EXPECT_NE(NoTime(left.err).find(verb + ": 1 " + (checkout ? "downloaded" : "uploaded") +
                                        ", 0 folders created, 0 deleted, 1 conflict left, 0 failed; " +
                                        (checkout ? "12" : "11") + " B in T s\n"),
                  std::string::npos)
            << left.err;
        ExpectInOrder(left.out, {moved + "/b.txt in ASCII mode....", "   done", "Saving new cache.",
                                 "Everything done."});
        EXPECT_EQ(left.out.find("/a.txt in"), std::string::npos) << left.out;

        CliRun over = Cli({verb, wc, "--overwrite"});
        EXPECT_EQ(over.rc, 0) << verb << ": " << over.err;
        ExpectInOrder(over.out, {moved + "/a.txt in ASCII mode....", "   done", "   overwrote: changed on both sides",
                                 "Saving new cache.", "Everything done."});
        // Prepare still shows the conflict; the apply leaves none.
        EXPECT_EQ(over.err.find("conflict left"), std::string::npos) << over.err;
        EXPECT_EQ(ReadFile(wc + "/a.txt"), ReadFile(serverRoot + dir + "/a.txt")) << verb;
        EXPECT_EQ(ReadFile(wc + "/a.txt"), checkout ? "a2, theirs\n" : "a2, mine, longer\n") << verb;
    }
}

// An empty change list applied: the two lines of an apply, the pending
// snapshot removed, both baselines left as they were (not even written
// again), and for a check-in not a word to the server.
TEST_F(CliSyncTest, AnEmptyChangeListRemovesThePendingSnapshotAndWritesNoBaseline) {
    WriteFile(serverRoot + "/a.txt", "a\n");
    Init(local);
    ASSERT_EQ(Cli({"checkout", local}).rc, 0);
    auto inode = [](const std::string& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const std::string meta = local + "/.kelvra/";
    for (const bool checkout : {true, false}) {
        const std::string verb = checkout ? "checkout" : "checkin";
        const ino_t remoteBase = inode(meta + "last.remote"), localBase = inode(meta + "last.local");
        const std::string remoteText = ReadFile(meta + "last.remote"), localText = ReadFile(meta + "last.local");
        server->ClearCommands();
        CliRun r = Cli({verb, local});
        EXPECT_EQ(r.rc, 0) << verb << ": " << r.err;
        EXPECT_EQ(r.out, Join({checkout ? "Nothing has been changed!" : "Nothing has been modified!",
                               "Saving new cache.", "Everything done."}))
            << verb;
        EXPECT_EQ(NoTime(r.err), verb + ": 0 " + (checkout ? "downloaded" : "uploaded") +
                                     ", 0 folders created, 0 deleted, 0 failed; 0 B in T s\n");
        EXPECT_FALSE(Exists(meta + (checkout ? "currentcheckout.remote" : "currentcheckin.local"))) << verb;
        EXPECT_EQ(inode(meta + "last.remote"), remoteBase) << verb;
        EXPECT_EQ(inode(meta + "last.local"), localBase) << verb;
        EXPECT_EQ(ReadFile(meta + "last.remote"), remoteText) << verb;
        EXPECT_EQ(ReadFile(meta + "last.local"), localText) << verb;
        if (!checkout) EXPECT_TRUE(server->Commands().empty()) << verb;
    }
    // A dry run applies nothing, an empty list neither: the pending snapshot stays.
    ASSERT_EQ(Cli({"checkout", local, "--dry-run"}).rc, 0);
    EXPECT_TRUE(Exists(meta + "currentcheckout.remote"));
}

// A hand-edited baseline line without "=" (or without a valid path before it) is
// no entry, and a second line of a path no second entry: each is ignored,
// with a warning that names the file and the line; nothing is offered for
// it, and a file that is there is never offered for deletion.
TEST_F(CliSyncTest, BaselineLinesThatAreNoEntryAreWarnedOf) {
    WriteFile(serverRoot + "/a.txt", "a\n");
    WriteFile(serverRoot + "/b.txt", "b\n");
    Init(local);
    ASSERT_EQ(Cli({"checkout", local}).rc, 0);
    for (const bool checkout : {true, false}) {
        const std::string file = local + "/.kelvra/" + (checkout ? "last.remote" : "last.local");
        std::vector<std::string> lines = Lines(ReadFile(file));
        ASSERT_EQ(lines.size(), 2u) << file;
        lines.insert(lines.begin() + 1, "/a.txt 2@20020202T120000\r");
        lines.push_back("/d/../../x=7@20020202T120000" + std::string(40, '0') + "\r");  // shown cut
        lines.push_back(lines[0]);  // the first line again
        lines.push_back("\r");  // an empty line is no entry either, and says nothing
        WriteFile(file, Join(lines));
        // Changed on the side read: one "mod", no "del" beside it.
        WriteFile((checkout ? serverRoot : local) + "/a.txt", "a, changed\n");
        CliRun r = Cli({checkout ? "checkout" : "checkin", local, "--dry-run"});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, "/a.txt=mod\n");
        EXPECT_EQ(r.err, "kelvra-cli: warning: " + file +
                             " line 2: no \"=\" in \"/a.txt 2@20020202T120000\": the line is ignored "
                             "(make it PATH=SIZE@STAMP or remove it)\n"
                             "kelvra-cli: warning: " + file +
                             " line 4: no path inside the working copy before the \"=\" in \"/d/../../x=7@20020202T120000" +
                             std::string(32, '0') +
                             "...\": the line is ignored (make it PATH=SIZE@STAMP or remove it)\n"
                             "kelvra-cli: warning: " + file +
                             " line 5: a second line for " + std::string(StringList::NameOf(lines[0])) + ": the line is ignored (the first one counts; "
                             "remove this one)\n");
    }
}

// init, status and both applies warn of each mask that can't be meant,
// quoted as the list holds it; the list still works as written.
TEST_F(CliSyncTest, MasksThatCantBeMeantAreWarnedOf) {
    WriteFile(serverRoot + "/a.tmp", "t\n");
    const std::string mask = "*.bak; *.tmp;;*.log,*.old;img";
    const std::string warnings =
        "kelvra-cli: warning: mask \" *.tmp\" begins with a blank, which is part of the mask\n"
        "kelvra-cli: warning: mask \"\" is empty: it matches no path\n"
        "kelvra-cli: warning: mask \"*.log,*.old\" holds a \",\": masks are separated by \";\"\n"
        "kelvra-cli: warning: mask \"img\" never matches, since every path begins with \"/\": use "
        "\"*/img\" (in any folder) or \"/img\" (at the top only)\n";
    CliRun init = RunCliBinary({"init", local, "--host", "127.0.0.1", "--port",
                                std::to_string(server->port()), "--no-shortcut", "--mask", mask});
    EXPECT_EQ(init.rc, 0) << init.err;
    EXPECT_EQ(init.err, warnings);
    WriteFile(local + "/b.tmp", "t\n");
    struct Case {
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {{"status", local}, "Remote folder: /\nLocal changes (checkin):\n/b.tmp=new\nRemote changes (checkout):\n/a.tmp=new\n"},
        {{"checkout", local, "--dry-run"}, "/a.tmp=new\n"},
        {{"checkin", local, "--dry-run"}, "/b.tmp=new\n"},
    };
    for (const Case& c : cases) {
        CliRun r = Cli(c.args);
        EXPECT_EQ(r.rc, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, warnings) << c.args[0];
    }
    // A mask's control bytes are written out, not sent to the terminal.
    CliRun escaped = RunCliBinary({"init", tmp / "wc2", "--host", "h", "--mask", "/a;\x1b[31m, x"});
    EXPECT_EQ(escaped.err, "kelvra-cli: warning: mask \"\\x1B[31m, x\" holds a \",\": masks are "
                           "separated by \";\"\n");
}

TEST_F(CliSyncTest, WrongPasswordFailsWithTheServersText) {
    WriteFile(serverRoot + "/a.txt", "a\n");
    Init(local);
    WriteFile(local + "/b.txt", "b\n");
    std::map<std::string, std::string> wrong = {{"KELVRA_USER", "user"},
                                                {"KELVRA_PASSWORD", "not-the-password"}};
    struct Case {
        const char* text;
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {"remote-snapshot", {"remote-snapshot", local}, ""},
        {"checkout", {"checkout", local}, ""},
        // The local Prepare runs first; the login comes when there is work.
        {"checkin", {"checkin", local}, "/b.txt=new\n"},
    };
    for (const Case& c : cases) {
        CliRun r = RunCliBinary(c.args, wrong);
        EXPECT_EQ(r.rc, 1) << c.text;
        EXPECT_EQ(r.err, "kelvra-cli: Authentication failed.\n") << c.text;
        EXPECT_EQ(r.out, c.out) << c.text;
    }
    EXPECT_FALSE(Exists(local + "/a.txt"));
    EXPECT_FALSE(Exists(serverRoot + "/b.txt"));
}

TEST_F(CliSyncTest, PasswordFromStandardInput) {
    Init(local);
    CliRun ok = RunCliBinary({"remote-snapshot", local, "--user", "user", "--password-stdin"}, {},
                          std::string(kPassword) + "\n");
    EXPECT_EQ(ok.rc, 0) << ok.err;
    // --password-stdin is taken over KELVRA_PASSWORD.
    CliRun wins = RunCliBinary({"remote-snapshot", local, "--password-stdin"},
                            {{"KELVRA_USER", "user"}, {"KELVRA_PASSWORD", "wrong"}},
                            std::string(kPassword) + "\r\n");
    EXPECT_EQ(wins.rc, 0) << wins.err;
    CliRun none = RunCliBinary({"remote-snapshot", local, "--user", "user", "--password-stdin"});
    EXPECT_EQ(none.rc, 1);
    EXPECT_EQ(none.err, "kelvra-cli: no password on standard input\n");
}

// A name holding terminal control bytes never reaches the terminal raw:
// the remote walker leaves it out and the warning escapes it; an FTP error
// line names the command and its target.
TEST_F(CliSyncTest, OutsideTextCannotRewriteTheTerminalAndErrorsNameTheirTarget) {
    const std::string evil = "\x1b[2K\x1b[1A.txt";
    WriteFile(serverRoot + "/" + evil, "x");
    WriteFile(serverRoot + "/important.doc", "i");
    Init(local);
    CliRun r = Cli({"checkout", local});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kelvra-cli: warning: /\\x1B[2K\\x1B[1A.txt: the name holds a control character"),
              std::string::npos) << r.err;
    EXPECT_NE(r.out.find("/important.doc=new"), std::string::npos) << r.out;
    EXPECT_FALSE(Exists(local + "/" + evil));

    const std::string other = tmp / "other";
    Init(other, "/missing");
    CliRun missing = Cli({"checkout", other});
    EXPECT_EQ(missing.rc, 1);
    EXPECT_EQ(missing.err.rfind("kelvra-cli: CWD /missing/: ", 0), 0u) << missing.err;
}

// A line break in what goes into a command is outside input refused, not
// a bad command line: exit 1, and nothing of it reaches the server.
TEST_F(CliSyncTest, LineBreakInTheUserNameIsRefusedWithExitOne) {
    Init(local);
    CliRun r = RunCliBinary({"remote-snapshot", local, "--user", "user\r\nDELE a.txt"},
                            {{"KELVRA_PASSWORD", kPassword}});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kelvra-cli: Refused to send USER: its argument holds a line break\n");
}

TEST_F(CliSyncTest, AFolderThatIsNoWorkingCopyIsNamedWithTheWayOut) {
    MakeDirs(local);
    WriteFile(tmp / "file", "");
    for (const char* cmd : {"status", "checkout", "checkin", "remote-snapshot", "config"}) {
        struct Case {
            std::string root, err;
        } cases[] = {
            {local, local + " is not in a working copy (no .kelvra/ftp.ini in it or a folder above it)"},
            {local + "/", local + "/ is not in a working copy (no .kelvra/ftp.ini in it or a folder above it)"},
            // A typo names no working copy, not even one above it.
            {tmp / "missing", tmp / "missing" + " is not a working copy (No such file or directory)"},
        };
        for (const Case& c : cases) {
            CliRun r = Cli({cmd, c.root});
            EXPECT_EQ(r.rc, 1) << cmd;
            EXPECT_EQ(r.out, "") << cmd;
            EXPECT_EQ(r.err, "kelvra-cli: " + c.err + "; create one with kelvra-cli init\n") << cmd;
        }
        CliRun r = Cli({cmd, tmp / "file"});
        EXPECT_EQ(r.err, "kelvra-cli: " + tmp / "file" + " is not a folder; name a working copy's folder or one inside it\n")
            << cmd;
    }
    // An ftp.ini that is there but can't be read is another failure: its own text.
    MakeDirs(local + "/.kelvra/ftp.ini");
    CliRun r = Cli({"status", local});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find(local + "/.kelvra/ftp.ini: "), std::string::npos) << r.err;
}

// As git finds its repository: without LOCALROOT the working copy is the
// one the current folder lies in, and a folder inside one names it; init
// inside a working copy refuses unless --force.
TEST_F(CliSyncTest, AWorkingCopyIsFoundFromTheCurrentFolderUpward) {
    Init(local);
    MakeDirs(local + "/sub/deeper");
    const std::string sub = local + "/sub", deeper = sub + "/deeper";
    // The whole working copy's lists, whichever folder of it names it.
    const std::string status = "Remote folder: /\nLocal changes (checkin):\n/sub=new\n/sub/deeper=new\n"
                               "Remote changes (checkout):\nNothing has been changed!\n";
    struct Case {
        const char* text;
        std::string cwd;
        std::vector<std::string> args;
        int rc;
        std::string out, errStart;
    } cases[] = {
        {"status without LOCALROOT", deeper, {"status"}, 0, status, ""},
        {"status . from a subfolder", sub, {"status", "."}, 0, status, ""},
        {"status naming a subfolder", tmp.path(), {"status", deeper}, 0, status, ""},
        {"checkout without LOCALROOT", deeper, {"checkout", "-q"}, 0, "", "checkout: 0 downloaded"},
        {"config KEY without LOCALROOT", deeper, {"config", "FTPHost"}, 0, "127.0.0.1\n", ""},
        {"config KEY VALUE without LOCALROOT", sub, {"config", "KeepAlive", "60000"}, 0, "", ""},
        {"config . KEY", sub, {"config", ".", "KeepAlive"}, 0, "60000\n", ""},
        {"init inside a working copy", sub,
         {"init", "inner", "--host", "h", "--no-shortcut"}, 1, "",
         "kelvra-cli: inner lies inside the working copy " + local + "/, which would take its files in too; "
         "pass --force to create it anyway\n"},
        {"init inside a working copy with --force", sub,
         {"init", "inner", "--host", "h", "--no-shortcut", "--force"}, 0, "Working copy created: " + sub + "/inner/\n", ""},
        {"outside every working copy", tmp.path(), {"status"}, 1, "",
         "kelvra-cli: The current folder is not in a working copy (no .kelvra/ftp.ini in it or a folder above it); "
         "create one with kelvra-cli init\n"},
    };
    for (const Case& c : cases) {
        CliRun r = RunCliBinary(c.args, Login(), "", c.cwd);
        EXPECT_EQ(r.rc, c.rc) << c.text << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.text;
        EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << c.text << ": " << r.err;
    }
    EXPECT_NE(ReadFile(local + "/.kelvra/ftp.ini").find("KeepAlive=60000\r\n"), std::string::npos);
    // The inner working copy is one of its own, found from inside it.
    CliRun inner = RunCliBinary({"config", "FTPHost"}, Login(), "", sub + "/inner");
    EXPECT_EQ(inner.out, "h\n") << inner.err;
}

TEST_F(CliSyncTest, UsageErrorsExitWithTwo) {
    Init(local);
    struct Case {
        const char* text;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char* err;  // the first line of stderr
    } cases[] = {
        {"init without --host", {"init", tmp / "x"}, {}, "kelvra-cli: init needs --host HOST"},
        {"init with a port that is no number", {"init", tmp / "x", "--host", "h", "--port", "2l"}, {},
         "kelvra-cli: --port 2l is not a port number (1 to 65535)"},
        {"init with port 0", {"init", tmp / "x", "--host", "h", "--port", "0"}, {},
         "kelvra-cli: --port 0 is not a port number (1 to 65535)"},
        {"init with a time limit of 0", {"init", tmp / "x", "--host", "h", "--timeout", "0"}, {},
         "kelvra-cli: --timeout 0 is not a number of seconds (1 or more)"},
        {"init with a time limit that is no number", {"init", tmp / "x", "--host", "h", "--timeout", "2m"}, {},
         "kelvra-cli: --timeout 2m is not a number of seconds (1 or more)"},
        {"init with port 99999", {"init", tmp / "x", "--host", "h", "--port", "99999"}, {},
         "kelvra-cli: --port 99999 is not a port number (1 to 65535)"},
        {"init with a line break in --dir", {"init", tmp / "x", "--host", "h", "--dir", "/a\nFTPHost=b"}, {},
         "kelvra-cli: --dir: a value of ftp.ini can't hold a line break"},
        {"init with 17 sessions", {"init", tmp / "x", "--host", "h", "--connections", "17"}, {},
         "kelvra-cli: --connections 17 is not a number of sessions (1 to 16)"},
        {"--parallel 0", {"remote-snapshot", local, "--parallel", "0"}, {},
         "kelvra-cli: --parallel 0 is not a number of sessions (1 to 16)"},
        {"--parallel in hexadecimal", {"checkout", local, "--parallel", "$4"}, {},
         "kelvra-cli: --parallel $4 is not a number of sessions (1 to 16)"},
        {"init with a short fingerprint", {"init", tmp / "x", "--host", "h", "--tls-fingerprint", "SHA256:AB"}, {},
         "kelvra-cli: --tls-fingerprint SHA256:AB is not SHA256: followed by 64 hexadecimal digits"},
        {"--passive with a value", {"init", tmp / "x", "--host", "h", "--passive=1"}, {},
         "kelvra-cli: option --passive takes no value; see 'kelvra-cli init --help'"},
        {"checkin with two roots", {"checkin", local, local}, {}, nullptr},
        {"--skip without its path", {"checkin", local, "--skip"}, {},
         "kelvra-cli: option --skip needs a value; see 'kelvra-cli checkin --help'"},
        {"an option of another command", {"status", local, "--dry-run"}, {}, nullptr},
        {"no user name", {"remote-snapshot", local}, {{"KELVRA_PASSWORD", "x"}},
         "kelvra-cli: no user name: pass --user NAME or set KELVRA_USER"},
        {"no password and no terminal", {"remote-snapshot", local, "--user", "user"}, {},
         "kelvra-cli: no password: set KELVRA_PASSWORD, pass --password-stdin, or run on a terminal"},
        // A missing login is found before any work is done or printed.
        {"status without a login", {"status", local}, {}, "kelvra-cli: no user name: pass --user NAME or set KELVRA_USER"},
        {"checkin without a login", {"checkin", local}, {{"KELVRA_USER", "u"}},
         "kelvra-cli: no password: set KELVRA_PASSWORD, pass --password-stdin, or run on a terminal"},
    };
    for (const Case& c : cases) {
        CliRun r = RunCliBinary(c.args, c.env);
        EXPECT_EQ(r.rc, 2) << c.text << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.text;
        if (c.err) {
            std::vector<std::string> lines = Lines(r.err);
            ASSERT_FALSE(lines.empty()) << c.text;
            EXPECT_EQ(lines[0], c.err) << c.text;
        } else {
            EXPECT_EQ(r.err.rfind("kelvra-cli: ", 0), 0u) << c.text << ": " << r.err;
        }
    }
    EXPECT_FALSE(Exists(tmp / "x"));
}

// On a terminal the password is asked for with echo off: what the terminal
// shows holds the prompt and never the password, and echo is back on after
// the prompt, also when Ctrl-C ends the program there.
TEST_F(CliSyncTest, PasswordPromptOnATerminalDoesNotEcho) {
    Init(local);
    struct Case {
        const char* text;
        std::string typed;
        bool interrupted;
    } cases[] = {
        {"password typed", std::string(kPassword) + "\n", false},
        {"Ctrl-C at the prompt", std::string(kPassword, 3) + "\x03", true},
    };
    for (const Case& c : cases) {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        // A machine without /dev/pts (a bare chroot) has no terminal to test on.
        if (master < 0) GTEST_SKIP() << "no pseudo-terminal: " << kelvra::SystemReason(errno);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        std::string slaveName = ptsname(master);
        // Held open here too, so that the terminal's settings outlive the program.
        int keep = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(keep, 0);
        std::string outFile = tmp / "prompt.out";
        pid_t pid = fork();
        if (pid == 0) {
            setsid();
            int slave = open(slaveName.c_str(), O_RDWR);  // the controlling terminal
            int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (slave < 0 || out < 0) _exit(126);
            dup2(slave, 0);
            dup2(slave, 2);
            dup2(out, 1);
            close(master);
            close(keep);
            unsetenv("KELVRA_PASSWORD");
            setenv("KELVRA_USER", "user", 1);
            execl(KELVRA_CLI_BINARY, KELVRA_CLI_BINARY, "remote-snapshot", local.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Everything the terminal shows, until the program has ended.
        std::string screen;
        bool typed = false, ended = false;
        int status = 0;
        const std::string prompt = "Password for user@127.0.0.1: ";
        for (int waited = 0; waited < 200 && !ended; ++waited) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[512];
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) screen.append(buf, static_cast<size_t>(n));
            }
            if (!typed && screen.find(prompt) != std::string::npos) {
                ASSERT_EQ(write(master, c.typed.data(), c.typed.size()),
                          static_cast<ssize_t>(c.typed.size()));
                typed = true;
            }
            ended = waitpid(pid, &status, WNOHANG) == pid;
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        termios after{};
        ASSERT_EQ(tcgetattr(keep, &after), 0);
        close(keep);
        close(master);
        EXPECT_TRUE(typed) << c.text << ": " << screen;
        if (c.interrupted)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << c.text;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.text << ": " << screen;
        EXPECT_EQ(screen.find(std::string(kPassword, 3)), std::string::npos) << c.text << ": " << screen;
        EXPECT_NE(after.c_lflag & ECHO, 0u) << c.text << ": echo left off";
        EXPECT_EQ(ReadFile(outFile), "") << c.text;  // an empty remote tree
    }
}

// In-process, with stderr taken for a terminal: each transfer shows a
// progress line, and none is left standing between the log lines.
TEST_F(CliSyncTest, ProgressLinesWhenStderrIsATerminal) {
    WriteFile(serverRoot + "/big.bin", std::string(3 << 20, 'b'));
    Init(local);
    setenv("KELVRA_USER", "user", 1);
    setenv("KELVRA_PASSWORD", kPassword, 1);
    std::ostringstream out, err;
    std::istringstream in;
    CliStreams io{out, err, in, /*errIsTerminal=*/true, /*inIsTerminal=*/false};
    int rc = RunCli({"checkout", local}, io);
    unsetenv("KELVRA_USER");
    unsetenv("KELVRA_PASSWORD");
    ASSERT_EQ(rc, 0) << err.str();
    EXPECT_EQ(out.str(), Join({"/big.bin=new", "Getting /big.bin in BINARY mode....", "   done",
                               "Saving new cache.", "Everything done."}));
    std::string e = err.str();
    EXPECT_NE(e.find("\r\033[K[1/1] /big.bin  "), std::string::npos) << e;
    EXPECT_NE(e.find("3.0 MiB of 3.0 MiB (100%)"), std::string::npos) << e;
    // The rate, and the time left at it; cleared before the summary line,
    // which is the only whole line.
    EXPECT_TRUE(std::regex_search(
        e, std::regex(R"(3\.0 MiB of 3\.0 MiB \(100%\)  \d+(\.\d+)? (B|KiB|MiB|GiB)/s  0:00 left\r\x1b\[K)"
                      R"(checkout: 1 downloaded, 0 folders created, 0 deleted, 0 failed; 3\.0 MiB in \d+\.\d s\n$)")))
        << e;
    EXPECT_EQ(e.find('\n'), e.size() - 1) << e;
}

// Over three sessions the same, the bytes of every transfer counted once
// in the summary, whichever session moved them.
TEST_F(CliSyncTest, ProgressOverSeveralSessionsWhenStderrIsATerminal) {
    for (const char* name : {"/a.bin", "/b.bin", "/c.bin"}) WriteFile(serverRoot + name, std::string(1 << 20, 'b'));
    Init(local);
    ASSERT_EQ(Cli({"config", local, "Passive", "1"}).rc, 0);
    setenv("KELVRA_USER", "user", 1);
    setenv("KELVRA_PASSWORD", kPassword, 1);
    std::ostringstream out, err;
    std::istringstream in;
    CliStreams io{out, err, in, /*errIsTerminal=*/true, /*inIsTerminal=*/false};
    int rc = RunCli({"checkout", local, "--parallel", "3"}, io);
    unsetenv("KELVRA_USER");
    unsetenv("KELVRA_PASSWORD");
    ASSERT_EQ(rc, 0) << err.str();
    EXPECT_EQ(out.str(), Join({"/a.bin=new", "/b.bin=new", "/c.bin=new", "Getting /a.bin in BINARY mode....",
                               "   done", "Getting /b.bin in BINARY mode....", "   done",
                               "Getting /c.bin in BINARY mode....", "   done", "Saving new cache.",
                               "Everything done."}));
    const std::string e = err.str();
    EXPECT_TRUE(std::regex_search(
        e, std::regex(R"(\r\x1b\[Kcheckout: 3 downloaded, 0 folders created, 0 deleted, 0 failed; 3\.0 MiB in \d+\.\d s\n$)")))
        << e;
    EXPECT_EQ(e.find('\n'), e.size() - 1) << e;
}

// A check-out stopped part-way: by SIGINT or SIGTERM while its second file
// moves, or by a reader that closes its standard output (| head). What
// completed is saved, the entry cut off is "stopped" (not failed), no
// temporary file is left, and the program ends by the signal (a shell
// shows 130 or 143), or with 141 for the closed output.
class CliStop : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(tmp / "server/a.bin", std::string(1000, 'a'));
        WriteFile(tmp / "server/b.bin", std::string(512 << 10, 'b'));  // 2 s at the cap below
        WriteFile(tmp / "server/c.bin", std::string(1000, 'c'));
        ::setenv("KELVRA_TEST_FTP_SEND_LIMIT", "262144", 1);
        server = std::make_unique<RealFtpServer>(tmp / "server", "user", "pw");
        ::unsetenv("KELVRA_TEST_FTP_SEND_LIMIT");
        CliRun r = RunCliBinary({"init", wc, "--host", "127.0.0.1", "--port", std::to_string(server->port()),
                                 "--no-shortcut"});
        ASSERT_EQ(r.rc, 0) << r.err;
    }

    struct Stopped {
        int status = 0;
        std::string out, err;
    };

    // Runs kelvra-cli checkout WC with stdout a pipe. act(pid, pipe) runs
    // once the child has started (the pipe's read end is the test's to
    // read or close); the rest of stdout is read after it.
    // With closedAtStart the pipe has no reader from the start.
    template <class Act>
    Stopped Run(bool ignoreSigint, Act act, bool closedAtStart = false) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        if (closedAtStart) {
            ::close(fds[0]);
            fds[0] = -1;
        }
        const std::string errFile = tmp / "err";
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("KELVRA_USER", "user", 1);
            ::setenv("KELVRA_PASSWORD", "pw", 1);
            // As a shell starts a background job: SIGINT ignored.
            if (ignoreSigint) ::signal(SIGINT, SIG_IGN);
            int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fds[1], 1);
            ::dup2(err, 2);
            if (fds[0] >= 0) ::close(fds[0]);
            std::vector<char*> argv = {const_cast<char*>(KELVRA_CLI_BINARY)};
            for (std::string& a : command) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(KELVRA_CLI_BINARY, argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        Stopped run;
        int in = fds[0];
        act(pid, in, run.out);
        if (in >= 0) {
            char buf[4096];
            for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<size_t>(n));
            ::close(in);
        }
        ::waitpid(pid, &run.status, 0);
        run.err = NoTime(ReadFile(errFile));
        return run;
    }

    // Reads out until it holds text.
    static void ReadUntil(int fd, std::string& out, const std::string& text) {
        char buf[4096];
        while (out.find(text) == std::string::npos) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            ASSERT_GT(n, 0) << out;
            out.append(buf, static_cast<size_t>(n));
        }
    }

    // The baseline holds done; no temporary file is left; with rerun, the
    // next run goes on from there.
    void ExpectSavedUpTo(const std::vector<std::string>& done, bool rerun = false) {
        std::string names;
        const std::string baseline = wc + "/.kelvra/last.remote";
        for (const std::string& line : Lines(Exists(baseline) ? ReadFile(baseline) : ""))
            names += line.substr(0, line.find('=')) + " ";
        std::string want;
        for (const std::string& d : done) want += d + " ";
        EXPECT_EQ(names, want);
        for (const auto& e : std::filesystem::recursive_directory_iterator(wc))
            EXPECT_EQ(e.path().filename().string().find(".kelvra-"), std::string::npos) << e.path();
        if (!rerun) return;
        server->ClearCommands();
        CliRun again = RunCliBinary({"checkout", wc, "-q"}, {{"KELVRA_USER", "user"}, {"KELVRA_PASSWORD", "pw"}});
        EXPECT_EQ(again.rc, 0) << again.err;
        std::vector<std::string> fetched;
        for (const std::string& c : server->Commands())
            if (c.rfind("RETR ", 0) == 0) fetched.push_back(c);
        EXPECT_EQ(fetched, std::vector<std::string>{"RETR /c.bin"});
    }

    TempDir tmp;
    std::string wc = tmp / "wc";
    std::vector<std::string> command = {"checkout", wc};  // what Run runs
    std::unique_ptr<RealFtpServer> server;
};

TEST_F(CliStop, ASignalSavesWhatCompletedAndEndsByTheSignal) {
    struct Case {
        const char* text;
        bool ignoreSigint;
        std::vector<int> sent;
        int endsBy;
        const char* name;
    } cases[] = {
        {"SIGINT", false, {SIGINT}, SIGINT, "SIGINT"},
        {"SIGTERM", false, {SIGTERM}, SIGTERM, "SIGTERM"},
        // Ignored at the start, SIGINT stays ignored in the apply too.
        {"SIGINT ignored, then SIGTERM", true, {SIGINT, SIGTERM}, SIGTERM, "SIGTERM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::filesystem::remove_all(wc + "/a.bin");
        std::filesystem::remove(wc + "/.kelvra/last.remote");
        Stopped r = Run(c.ignoreSigint, [&](pid_t pid, int& out, std::string& text) {
            ReadUntil(out, text, "Getting /b.bin in BINARY mode....\n");
            for (int sig : c.sent) ::kill(pid, sig);
        });
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == c.endsBy) << r.status << "\n" << r.err;
        EXPECT_EQ(r.out, Join({"/a.bin=new", "/b.bin=new", "/c.bin=new", "Getting /a.bin in BINARY mode....",
                               "   done", "Getting /b.bin in BINARY mode...."}));
        // How much of b.bin had come is the only part that may vary.
        const std::string err = std::regex_replace(r.err, std::regex(R"(; \d+(\.\d+)? (B|KiB) in T s)"), "; N in T s");
        EXPECT_EQ(err, "checkout: 1 downloaded, 0 folders created, 0 deleted, 0 failed, 1 stopped; N in T s\n"
                         "kelvra-cli: stopped by " + std::string(c.name) +
                             "; what completed is saved, and kelvra-cli checkout goes on from there\n");
        ExpectSavedUpTo({"/a.bin"});
    }
}

TEST_F(CliStop, AClosedStandardOutputStopsTheApplyAsASignalDoes) {
    // Closed while the second file moves: its "   done" is the write that
    // fails, and the apply stops before the third.
    Stopped r = Run(false, [&](pid_t, int& out, std::string& text) {
        ReadUntil(out, text, "Getting /b.bin in BINARY mode....\n");
        ::close(out);
        out = -1;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status << "\n" << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 141) << r.err;
    EXPECT_EQ(r.err, "checkout: 2 downloaded, 0 folders created, 0 deleted, 0 failed; 513.0 KiB in T s\n"
                     "kelvra-cli: standard output was closed; what completed is saved, and kelvra-cli checkout "
                     "goes on from there\n");
    ExpectSavedUpTo({"/a.bin", "/b.bin"}, true);
}

TEST_F(CliStop, AStandardOutputClosedBeforeTheApplyAppliesNothing) {
    Stopped r = Run(false, [](pid_t, int&, std::string&) {}, true);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status << "\n" << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 141) << r.err;
    EXPECT_EQ(r.err, "kelvra-cli: standard output was closed before the apply began; nothing was applied "
                     "(kelvra-cli checkout -q applies without the list)\n");
    EXPECT_FALSE(Exists(wc + "/a.bin"));
    ExpectSavedUpTo({});

    // A command that applies nothing says so too, with the same status.
    command = {"snapshot", tmp / "server"};
    r = Run(false, [](pid_t, int&, std::string&) {}, true);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status << "\n" << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 141) << r.err;
    EXPECT_EQ(r.err, "kelvra-cli: standard output was closed before all of it was written\n");
}

// kelvra-cli checkout and checkin of 300 files stopped part-way (kill -9 at
// points chosen by a fixed seed, SIGTERM) and run again: the trees end equal,
// no temporary file is left, and after SIGTERM the rerun moves only what
// was left to do.
namespace fs = std::filesystem;

constexpr int kFiles = 300;

// Every file below root ("/path" -> bytes), the metadata folder aside.
std::map<std::string, std::string> FilesBelow(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        if (it->path().filename() == ".kelvra") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out["/" + fs::relative(it->path(), root).string()] = ReadFile(it->path());
    }
    return out;
}

int CountFiles(const std::string& root) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec))
        if (it->is_regular_file(ec) && it->path().string().find("/.kelvra") == std::string::npos) ++n;
    return n;
}

class CliResume : public ::testing::Test {
protected:
    void SetUp() override {
        MakeDirs(server_root());
        MakeDirs(tmp / "wc");
        server = std::make_unique<RealFtpServer>(server_root(), "user", "pw");
        CliRun r = RunCliBinary({"init", tmp / "wc", "--host", "127.0.0.1", "--port",
                                 std::to_string(server->port()), "--no-shortcut"});
        ASSERT_EQ(r.rc, 0) << r.err;
    }
    std::string server_root() const { return tmp / "server"; }

    // Starts kelvra-cli with args; stopped by signal once watched holds
    // at least files regular files (or when it ends by itself). Returns
    // true when the signal was sent before the run ended.
    bool RunAndStop(const std::vector<std::string>& args, const std::string& watched, int files, int sig) {
        return RunAndStopWhen(args, [&] { return CountFiles(watched) >= files; }, sig);
    }

    // The same, stopped once ready() is true.
    bool RunAndStopWhen(const std::vector<std::string>& args, const std::function<bool()>& ready, int sig) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("KELVRA_USER", "user", 1);
            ::setenv("KELVRA_PASSWORD", "pw", 1);
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0), ::dup2(devnull, 1), ::dup2(devnull, 2);
            std::vector<char*> argv;
            std::string bin = KELVRA_CLI_BINARY;
            argv.push_back(bin.data());
            std::vector<std::string> copy = args;
            for (std::string& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(bin.c_str(), argv.data());
            ::_exit(127);
        }
        bool sent = false;
        for (;;) {
            int status;
            if (::waitpid(pid, &status, WNOHANG) == pid) return sent;
            if (!sent && ready()) {
                ::kill(pid, sig);
                sent = true;
            }
            ::usleep(2000);
        }
    }

    // Starts kelvra-cli with args and kills it (kill -9) once its log has
    // said "   done" for entries entries. Its stdout is a pipe of one page
    // that is not read after that, so the run can't go on far past that
    // line, let alone end. Returns true when it was killed before it ended.
    bool RunAndKillAfter(const std::vector<std::string>& args, int entries) {
        int out[2];
        if (::pipe(out) != 0) return false;
        ::fcntl(out[0], F_SETPIPE_SZ, 4096);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("KELVRA_USER", "user", 1);
            ::setenv("KELVRA_PASSWORD", "pw", 1);
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0), ::dup2(out[1], 1), ::dup2(devnull, 2);
            ::close(out[0]);
            std::vector<char*> argv;
            std::string bin = KELVRA_CLI_BINARY;
            argv.push_back(bin.data());
            std::vector<std::string> copy = args;
            for (std::string& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(bin.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        int seen = 0;
        std::string line;
        char c;
        while (seen < entries && ::read(out[0], &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            seen += line == "   done";
            line.clear();
        }
        const bool killed = seen >= entries && ::kill(pid, SIGKILL) == 0;
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return killed && WIFSIGNALED(status);
    }

    int Run(const std::vector<std::string>& args) {
        CliRun r = RunCliBinary(args, {{"KELVRA_USER", "user"}, {"KELVRA_PASSWORD", "pw"}});
        EXPECT_EQ(r.rc, 0) << r.err;
        return r.rc;
    }

    int Moved(const char* verb) const {
        int n = 0;
        for (const std::string& c : server->Commands()) n += c.rfind(verb, 0) == 0;
        return n;
    }

    static void ExpectNoTemporaryFiles(const std::string& root) {
        for (auto& e : fs::recursive_directory_iterator(root))
            EXPECT_EQ(e.path().filename().string().find(".kelvra-"), std::string::npos) << e.path();
    }

    TempDir tmp;
    std::unique_ptr<RealFtpServer> server;
};

TEST_F(CliResume, KilledCheckoutAndCheckinConvergeOnRerun) {
    for (int i = 0; i < kFiles; ++i)
        WriteFile(server_root() + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin",
                  std::string(2000 + i, static_cast<char>('a' + i % 26)));
    std::mt19937 rng(20261230);
    std::uniform_int_distribution<int> point(5, kFiles - 5);
    const std::string wc = tmp / "wc";
    for (int k = 0; k < 3; ++k) RunAndStop({"checkout", wc}, wc, point(rng), SIGKILL);
    Run({"checkout", wc});
    EXPECT_EQ(FilesBelow(wc), FilesBelow(server_root()));
    ExpectNoTemporaryFiles(wc);
    CliRun status = RunCliBinary({"status", wc}, {{"KELVRA_USER", "user"}, {"KELVRA_PASSWORD", "pw"}});
    EXPECT_EQ(status.out, "Remote folder: /\nLocal changes (checkin):\nNothing has been modified!\n"
                          "Remote changes (checkout):\nNothing has been changed!\n") << status.err;

    // The same tree checked in to an empty folder of the server.
    const std::string wc2 = tmp / "wc2";
    MakeDirs(server_root() + "/up");
    CliRun r = RunCliBinary({"init", wc2, "--host", "127.0.0.1", "--port", std::to_string(server->port()),
                             "--dir", "/up", "--no-shortcut"});
    ASSERT_EQ(r.rc, 0) << r.err;
    for (const auto& [path, bytes] : FilesBelow(wc)) WriteFile(wc2 + path, bytes);
    for (int k = 0; k < 3; ++k) RunAndStop({"checkin", wc2}, server_root() + "/up", point(rng), SIGKILL);
    Run({"checkin", wc2});
    EXPECT_EQ(FilesBelow(server_root() + "/up"), FilesBelow(wc2));
    ExpectNoTemporaryFiles(server_root() + "/up");
    ExpectNoTemporaryFiles(wc2);
}

// SIGTERM while an upload runs: before it exits, the run logs in again and
// deletes the temporary file it was storing; the target is never made.
TEST_F(CliResume, SigtermDuringAnUploadLeavesNoTemporaryFileOnTheServer) {
    TempDir served;
    ::setenv("KELVRA_TEST_FTP_RECEIVE_LIMIT", "262144", 1);  // 16 s for the file: still running when signalled
    RealFtpServer slow(served.path(), "user", "pw");
    ::unsetenv("KELVRA_TEST_FTP_RECEIVE_LIMIT");
    const std::string wc = tmp / "slow";
    CliRun r = RunCliBinary({"init", wc, "--host", "127.0.0.1", "--port", std::to_string(slow.port()),
                             "--no-shortcut"});
    ASSERT_EQ(r.rc, 0) << r.err;
    WriteFile(wc + "/big.bin", std::string(4 << 20, 'b'));
    ASSERT_TRUE(RunAndStop({"checkin", wc}, served.path(), 1, SIGTERM));
    ExpectNoTemporaryFiles(served.path());
    EXPECT_FALSE(Exists(served / "big.bin"));
    std::string stored, deleted;
    for (const std::string& c : slow.Commands()) {
        if (c.rfind("STOR ", 0) == 0) stored = c.substr(5);
        if (c.rfind("DELE ", 0) == 0) deleted = c.substr(5);
    }
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(deleted, stored);
}

// kill -9 while an upload is being renamed into place, before the answer
// comes: whether the server carried the rename out (RNTO: the rerun's
// completion takes the upload into both baselines, nothing is sent again)
// or not (muted after RNFR: the temporary file is deleted and the file sent
// once more, unless the RNTO that went out with the RNFR was carried out
// before the kill), both sides end settled, no conflict.
TEST_F(CliResume, AKillAroundTheUploadsRenameConvergesOnRerun) {
    for (const std::string muted : {"RNTO", "RNFR"}) {
        SCOPED_TRACE(muted);
        TempDir served;
        RealFtpOptions options;
        options.muteAfter = muted;
        RealFtpServer stuck(served.path(), "user", "pw", options);
        const std::string wc = tmp / ("stuck-" + muted);
        CliRun r = RunCliBinary({"init", wc, "--host", "127.0.0.1", "--port", std::to_string(stuck.port()),
                                 "--no-shortcut"});
        ASSERT_EQ(r.rc, 0) << r.err;
        WriteFile(wc + "/a.bin", std::string(5000, 'a'));
        const auto sent = [&](const std::string& verb) {
            int n = 0;
            for (const std::string& c : stuck.Commands()) n += c.rfind(verb, 0) == 0;
            return n;
        };
        ASSERT_TRUE(RunAndStopWhen({"checkin", wc}, [&] {
            return muted == "RNTO" ? Exists(served / "a.bin") : sent("RNFR ") > 0;
        }, SIGKILL));
        ASSERT_EQ(sent("STOR "), 1);
        Run({"checkin", wc});
        if (muted == "RNTO") EXPECT_EQ(sent("STOR "), 1);
        EXPECT_EQ(FilesBelow(served.path()), FilesBelow(wc));
        CliRun status = RunCliBinary({"status", wc}, {{"KELVRA_USER", "user"}, {"KELVRA_PASSWORD", "pw"}});
        EXPECT_EQ(status.out, "Remote folder: /\nLocal changes (checkin):\nNothing has been modified!\n"
                              "Remote changes (checkout):\nNothing has been changed!\n") << status.err;
    }
}

// A file the server renamed in letter case only, then edited here: the
// check-in uploads it under this side's name, then deletes the server's.
// Killed between the two (the upload's rename carried out, its answer not
// read), the rerun deletes the server's name still: one file is left.
TEST_F(CliResume, AKillBetweenAnUploadAndItsOtherCaseNamesDeletionLeavesNoTwin) {
    TempDir served;
    WriteFile(served / "Idx.html", "old page\n");
    RealFtpOptions options;
    options.muteAfter = "RNTO";
    RealFtpServer stuck(served.path(), "user", "pw", options);
    const std::string wc = tmp / "twin";
    CliRun r = RunCliBinary({"init", wc, "--host", "127.0.0.1", "--port", std::to_string(stuck.port()),
                             "--no-shortcut"});
    ASSERT_EQ(r.rc, 0) << r.err;
    Run({"checkout", wc});
    fs::rename(served / "Idx.html", served / "idx.html");
    Run({"checkout", wc});
    WriteFile(wc + "/Idx.html", "new page, longer\n");
    ASSERT_TRUE(RunAndStopWhen({"checkin", wc}, [&] { return Exists(served / "Idx.html"); }, SIGKILL));
    ASSERT_TRUE(Exists(served / "idx.html"));
    Run({"checkin", wc});
    EXPECT_EQ(FilesBelow(served.path()), FilesBelow(wc));
    CliRun status = RunCliBinary({"status", wc}, {{"KELVRA_USER", "user"}, {"KELVRA_PASSWORD", "pw"}});
    EXPECT_EQ(status.out, "Remote folder: /\nLocal changes (checkin):\nNothing has been modified!\n"
                          "Remote changes (checkout):\nNothing has been changed!\n") << status.err;
}

TEST_F(CliResume, RerunAfterSigtermMovesOnlyWhatWasLeft) {
    for (int i = 0; i < kFiles; ++i) WriteFile(server_root() + "/f" + std::to_string(i) + ".bin", std::string(3000, 'x'));
    const std::string wc = tmp / "wc";
    const bool stopped = RunAndStop({"checkout", wc}, wc, kFiles / 3, SIGTERM);
    ExpectNoTemporaryFiles(wc);
    const int before = CountFiles(wc);
    server->ClearCommands();
    Run({"checkout", wc});
    EXPECT_EQ(FilesBelow(wc), FilesBelow(server_root()));
    if (stopped) EXPECT_EQ(Moved("RETR "), kFiles - before);
}

// Over four sessions: a check-out stopped by SIGTERM keeps what completed
// and leaves no temporary file (the extra sessions' downloads are aborted
// too), and its rerun moves only what was left; a check-in killed with
// kill -9 converges on its rerun, no temporary upload left on the server.
TEST_F(CliResume, StoppedOverFourSessionsConvergesOnRerun) {
    for (int i = 0; i < kFiles; ++i)
        WriteFile(server_root() + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin",
                  std::string(3000, 'x'));
    const std::string wc = tmp / "wc";
    ASSERT_EQ(Run({"config", wc, "Passive", "1"}), 0);
    const bool stopped = RunAndStop({"checkout", wc, "--parallel", "4"}, wc, kFiles / 3, SIGTERM);
    ExpectNoTemporaryFiles(wc);
    const int before = CountFiles(wc);
    server->ClearCommands();
    Run({"checkout", wc, "--parallel", "4"});
    EXPECT_EQ(FilesBelow(wc), FilesBelow(server_root()));
    if (stopped) EXPECT_EQ(Moved("RETR "), kFiles - before);

    const std::string wc2 = tmp / "wc2";
    MakeDirs(server_root() + "/up");
    CliRun r = RunCliBinary({"init", wc2, "--host", "127.0.0.1", "--port", std::to_string(server->port()),
                             "--dir", "/up", "--no-shortcut", "--passive"});
    ASSERT_EQ(r.rc, 0) << r.err;
    for (const auto& [path, bytes] : FilesBelow(wc)) WriteFile(wc2 + path, bytes);
    RunAndStop({"checkin", wc2, "--parallel", "4"}, server_root() + "/up", kFiles / 2, SIGKILL);
    Run({"checkin", wc2, "--parallel", "4"});
    EXPECT_EQ(FilesBelow(server_root() + "/up"), FilesBelow(wc2));
    ExpectNoTemporaryFiles(server_root() + "/up");
}

// The files below root that are in place: this program's temporary files
// (whose names begin with ".") left out.
int CountPlaced(const std::string& root) {
    int n = 0;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.path().string().find("/.") == std::string::npos) ++n;
    return n;
}

// A run killed with kill -9 half-way, before any save point: its rerun
// moves only what the killed run had not done (at most the one or two
// entries in flight again), and both sides end equal with nothing left to
// offer either way.
TEST_F(CliResume, ARerunAfterKillNineRepeatsOnlyWhatWasNotDone) {
    for (int i = 0; i < kFiles; ++i)
        WriteFile(server_root() + "/d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".bin",
                  std::string(2000 + i, 'k'));
    const std::string wc = tmp / "wc";
    // Both sides settled; folder is status's "Remote folder" line (a working
    // copy without FTPDir has one, one with an absolute FTPDir none).
    const auto expectSettled = [&](const std::string& at, const std::string& folder = "Remote folder: /\n") {
        CliRun status = RunCliBinary({"status", at}, {{"KELVRA_USER", "user"}, {"KELVRA_PASSWORD", "pw"}});
        EXPECT_EQ(status.out, folder + "Local changes (checkin):\nNothing has been modified!\n"
                              "Remote changes (checkout):\nNothing has been changed!\n") << status.err;
    };
    ASSERT_TRUE(RunAndKillAfter({"checkout", wc}, 100));
    const int fetched = CountPlaced(wc);
    server->ClearCommands();
    Run({"checkout", wc});
    EXPECT_GE(fetched, 100);
    EXPECT_LE(Moved("RETR "), kFiles - fetched + 1) << fetched << " were in place";
    EXPECT_EQ(FilesBelow(wc), FilesBelow(server_root()));
    expectSettled(wc);

    const std::string wc2 = tmp / "wc2";
    MakeDirs(server_root() + "/up");
    CliRun r = RunCliBinary({"init", wc2, "--host", "127.0.0.1", "--port", std::to_string(server->port()),
                             "--dir", "/up", "--no-shortcut"});
    ASSERT_EQ(r.rc, 0) << r.err;
    for (const auto& [path, bytes] : FilesBelow(wc)) WriteFile(wc2 + path, bytes);
    ASSERT_TRUE(RunAndKillAfter({"checkin", wc2}, 100));
    const int stored = CountPlaced(server_root() + "/up");
    server->ClearCommands();
    Run({"checkin", wc2});
    EXPECT_GE(stored, 100);
    EXPECT_LE(Moved("STOR "), kFiles - stored + 2) << stored << " were in place";
    EXPECT_EQ(FilesBelow(server_root() + "/up"), FilesBelow(wc2));
    ExpectNoTemporaryFiles(server_root() + "/up");
    expectSettled(wc2, "");
}

}  // namespace
}  // namespace kelvra::test
