// kelvra-cli snapshot, diff, match and mode, run as the real program without
// a terminal: stdout, stderr and the exit code.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

// Each test builds a small tree or a few files in a TempDir, starts the built program through
// Cli() and checks the CliRun it gets back. Cli() is the one place that spawns a process, and it
// passes this process's environment on to the child. Messages are compared as whole texts, so
// changing their wording breaks the tests; snapshot output goes through PathsAndSizes first, since
// its stamps differ from run to run. The exit codes expected are 0 for an answer, even "false" or
// one with warnings, 1 for a file that can't be read and 2 for wrong usage.
extern char** environ;

namespace kelvra {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

struct CliRun {
    // An exit status lies between 0 and 255, so -1 can't be mistaken for one: it stays when the
    // program didn't start and is set when a signal ended it.
    int code = -1;
    std::string out, err;
};

// Runs kelvra-cli with args, stdin from /dev/null, stdout and stderr into
// files of a temporary folder.
CliRun Cli(const std::vector<std::string>& args) {
    TempDir io;
    std::string outPath = io / "out", errPath = io / "err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Files rather than pipes: the parent can wait for the end first and read afterwards, while a
    // full pipe would block a child that prints a lot.
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    std::string program = KELVRA_CLI_BINARY;
    argv.push_back(program.data());
    // argv needs writable char pointers, hence the copy. The pointers go into these strings, so
    // neither copy nor program may change or go away before the spawn.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    CliRun r;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself. After a failure pid holds nothing usable, and
    // ADD_FAILURE doesn't leave the function, so the return keeps waitpid from being reached.
    if (rc != 0) {
        ADD_FAILURE() << "can't start " << program;
        return r;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

// Sorting makes the comparison independent of the order in which folders are listed. It goes by
// bytes: '/' comes before '=', so "/bin/tool=1" stands ahead of "/bin=-1" in the expected lists.
std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// "path=size" of each snapshot line, stamps dropped.
std::vector<std::string> PathsAndSizes(const std::string& text) {
    std::vector<std::string> v = SortedLines(text);
    // Without an '@', find gives npos and the line stays whole.
    for (std::string& l : v) l = l.substr(0, l.find('@'));
    return v;
}

TEST(CliSnapshot, PrintsTheLinesAndWarnsOfWhatItLeftOut) {
    TempDir t;
    WriteFile(t / "a.txt", "abc");
    WriteFile(t / "bin/tool", "x");
    WriteFile(t / "sub/b.obj", "x");
    WriteFile(t / "sub/c.c", "12");
    WriteFile(t / ".kelvra/ftp.ini", "");
    WriteFile(t / "x=y.txt", "x");

    CliRun r = Cli({"snapshot", t.path()});
    EXPECT_EQ(0, r.code);
    // Folders have the size -1. The file under .kelvra is left out without a warning, the name
    // with "=" with one.
    EXPECT_EQ((std::vector<std::string>{"/a.txt=3", "/bin/tool=1", "/bin=-1", "/sub/b.obj=1",
                                        "/sub/c.c=2", "/sub=-1"}),
              PathsAndSizes(r.out));
    // Looks at the raw output, because PathsAndSizes would cut off a '\r' at the line's end along
    // with the stamp.
    EXPECT_EQ(std::string::npos, r.out.find('\r'));
    EXPECT_EQ("kelvra-cli: warning: /x=y.txt: the name holds \"=\", which a snapshot line can't "
              "hold; left out\n",
              r.err);

    // A line break in a name is shown, not obeyed.
    TempDir u;
    WriteFile(u / "bad\nname", "x");
    r = Cli({"snapshot", u.path()});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("kelvra-cli: warning: /bad\\x0Aname: the name holds a line break, which a snapshot "
              "line can't hold; left out\n",
              r.err);

    r = Cli({"snapshot", t.path() + "/", "--mask", "*/bin;*.obj;*=*"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ((std::vector<std::string>{"/a.txt=3", "/sub/c.c=2", "/sub=-1"}), PathsAndSizes(r.out));
    EXPECT_EQ("", r.err);

    // Dot names as DotFiles=1 takes them: the metadata folder stays out.
    WriteFile(t / "sub/.htaccess", "deny");
    r = Cli({"snapshot", t.path(), "--mask", "*/bin;*.obj;*=*", "--dot-files"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ((std::vector<std::string>{"/a.txt=3", "/sub/.htaccess=4", "/sub/c.c=2", "/sub=-1"}),
              PathsAndSizes(r.out));
}

TEST(CliSnapshot, AFolderThatDoesntExistGivesNoLinesAndAWarning) {
    TempDir t;
    CliRun r = Cli({"snapshot", t / "missing"});
    // Unlike a missing file in diff, a missing folder is only a warning here, so the code stays 0.
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("kelvra-cli: warning: " + (t / "missing") +
                  ": folder can't be listed: No such file or directory\n",
              r.err);
}

TEST(CliDiff, PrintsTheChangeLines) {
    TempDir t;
    WriteFile(t / "old", "/a=1@20240101T120000\r\n/b=1@20240101T120000\r\n/Keep=1@20240101T120000\r\n");
    // LF only and no break after the last line: read all the same.
    WriteFile(t / "new", "/keep=1@20240101T120000\n/b=2@20240101T120000\n/c=-1@20240101T120000");
    WriteFile(t / "empty", "");

    CliRun r = Cli({"diff", t / "old", t / "new"});
    EXPECT_EQ(0, r.code);
    // /a is only in old, /b goes from size 1 to 2 and /c is only in new. /Keep and /keep count as
    // the same path, so they give no line.
    EXPECT_EQ("/a=del\n/b=mod\n/c=new\n", r.out);
    EXPECT_EQ("", r.err);

    r = Cli({"diff", t / "old", t / "old"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.out);

    r = Cli({"diff", t / "empty", t / "new"});
    // The lines come out sorted by path, though /keep is first in the file.
    EXPECT_EQ("/b=new\n/c=new\n/keep=new\n", r.out);
}

TEST(CliDiff, AFileThatCantBeReadIsAnError) {
    TempDir t;
    WriteFile(t / "old", "/a=1@T\r\n");
    CliRun r = Cli({"diff", t / "old", t / "missing"});
    EXPECT_EQ(1, r.code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("kelvra-cli: " + (t / "missing") + ": No such file or directory\n", r.err);

    // An error's text stays one line, whatever bytes the name holds.
    r = Cli({"diff", t / "old", t / "mis\nsing\x1b[2J"});
    EXPECT_EQ(1, r.code);
    EXPECT_EQ("kelvra-cli: " + (t / "mis\\x0Asing\\x1B[2J") + ": No such file or directory\n", r.err);
}

TEST(CliMatchAndMode, PrintTheirAnswer) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
        const char* out;
    };
    // The many-stars text holds no 'b', so a matcher that tries every way to split 300 letters
    // among the stars would seem to hang. A lone "--" ends the options, which lets "--x.txt" be a
    // path.
    const Case cases[] = {
        {"mask matches", {"match", "/x/bin", "*.tmp;*/bin"}, "true\n"},
        {"mask doesn't", {"match", "/x/bin/tool.exe", "*/bin"}, "false\n"},
        {"empty list", {"match", "/a", ""}, "false\n"},
        {"many stars stay fast", {"match", std::string(300, 'a'), "*a*a*a*a*a*a*a*a*a*a*b"}, "false\n"},
        {"text file", {"mode", "/index.html"}, "ASCII\n"},
        {"binary file", {"mode", "/img/logo.gif"}, "BINARY\n"},
        {"path beginning with --", {"mode", "--", "--x.txt"}, "ASCII\n"},
    };
    for (const Case& c : cases) {
        CliRun r = Cli(c.args);
        EXPECT_EQ(0, r.code) << c.text;
        EXPECT_EQ(c.out, r.out) << c.text;
        EXPECT_EQ("", r.err) << c.text;
    }
}

TEST(CliTree, UsageErrorsExitWith2) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
        const char* err;
    };
    const Case cases[] = {
        {"snapshot without DIR", {"snapshot"}, "kelvra-cli: usage: kelvra-cli snapshot DIR [--mask MASKS] [--dot-files]\n"},
        {"snapshot with empty DIR", {"snapshot", ""}, "kelvra-cli: snapshot: DIR is empty\n"},
        {"mask without value", {"snapshot", "/tmp", "--mask"}, "kelvra-cli: option --mask needs a value; see 'kelvra-cli snapshot --help'\n"},
        {"unknown option", {"snapshot", "/tmp", "--bogus"}, "kelvra-cli: unknown option --bogus for snapshot; see 'kelvra-cli snapshot --help'\n"},
        {"diff with one file", {"diff", "a"}, "kelvra-cli: usage: kelvra-cli diff OLDFILE NEWFILE\n"},
        {"match without masks", {"match", "/a"}, "kelvra-cli: usage: kelvra-cli match PATH MASKS\n"},
        {"mode with two paths", {"mode", "/a", "/b"}, "kelvra-cli: usage: kelvra-cli mode PATH\n"},
    };
    for (const Case& c : cases) {
        CliRun r = Cli(c.args);
        EXPECT_EQ(2, r.code) << c.text;
        // Empty stdout also shows that a bad option stops snapshot before it prints a line of
        // /tmp.
        EXPECT_EQ("", r.out) << c.text;
        EXPECT_EQ(c.err, r.err) << c.text;
    }
}

}  // namespace
}  // namespace kelvra
