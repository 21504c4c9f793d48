// Working-copy creation and opening, ForceDirs, and the shortcut and
// launcher files read back by the tools that consume them.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "text/Errors.h"
#include "sync/RyDirsApps.h"
#include "TestSupport.h"
#include "sync/WorkingCopy.h"

namespace kelvra::test {
namespace {

// Runs a shell command; gives its stdout and exit status.
std::pair<std::string, int> RunCommand(const std::string& command) {
    std::string out;
    // popen hands the text to the shell, so a path with blanks, quotes or "$" must go through
    // ShellQuote first. The pipe carries stdout alone; a caller that wants the error output too
    // adds "2>&1" to the command.
    FILE* p = ::popen(command.c_str(), "r");
    // A status of -1 means there was no exit code to report: no pipe here, or, at the end, a
    // command that was ended by a signal.
    if (!p) return {"", -1};
    char buf[4096];
    // The count goes to append along with the buffer, since a block may be short, has no closing
    // zero and may hold zero bytes.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose waits for the command and gives a wait status, not the exit code; the macros below
    // take it apart. A tool that isn't installed shows up as the shell's 127.
    const int status = ::pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Between single quotes the shell takes everything as it stands except the single quote itself.
// That one closes the quotes, adds an escaped quote and opens them again, so it's becomes
// 'it'\''s'.
std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The value lnkinfo prints for a field ("\tLocal path\t\t\t: /x" gives "/x").
std::string LnkField(const std::string& report, const std::string& field) {
    // lnkinfo indents its fields by a tab, and searching for the tab as well keeps the name from
    // matching in the middle of a value. A field that isn't there gives a marker text, so the
    // failed comparison names it.
    const size_t at = report.find("\t" + field);
    if (at == std::string::npos) return "<missing " + field + ">";
    const size_t colon = report.find(": ", at);
    const size_t end = report.find('\n', colon);
    return report.substr(colon + 2, end - colon - 2);
}

// A filled field becomes one "Key=value" line ended by CR LF, and an empty field gives no line at
// all rather than "Key=". With port and path cleared, only FTPHost and ExMask are left.
TEST(CreateCheckout, WritesFtpIniByTheSetValueRule) {
    struct Case {
        const char* text;
        std::string host, port, dir, mask;
        std::string ini;
    };
    const Case cases[] = {
        {"all four fields", "ftp.example.org", "21", "/htdocs", "*.bak",
         "FTPHost=ftp.example.org\r\nFTPPort=21\r\nFTPDir=/htdocs\r\nExMask=*.bak\r\n"},
        {"empty mask", "h", "21", "/htdocs", "", "FTPHost=h\r\nFTPPort=21\r\nFTPDir=/htdocs\r\n"},
        {"cleared port and path", "h", "", "", "*.tmp;*/cache/*", "FTPHost=h\r\nExMask=*.tmp;*/cache/*\r\n"},
        {"every field empty", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case: an ftp.ini left by the case before would otherwise be
        // there when CreateCheckout runs.
        TempDir tmp;
        // Filled by position: local root, host, port, folder, mask and, last, whether to make the
        // shortcut. A member added in between would shift these values.
        CheckoutNewFields fields{tmp.path(), c.host, c.port, c.dir, c.mask, false};
        EXPECT_EQ(CreateCheckout(fields, "/usr/bin/kelvra"), tmp.path() + "/") << c.text;
        EXPECT_EQ(ReadFile(tmp / ".kelvra/ftp.ini"), c.ini) << c.text;
        EXPECT_FALSE(Exists(tmp / ".kelvra/Kelvra.lnk")) << c.text;
        EXPECT_FALSE(Exists(tmp / ".kelvra/Kelvra.desktop")) << c.text;
    }
}

// The root comes back absolute, cleaned and closed by one delimiter. In "@//x/./y/../site/" the
// doubled "/" shrinks to one, "." drops out and "y/.." cancels, which leaves "@/x/site/".
TEST(CreateCheckout, NormalisesAndCreatesTheLocalRoot) {
    TempDir tmp;
    struct Case {
        const char* text;
        std::string given;     // "@" stands for the temporary folder
        std::string expected;  // likewise
    };
    const Case cases[] = {
        {"existing folder", "@", "@/"},
        {"closing delimiter", "@/", "@/"},
        {"dots and doubled delimiters", "@//x/./y/../site/", "@/x/site/"},
        {"missing folders are created", "@/new/deeper", "@/new/deeper/"},
        {"relative to the current folder", "rel/site", "@/rel/site/"},
    };
    // Only a leading "@" is replaced, so "rel/site" reaches CreateCheckout still relative.
    auto expand = [&](std::string s) {
        if (!s.empty() && s[0] == '@') s = tmp.path() + s.substr(1);
        return s;
    };
    // The current folder belongs to the whole process, so it is put back at the end for the tests
    // that follow. A failed EXPECT doesn't leave the loop, so a mismatch still gets there.
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path());
    for (const Case& c : cases) {
        // The host, folder and mask stay at their defaults. The single FTPPort line expected below
        // shows that the port alone starts out filled, with 21.
        CheckoutNewFields fields;
        fields.localRoot = expand(c.given);
        fields.createShortcut = false;
        const std::string root = CreateCheckout(fields, "/usr/bin/kelvra");
        EXPECT_EQ(root, expand(c.expected)) << c.text;
        EXPECT_EQ(ReadFile(root + ".kelvra/ftp.ini"), "FTPPort=21\r\n") << c.text;
    }
    std::filesystem::current_path(cwd);
}

// An empty root is the caller's mistake and gives a UsageError; a root that can't be made gives a
// FileError. Its message names the path in the way, not the one asked for.
TEST(CreateCheckout, RefusesAnEmptyOrBlockedRoot) {
    TempDir tmp;
    CheckoutNewFields fields;
    fields.createShortcut = false;
    EXPECT_THROW_MSG(CreateCheckout(fields, "/usr/bin/kelvra"), UsageError, "The local root is empty");

    WriteFile(tmp / "file", "x");
    // A plain file stands where a parent folder is needed, so the message stops at "file" and
    // leaves out "site".
    fields.localRoot = tmp / "file/site";
    EXPECT_THROW_MSG(CreateCheckout(fields, "/usr/bin/kelvra"), FileError,
                     tmp / "file: Not a directory");
    fields.localRoot = tmp / "site";
    // Here the root itself is no obstacle: the name of the metadata folder inside it is taken by a
    // plain file.
    WriteFile(tmp / "site/.kelvra", "in the way");
    EXPECT_THROW_MSG(CreateCheckout(fields, "/usr/bin/kelvra"), FileError,
                     tmp / "site/.kelvra: Not a directory");
}

TEST(CreateCheckout, AgainOverAWorkingCopyKeepsItsBaselines) {
    TempDir tmp;
    CheckoutNewFields fields{tmp.path(), "old.host", "21", "/a", "", true};
    CreateCheckout(fields, "/usr/bin/kelvra");
    // The bytes of the first shortcut are kept to compare with after the second call.
    const std::string lnk = ReadFile(tmp / ".kelvra/Kelvra.lnk");
    WriteFile(tmp / ".kelvra/last.remote", "/x=1@20040115T134502\r\n");
    WriteFile(tmp / ".kelvra/last.local", "/y=2@20040115T134502\r\n");

    fields.ftpHost = "new.host";
    fields.createShortcut = false;
    // The program path differs on purpose. Had this call written the shortcut again, its target
    // would have changed and the comparison at the end would fail.
    CreateCheckout(fields, "/opt/other/kelvra");
    // The settings are brought up to date, with the new host replacing the old line instead of
    // joining it, while the two baseline files keep their contents.
    EXPECT_EQ(ReadFile(tmp / ".kelvra/ftp.ini"), "FTPHost=new.host\r\nFTPPort=21\r\nFTPDir=/a\r\n");
    EXPECT_EQ(ReadFile(tmp / ".kelvra/last.remote"), "/x=1@20040115T134502\r\n");
    EXPECT_EQ(ReadFile(tmp / ".kelvra/last.local"), "/y=2@20040115T134502\r\n");
    // Unchecked shortcut: the earlier one stays.
    EXPECT_EQ(ReadFile(tmp / ".kelvra/Kelvra.lnk"), lnk);
}

// lnkinfo (liblnk) reads our shortcut back with the fields a Windows shell
// would use; desktop-file-validate accepts the launcher.
TEST(CreateCheckout, ShortcutAndLauncherAreReadBackByTheirTools) {
    TempDir tmp;
    // Blank, double quote and "$" each need their own treatment in the shell command, in the
    // shortcut's arguments and in the launcher's Exec line.
    const std::string root = tmp / "My \"Site\" $HOME";
    CheckoutNewFields fields{root, "h", "21", "/htdocs", "", true};
    EXPECT_EQ(CreateCheckout(fields, "/opt/kelvra/bin/kelvra"), root + "/");

    const std::string lnk = root + "/.kelvra/Kelvra.lnk";
    auto [report, rc] = RunCommand("lnkinfo " + ShellQuote(lnk));
    // ASSERT, since without a report the field checks below would say nothing.
    ASSERT_EQ(rc, 0) << report;
    EXPECT_EQ(LnkField(report, "Local path"), "/opt/kelvra/bin/kelvra");
    // CreateCheckout is given no working folder; the one written is the program's own folder, with
    // its closing delimiter.
    EXPECT_EQ(LnkField(report, "Working directory"), "/opt/kelvra/bin/");
    // In the shortcut the whole root stands in double quotes and a quote inside it is doubled; "$"
    // needs nothing there.
    EXPECT_EQ(LnkField(report, "Command line arguments"), "\"" + tmp.path() + "/My \"\"Site\"\" $HOME\"");
    EXPECT_EQ(report.find("Description"), std::string::npos) << report;
    EXPECT_EQ(report.find("Icon location"), std::string::npos) << report;

    const std::string desktop = root + "/.kelvra/Kelvra.desktop";
    // With the error output merged in, the empty text expected below rules out warnings as well,
    // which the exit code alone might let through.
    auto [validation, vrc] = RunCommand("desktop-file-validate " + ShellQuote(desktop) + " 2>&1");
    EXPECT_EQ(vrc, 0) << validation;
    EXPECT_EQ(validation, "");
    EXPECT_EQ(::access(desktop.c_str(), X_OK), 0) << "file managers run only executable launchers";
    // Exec is escaped twice. Quoting an argument turns a double quote into \" and "$" into \$,
    // then the rule for string values doubles each backslash, so the file holds \\"Site\\"
    // \\$HOME. The Name line takes the root as it is.
    EXPECT_EQ(ReadFile(desktop),
              "[Desktop Entry]\nType=Application\nName=Kelvra - " + root +
                  "\nExec=\"/opt/kelvra/bin/kelvra\" \"" + tmp.path() +
                  "/My \\\\\"Site\\\\\" \\\\$HOME\"\nTerminal=false\n");
}

TEST(CreateShortcut, RelativeTargetAndExplicitWorkingFolder) {
    TempDir tmp;
    const std::string cwd = std::filesystem::current_path();
    // A relative target is resolved against the current folder at the time of the call. The folder
    // is therefore changed just around CreateShortcut and put back before lnkinfo runs.
    std::filesystem::current_path(tmp.path());
    CreateShortcut(tmp / "a.lnk", "bin/kelvra", "", "/work/");
    std::filesystem::current_path(cwd);
    auto [report, rc] = RunCommand("lnkinfo " + ShellQuote(tmp / "a.lnk"));
    ASSERT_EQ(rc, 0) << report;
    EXPECT_EQ(LnkField(report, "Local path"), tmp / "bin/kelvra");
    EXPECT_EQ(LnkField(report, "Working directory"), "/work/");
    // Empty arguments leave the field out of the shortcut instead of writing it empty. The working
    // folder passed in wins over the target's own.
    EXPECT_EQ(report.find("Command line arguments"), std::string::npos) << report;
}

TEST(ForceDirs, CreatesTheMissingFoldersAndNamesTheOneThatFails) {
    TempDir tmp;
    // One call makes all three levels, and the closing delimiter doesn't count as a further,
    // nameless folder.
    ForceDirs(tmp / "a/b/c/");
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "a/b/c"));
    ForceDirs(tmp / "a/b");  // existing: nothing to do

    WriteFile(tmp / "a/file", "x");
    // The walk ends at the first part that isn't a folder, so the message names "a/file" and not
    // "d" or "e" below it.
    EXPECT_THROW_MSG(ForceDirs(tmp / "a/file/d/e"), FileError, tmp / "a/file: Not a directory");
    EXPECT_THROW_MSG(ForceDirs(""), FileError, "(empty folder name): No such file or directory");
}

TEST(WorkingCopyOpen, LoadsFtpIniOrNamesIt) {
    TempDir tmp;
    EXPECT_THROW_MSG(WorkingCopy::Open(tmp.path()), FileError,
                     tmp / ".kelvra/ftp.ini: No such file or directory");

    // The key is found in any letter case and the first of two lines wins: "ftpdir=/www" is taken
    // and the later "FTPDir=/other" is ignored.
    WriteFile(tmp / ".kelvra/ftp.ini", "ftpdir=/www\r\nExMask=*.bak\r\nFTPDir=/other\r\n");
    WorkingCopy wc = WorkingCopy::Open(tmp.path());
    // The root was passed without a closing delimiter; Open adds it, and metaDir is built on that
    // form.
    EXPECT_EQ(wc.localRoot, tmp.path() + "/");
    EXPECT_EQ(wc.metaDir, tmp.path() + "/.kelvra/");
    EXPECT_EQ(wc.FtpDir(), "/www");
    EXPECT_EQ(wc.ExMask(), "*.bak");
}

}  // namespace
}  // namespace kelvra::test
