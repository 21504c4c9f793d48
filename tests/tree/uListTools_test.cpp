// The local walker against real temporary trees, and the snapshot
// comparison against tables and against a plain linear-scan reference.
#include "tree/uListTools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "text/Files.h"
#include "text/StrSearch.h"
#include "TestSupport.h"
#include "text/TextCase.h"

namespace kelvra {
namespace {

using test::TempDir;
using test::WriteFile;
using test::MakeDirs;

std::vector<std::string> Lines(const StringList& l) { return l.lines(); }

// Sorts a copy by byte value, so the caller's order stays as it was. The expected lists of the
// walker tests are written in this order and not in walk order: "/a/b.txt=3" stands before "/a=-1"
// because "/" is 0x2F and "=" is 0x3D.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// "path=size" of every line, stamps dropped, sorted.
std::vector<std::string> PathsAndSizes(const StringList& l) {
    std::vector<std::string> out;
    // Cuts at the first "@": "/a/b.txt=3@20240101T120000" becomes "/a/b.txt=3". A line without "@"
    // stays whole, since find then gives npos.
    for (const std::string& line : l.lines()) out.push_back(line.substr(0, line.find('@')));
    return Sorted(out);
}

// Walks into a fresh list and adds the trailing slash to the root, so callers pass the bare
// folder. With issues left null the caller asks for no report.
StringList Snapshot(const std::string& dir, const std::string& masks = "",
                    WalkIssues* issues = nullptr) {
    StringList list;
    GetLocalFileList(dir + "/", masks, list, issues);
    return list;
}

// Sorted because issues turn up in directory order, which the file system chooses; the expected
// texts can then be written as a fixed list.
std::vector<std::string> IssueTexts(const WalkIssues& issues) {
    std::vector<std::string> out;
    for (const WalkIssue& i : issues) out.push_back(i.path + ": " + i.reason);
    return Sorted(out);
}

// Sets access and modification time to whole seconds. With AT_SYMLINK_NOFOLLOW a link gets the
// time itself and its target is left alone. The ASSERT leaves only this helper, so the calling
// test goes on after a failure.
void SetMtime(const std::string& path, time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// Builds the instant with timegm, which reads the fields as UTC whatever TZ says, so the value is
// the same inside and outside a ScopedTZ. struct tm counts years from 1900 and months from 0:
// March 2024 is stored as 124 and 2.
time_t Utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// Switches the time zone of the whole process for one scope and puts the former one back. TZ is
// shared by all threads, so the object has to be made before a walk starts its threads and must
// outlive them.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* tz) {
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // getenv gave. The comma makes both assignments part of the one if.
        if (const char* old = std::getenv("TZ")) old_ = old, hadOld_ = true;
        setenv("TZ", tz, 1);
        // The C library keeps the zone it has read; tzset makes it read the changed variable, as
        // localtime_r isn't required to do that itself.
        tzset();
    }
    ~ScopedTZ() {
        // An unset TZ and an empty one mean different zones, so hadOld_ decides between restoring
        // the value and removing the variable.
        if (hadOld_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool hadOld_ = false;
};

// --- local walker ----------------------------------------------------------

TEST(GetLocalFileList, SkipsDotNamesAndWritesFolderBeforeItsContent) {
    TempDir t;
    WriteFile(t / ".kelvra/ftp.ini", "FTPHost=x\r\n");
    WriteFile(t / ".htaccess", "deny");
    WriteFile(t / ".svn/entries", "x");
    WriteFile(t / "a/.hidden", "x");
    WriteFile(t / "a/b.txt", "abc");
    WriteFile(t / "a/sub/c.txt", "hello");
    WriteFile(t / "z.txt", "");
    MakeDirs(t / "empty");

    StringList list;
    // A line put in before the walk shows that the walker appends to the list and doesn't clear
    // it.
    list.Add("kept=1@20000101T000000");
    WalkIssues issues;
    GetLocalFileList(t.path() + "/", "", list, &issues);

    // Stops the test here if the list is empty, since the next line reads element 0.
    ASSERT_GE(list.Count(), 1);
    EXPECT_EQ("kept=1@20000101T000000", list[0]) << "lines held before stay in front";
    // The earlier line goes, so that the checks below see only what the walk wrote.
    list.lines().erase(list.lines().begin());
    EXPECT_EQ((std::vector<std::string>{"/a/b.txt=3", "/a/sub/c.txt=5", "/a/sub=-1", "/a=-1",
                                        "/empty=-1", "/z.txt=0"}),
              PathsAndSizes(list));
    EXPECT_TRUE(issues.empty());

    // Pre-order: every line's folder stands before it, and a folder's
    // content follows it without a gap.
    const std::regex stamp(R"(.*@\d{8}T\d{5}[02468]$)");
    // Catches a path written twice: insert gives false in its second member for a path already
    // held.
    std::set<std::string> seen;
    std::vector<std::string> open;  // folders whose content may still follow
    for (const std::string& line : Lines(list)) {
        // The last digit must be even because stamps are cut to two-second steps.
        EXPECT_TRUE(std::regex_match(line, stamp)) << line;
        std::string path = line.substr(0, line.find('='));
        // The part before the last slash: "/a/b.txt" gives "/a", and "/a" gives the empty string,
        // which stands for the root. For an entry of the root the loop below closes all open
        // folders.
        std::string parent = path.substr(0, path.rfind('/'));
        while (!open.empty() && open.back() != parent) open.pop_back();
        if (!parent.empty()) {
            // The loop above has closed folders until the parent was on top. After "/a", "/a/sub",
            // "/a/b.txt" only "/a" is open, so a late "/a/sub/c.txt" would find no "/a/sub", empty
            // the stack and fail here.
            EXPECT_FALSE(open.empty()) << path << " not right after its folder";
        }
        // Size -1 marks a folder. It is pushed after its own parent check, so the lines that
        // follow may name it as their parent.
        if (line.find("=-1@") != std::string::npos) open.push_back(path);
        EXPECT_TRUE(seen.insert(path).second) << path;
    }
}

TEST(GetLocalFileList, RootsWithoutEntries) {
    TempDir t;
    WriteFile(t / ".kelvra/ftp.ini", "");
    WalkIssues issues;
    // The root itself gets no line, so a tree whose single entry is skipped gives an empty list
    // and no issue.
    EXPECT_TRUE(Snapshot(t.path(), "", &issues).Empty()) << "only the metadata folder";
    EXPECT_TRUE(issues.empty());

    StringList list;
    GetLocalFileList(t / "missing/", "", list, &issues);
    EXPECT_TRUE(list.Empty()) << "a root that doesn't exist";
    // A root that can't be opened is reported under the path "/" with the system's error text. The
    // call itself returns normally and leaves the list empty.
    EXPECT_EQ((WalkIssues{{"/", "folder can't be listed: No such file or directory"}}), issues);
}

// The progress sees the entries every 256 and once at the end, whatever
// the number of threads.
TEST(GetLocalFileList, ProgressCountsTheEntries) {
    TempDir t;
    for (int d = 0; d < 6; ++d)
        for (int f = 0; f < 100; ++f)
            WriteFile(t / ("d" + std::to_string(d) + "/f" + std::to_string(f)), "x");
    for (int threads : {1, 4}) {
        WalkOptions options;
        options.localThreads = threads;
        StringList list;
        std::vector<int64_t> seen;
        GetLocalFileList(t.path() + "/", LocalWalkRule(), list, nullptr,
                         [&seen](int64_t n) { seen.push_back(n); }, options);
        // 6 folder lines and 600 file lines; the root isn't counted.
        EXPECT_EQ(list.Count(), 606);
        // 606 is twice 256 and 94 more, so two full steps are reported and then the total.
        // Comparing the whole vector also proves that the numbers come in rising order and that
        // none is sent twice when four threads list.
        EXPECT_EQ(seen, (std::vector<int64_t>{256, 512, 606})) << threads << " threads";
    }
}

// With DotFiles the walk takes dot names like any other, but "." and "..",
// the metadata folder's name (at any depth) and temporary files; masks
// still apply to them.
TEST(GetLocalFileList, DotFilesTakesDotNamesButItsOwn) {
    TempDir t;
    WriteFile(t / ".kelvra/ftp.ini", "FTPHost=x\r\n");
    WriteFile(t / ".htaccess", "deny");
    WriteFile(t / ".well-known/acme", "token");
    WriteFile(t / "a/.user.ini", "x");
    WriteFile(t / "a/.kelvra/last.local", "x");
    // The name comes from TemporaryName and isn't spelled out here, so the test keeps to the form
    // the program itself gives its temporary files.
    WriteFile(t / ("a/" + TemporaryName("b.txt")), "partial");
    WriteFile(t / ".git/config", "x");
    StringList list;
    WalkIssues issues;
    // The second argument switches dot names on. "/.git" is then an ordinary name, and only the
    // mask keeps that folder and its config out of the result.
    GetLocalFileList(t.path() + "/", LocalWalkRule("/.git", true), list, &issues);
    EXPECT_EQ((std::vector<std::string>{"/.htaccess=4", "/.well-known/acme=5", "/.well-known=-1",
                                        "/a/.user.ini=1", "/a=-1"}),
              PathsAndSizes(list));
    EXPECT_TRUE(issues.empty());
}

// The rule each side's writers apply is the walk's: a path is recorded when
// every name on its way is taken.
TEST(WalkRule, RecordsWhatTheWalkRecords) {
    struct Case {
        const char* path;
        bool local, localDots, remote;
        bool masked = false;  // by "*/logs": recorded by all without the mask
    };
    // The sides differ in two places. The metadata folder's name is refused by the local rules at
    // each depth tried, by the remote rule only directly under the root. Control characters other
    // than a line break are refused by the remote rule alone. The "\x9b" literal is split before
    // "b" because a hex escape would take that letter as a further digit.
    const Case cases[] = {
        {"/a/b.txt", true, true, true},
        {"/.htaccess", false, true, true},
        {"/.well-known/acme", false, true, true},
        {"/sub/.user.ini", false, true, true},
        {"/.kelvra", false, false, false},
        {"/.kelvra/ftp.ini", false, false, false},
        {"/sub/.kelvra", false, false, true},
        {"/sub/.x.kelvra-0123abcd", false, false, false},
        {"/logs/x.log", false, false, false, true},  // a masked folder above it
        {"/a/logs", false, false, false, true},
        {"/logsa/x", true, true, true},
        {"/a\rb", false, false, false},
        {"/a\x01b", true, true, false},  // a control character from a server
        {"/a\xc2\x9b" "b", true, true, false},  // and a C1 one in UTF-8
        {"/\xc3\x89t\xc3\xa9/x", true, true, true},
        {"/a/./b", false, false, false},
        {"/a//b", false, false, false},
        {"no-slash", false, false, false},
        {"/", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LocalWalkRule("*/logs").Records(c.path), c.local) << c.path;
        EXPECT_EQ(LocalWalkRule("*/logs", true).Records(c.path), c.localDots) << c.path;
        EXPECT_EQ(RemoteWalkRule("*/logs").Records(c.path), c.remote) << c.path;
        // Without masks (where a plain path is answered in one pass).
        EXPECT_EQ(LocalWalkRule().Records(c.path), c.masked || c.local) << c.path;
        // The mask is gone in this group, so the rows marked masked turn to true. "/logs/x.log" is
        // false for all rules with the mask and true for all without it; the other rows keep their
        // answers.
        EXPECT_EQ(LocalWalkRule("", true).Records(c.path), c.masked || c.localDots) << c.path;
        EXPECT_EQ(RemoteWalkRule().Records(c.path), c.masked || c.remote) << c.path;
    }
    // The server's limits: a name of 256 bytes, a path of more than 4096.
    EXPECT_FALSE(RemoteWalkRule().Records("/" + std::string(256, 'n')));
    std::string deep;
    // Each round adds 251 bytes, so 17 rounds give 4267. No single name reaches 256 bytes, which
    // leaves the length of the whole path as the one thing that can refuse it.
    for (int i = 0; i < 17; ++i) deep += "/" + std::string(250, 'd');
    // Exactly 4096 bytes: 16 full names take 4016, then a slash and 79 letters. This is the
    // longest path still taken.
    EXPECT_TRUE(RemoteWalkRule().Records(deep.substr(0, 4096)));
    EXPECT_FALSE(RemoteWalkRule().Records(deep));
}

TEST(GetLocalFileList, MasksLeaveOutPathsAndTheSubtreesOfFolders) {
    TempDir t;
    for (const char* f : {"bin/tool", "src/bin/x", "src/a.obj", "src/main.c", "deep/er/b.OBJ",
                          "binaries/z", "obj/keep.c"})
        WriteFile(t / f, "1");
    EXPECT_EQ((std::vector<std::string>{"/binaries/z=1", "/binaries=-1", "/deep/er=-1", "/deep=-1",
                                        "/obj/keep.c=1", "/obj=-1", "/src/main.c=1", "/src=-1"}),
              PathsAndSizes(Snapshot(t.path(), "*/bin;*.obj")));
}

// Holds the prepared matcher against the plain function instead of against fixed answers. A row
// therefore doesn't say whether it matches, only that both must agree, and a change to the mask
// rules has to be made in both places.
TEST(MaskMatcher, GivesTheResultsOfMatchesMaskList) {
    struct Case {
        const char* text;
        const char* path;
        const char* masks;
    };
    // The rows go through the shapes a mask can take: equal text, prefix, suffix, contained text
    // and general wildcards, along with empty masks in a list. The long s in "/aſ" takes two bytes
    // but upper-cases to the one-byte "S", so a suffix can't be found by comparing byte lengths of
    // the original text.
    const Case cases[] = {
        {"case ignored", "/src/Main.PAS", "*.pas"},
        {"second mask", "/a.bak", "*.tmp;*.bak"},
        {"blank belongs to mask", "/a.bak", "*.tmp; *.bak"},
        {"empty list", "/a.bak", ""},
        {"empty middle mask", "/x", "*.tmp;;/x"},
        {"trailing separator", "/x", "/x;"},
        {"only separator", "", ";"},
        {"sets", "/B]", "/[A-]];/[^abc]"},
        {"accented letters", "/Été/ÉCOLE", "/été/*;/x"},
        {"folder mask", "/x/bin/tool.exe", "*/bin"},
        {"suffix over a letter that upper-cases to ASCII", "/aſ", "*S"},
        {"suffix longer than the text", "/a", "*.obj"},
        {"suffix after an invalid byte", "/a\xff.obj", "*.OBJ"},
        {"prefix", "/Dir/sub", "/dir*"},
        {"prefix longer than the text", "/d", "/dir*"},
        {"contains", "/a/CVS/b", "*/cvs/*"},
        {"contains, not there", "/a/CVSb", "*/cvs/*"},
        {"equal", "/X", "/x"},
        {"empty mask", "/a", ""},
        {"empty mask, empty text", "", ";x"},
        {"star only", "", "*"},
        {"two stars", "/a", "**"},
        {"inner star", "/a/b/c", "/a*c"},
        {"question mark", "/ab", "/a?"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchesMaskList(c.path, c.masks), MaskMatcher(c.masks).Matches(c.path)) << c.text;
}

TEST(GetLocalFileList, SizesOfFilesFoldersAndSparseFiles) {
    TempDir t;
    WriteFile(t / "empty.txt", "");
    WriteFile(t / "four.bin", "1234");
    MakeDirs(t / "dir");
    int fd = open((t / "big.img").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the file takes almost no disk space. The size is
    // above 4294967295 and would come out wrong if it passed through a 32-bit number on its way
    // into the line.
    ASSERT_EQ(0, ftruncate(fd, 5368709120LL));  // 5 GiB, sparse
    close(fd);
    EXPECT_EQ((std::vector<std::string>{"/big.img=5368709120", "/dir=-1", "/empty.txt=0",
                                        "/four.bin=4"}),
              PathsAndSizes(Snapshot(t.path())));
}

// Each stamp is local time at the offset in force at the file's own time, not at the time of the
// walk, and odd seconds are cut to even ones.
TEST(GetLocalFileList, StampsUseTheOffsetOfTheEntrysOwnDate) {
    struct Case {
        const char* text;
        time_t utc;
        const char* stamp;
    };
    struct Zone {
        const char* tz;
        std::vector<Case> cases;
    };
    // In Berlin 00:59:59 UTC on 31 March is 01:59:58 at +1 hour, and one second later 01:00:00 UTC
    // is 03:00:00 at +2. In Kathmandu 18:29:59 UTC gives 23:59:58, and 18:30:00 gives 00:15:00 of
    // the next day. An offset remembered for a whole UTC hour would be wrong for one half of that
    // hour.
    const Zone zones[] = {
        {"Europe/Berlin",
         {
             {"winter", Utc(2024, 1, 15, 10, 15, 37), "20240115T111536"},
             {"summer", Utc(2024, 7, 1, 10, 15, 37), "20240701T121536"},
             {"last second of winter time", Utc(2024, 3, 31, 0, 59, 59), "20240331T015958"},
             {"first second of summer time", Utc(2024, 3, 31, 1, 0, 0), "20240331T030000"},
             {"last summer second", Utc(2024, 10, 27, 0, 59, 59), "20241027T025958"},
             {"second winter second", Utc(2024, 10, 27, 1, 0, 1), "20241027T020000"},
             {"same hour as winter case", Utc(2024, 1, 15, 10, 59, 59), "20240115T115958"},
         }},
        // +05:30 became +05:45 at 18:30 UTC: a change in the middle of an hour.
        {"Asia/Kathmandu",
         {
             {"hour of the change, before it", Utc(1985, 12, 31, 18, 10, 0), "19851231T234000"},
             {"last second before", Utc(1985, 12, 31, 18, 29, 59), "19851231T235958"},
             {"first second after", Utc(1985, 12, 31, 18, 30, 0), "19860101T001500"},
             {"hour of the change, after it", Utc(1985, 12, 31, 18, 50, 0), "19860101T003500"},
             {"next hour", Utc(1985, 12, 31, 19, 0, 1), "19860101T004500"},
         }},
    };
    for (const Zone& z : zones) {
        // Set before the files are walked and undone at the end of each round, so one zone can't
        // leak into the next.
        ScopedTZ tz(z.tz);
        TempDir t;
        std::vector<std::string> expected;
        int n = 0;
        for (const Case& c : z.cases) {
            std::string name = "f" + std::to_string(n++);
            WriteFile(t / name, "x");
            // Comes after WriteFile, because writing the file sets its modification time to now.
            SetMtime(t / name, c.utc);
            // The case's text is added to the line, so that a mismatch names the case and not just
            // two stamps.
            expected.push_back("/" + name + "=1@" + c.stamp + "  " + c.text);
        }
        StringList list = Snapshot(t.path());
        std::vector<std::string> got;
        for (const std::string& line : list.lines()) {
            // Leaves out "/f" and lets stoi stop at the "=": "/f3=1@..." gives 3, the index of the
            // case the file was made for.
            int i = std::stoi(line.substr(2));
            got.push_back(line + "  " + z.cases[static_cast<size_t>(i)].text);
        }
        EXPECT_EQ(Sorted(expected), Sorted(got)) << z.tz;
    }
}

TEST(GetLocalFileList, NamesALineCantHoldAreLeftOutAndReported) {
    TempDir t;
    WriteFile(t / "a=b.txt", "x");
    WriteFile(t / "x=y/inside.txt", "x");
    WriteFile(t / "line\nbreak", "x");
    WriteFile(t / "carriage\rreturn", "x");
    WriteFile(t / "ok.txt", "x");
    WalkIssues issues;
    // The folder "x=y" is left out as a whole. Its inside.txt appears neither in the list nor
    // among the issues, so one bad folder name gives one report.
    EXPECT_EQ((std::vector<std::string>{"/ok.txt=1"}), PathsAndSizes(Snapshot(t.path(), "", &issues)));
    EXPECT_EQ((std::vector<std::string>{
                  "/a=b.txt: the name holds \"=\", which a snapshot line can't hold; left out",
                  "/carriage\rreturn: the name holds a line break, which a snapshot line can't "
                  "hold; left out",
                  "/line\nbreak: the name holds a line break, which a snapshot line can't hold; "
                  "left out",
                  "/x=y: the name holds \"=\", which a snapshot line can't hold; left out",
              }),
              IssueTexts(issues));

    issues.clear();
    // The mask covers the two names that hold "=", so of the four issues above only the two line
    // breaks remain. Masks therefore have to be applied before a name is judged.
    Snapshot(t.path(), "*=*", &issues);
    EXPECT_EQ(2u, issues.size()) << "a masked name is not reported";
}

// Links are followed: one to a file is recorded with the target's size, one to a folder as a
// folder with its content, even when the target lies outside the tree. A link to a folder that is
// already on the way down is refused, as following it would never end.
TEST(GetLocalFileList, SymbolicLinks) {
    TempDir t, outside;
    WriteFile(t / "real/f.txt", "12345");
    WriteFile(outside / "o.txt", "12");
    ASSERT_EQ(0, symlink("real", (t / "linkdir").c_str()));
    // Points from "real" to the root. The walk meets it twice, as "/real/up" and through the other
    // link as "/linkdir/up", and must refuse it both times.
    ASSERT_EQ(0, symlink("..", (t / "real/up").c_str()));
    ASSERT_EQ(0, symlink("real/f.txt", (t / "filelink").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (t / "broken").c_str()));
    // A link to itself. Resolving it fails with the system's "Too many levels" error, and so it is
    // reported apart from a broken link, whose target is simply missing.
    ASSERT_EQ(0, symlink("self", (t / "self").c_str()));
    ASSERT_EQ(0, symlink(outside.path().c_str(), (t / "out").c_str()));

    WalkIssues issues;
    EXPECT_EQ((std::vector<std::string>{"/filelink=5", "/linkdir/f.txt=5", "/linkdir=-1",
                                        "/out/o.txt=2", "/out=-1", "/real/f.txt=5", "/real=-1"}),
              PathsAndSizes(Snapshot(t.path(), "", &issues)));
    EXPECT_EQ((std::vector<std::string>{
                  "/broken: broken symbolic link; left out",
                  "/linkdir/up: symbolic link leads back to a folder above it; left out",
                  "/real/up: symbolic link leads back to a folder above it; left out",
                  "/self: can't be read: Too many levels of symbolic links; left out",
              }),
              IssueTexts(issues));
}

TEST(GetLocalFileList, PipesAndSocketsAreLeftOutAndReported) {
    TempDir t;
    WriteFile(t / "a.txt", "x");
    // Nobody writes to this pipe. A plain blocking open for reading would wait forever, so the
    // walker has to tell the type of the entry without opening it that way.
    ASSERT_EQ(0, mkfifo((t / "pipe").c_str(), 0644));
    WalkIssues issues;
    EXPECT_EQ((std::vector<std::string>{"/a.txt=1"}), PathsAndSizes(Snapshot(t.path(), "", &issues)));
    EXPECT_EQ((std::vector<std::string>{"/pipe: not a regular file (a pipe, socket or device); left out"}),
              IssueTexts(issues));
}

// Root reads every folder; the test walks as "nobody" to meet a folder that
// can't be listed.
class AsNobody {
public:
    // Changes only the effective user id, and only when the tests run as root; the real id stays
    // 0, which allows the way back. Threads started while the object lives take over the lowered
    // id, so the walker's own threads are bound by it too. For an ordinary user nothing changes
    // and active_ stays false.
    AsNobody() {
        if (geteuid() == 0) active_ = seteuid(65534) == 0;
    }
    ~AsNobody() {
        // Checked because a test process that stayed "nobody" would fail in later tests for
        // reasons that have nothing to do with them.
        if (active_) {
            EXPECT_EQ(0, seteuid(0));
        }
    }

private:
    bool active_ = false;
};

TEST(GetLocalFileList, FoldersThatCantBeReadAreReported) {
    TempDir t;
    // The walk as "nobody" must be able to enter the root, whatever mode the temporary folder was
    // made with.
    ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
    WriteFile(t / "locked/secret.txt", "x");
    WriteFile(t / "nosearch/hidden.txt", "x");
    WriteFile(t / "open/a.txt", "x");
    ASSERT_EQ(0, chmod((t / "open").c_str(), 0755));
    // The rights are taken away after the files are written, since without root the test couldn't
    // write into these folders any more.
    ASSERT_EQ(0, chmod((t / "locked").c_str(), 0));
    // Read without search permission: the names in the folder can be listed, but the entries can't
    // be examined. The issue therefore names hidden.txt, while for "locked" it names the folder.
    ASSERT_EQ(0, chmod((t / "nosearch").c_str(), 0444));
    StringList list;
    WalkIssues issues;
    {
        // The inner block ends before the modes are restored, because only the owner of the
        // folders, or root, may change them.
        AsNobody nobody;
        GetLocalFileList(t.path() + "/", "", list, &issues);
    }
    chmod((t / "locked").c_str(), 0755);
    chmod((t / "nosearch").c_str(), 0755);
    // Both closed folders keep their own line. Only their content is missing, and the issues say
    // so.
    EXPECT_EQ((std::vector<std::string>{"/locked=-1", "/nosearch=-1", "/open/a.txt=1", "/open=-1"}),
              PathsAndSizes(list));
    EXPECT_EQ((std::vector<std::string>{
                  "/locked: folder can't be listed: Permission denied; its content is left out",
                  "/nosearch/hidden.txt: can't be read: Permission denied; left out",
              }),
              IssueTexts(issues));
}

// A tree holding every case the walker treats specially, spread over enough
// folders that several listing threads meet them at once: dot names, masked
// files and folders, names a line can't hold, links (to files, to folders,
// broken, to themselves, back to the root and to a folder above), a pipe,
// folders that can't be listed or searched, and a chain of folders whose path
// is longer than the system takes in one call.
class SpecialTree {
public:
    // Uses EXPECT throughout, because ASSERT returns from the function and can't be used in a
    // constructor. The deep chain needs ASSERT and is built in a void method for that reason.
    SpecialTree() {
        const std::string r = t_.path();
        EXPECT_EQ(0, chmod(r.c_str(), 0755));
        for (int a = 0; a < 12; ++a) {
            const std::string top = r + "/top" + std::to_string(a);
            for (int b = 0; b < 12; ++b) {
                const std::string sub = top + "/sub" + std::to_string(b);
                for (int f = 0; f < 4; ++f) {
                    const std::string file = sub + "/f" + std::to_string(f) + ".txt";
                    // The size equals the file's number, 0 to 3 bytes, so an empty file stands in
                    // each subfolder.
                    WriteFile(file, std::string(f, 'x'));
                    // Stamps over 60 years, so that threads fill the shared
                    // offset cache at once, some on days of a change of time.
                    const int k = (a * 12 + b) * 4 + f;
                    // k is different for each of the 576 files, from 0 to 575. Each seventh file
                    // lies 0 to 2 seconds after the last winter second in Berlin. The others are
                    // 3407 * 977 = 3328639 seconds apart, about 38 days, and run from 1975 into
                    // 2035.
                    SetMtime(file, k % 7 == 0 ? Utc(2024, 3, 31, 0, 59, 59) + k % 3
                                              : Utc(1975, 1, 1, 0, 0, 0) + k * 3407LL * 977);
                }
            }
            WriteFile(top + "/.hidden/in.txt", "x");
            WriteFile(top + "/bin/tool", "x");
            WriteFile(top + "/sub3/x.obj", "x");
            WriteFile(top + "/sub4/a=b", "x");
            WriteFile(top + "/sub5/c=d/in.txt", "x");
            WriteFile(top + "/sub6/line\nbreak", "x");
            // Leads to a sibling folder, not to one above, so the walk follows it and lists the
            // four files of sub0 a second time under "to-sub0".
            EXPECT_EQ(0, symlink("../sub0", (top + "/sub7/to-sub0").c_str()));
            EXPECT_EQ(0, symlink("..", (top + "/sub8/up").c_str()));
            // An absolute target, while the link before it is relative. Both lead to a folder
            // above, so the walker has to recognise the folder itself and not the text of the
            // link.
            EXPECT_EQ(0, symlink(r.c_str(), (top + "/sub9/root").c_str()));
            EXPECT_EQ(0, symlink("nowhere", (top + "/sub10/broken").c_str()));
            EXPECT_EQ(0, symlink("self", (top + "/sub10/self").c_str()));
            EXPECT_EQ(0, symlink("f1.txt", (top + "/sub11/filelink").c_str()));
            EXPECT_EQ(0, mkfifo((top + "/sub11/pipe").c_str(), 0644));
        }
        WriteFile(r + "/top2/locked/secret.txt", "x");
        WriteFile(r + "/top3/nosearch/hidden.txt", "x");
        // These two folders exist once each, unlike the cases above, which stand in all twelve top
        // folders. The expected counts below depend on that.
        EXPECT_EQ(0, chmod((r + "/top2/locked").c_str(), 0));
        EXPECT_EQ(0, chmod((r + "/top3/nosearch").c_str(), 0444));
        MakeDeepChain(r + "/top5");
    }
    // Gives back the rights so that the tree can be removed. The order is right by itself: this
    // body runs first, and the member t_ is destroyed after it.
    ~SpecialTree() {
        chmod((t_.path() + "/top2/locked").c_str(), 0755);
        chmod((t_.path() + "/top3/nosearch").c_str(), 0755);
    }
    const std::string& path() const { return t_.path(); }
    static constexpr const char* kMasks = "*/bin;*.obj";
    std::string deepFile;  // relative path of the file at the chain's end

private:
    // 24 folders of 200-byte names, made one below the other (a single path
    // that long can't be passed to mkdir), and a file in the last.
    void MakeDeepChain(const std::string& under) {
        // 24 names with their slashes take 4824 bytes, more than the 4096 Linux accepts in one
        // path.
        const std::string name(200, 'n');
        int fd = open(under.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        // Paths in a snapshot start at the root with a slash, so the chain's path starts with
        // "/top5" and leaves out the temporary folder.
        deepFile = "/top5";
        for (int i = 0; i < 24; ++i) {
            ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0755));
            int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            // The parent is closed as soon as the child is open, so one descriptor is held however
            // long the chain gets. Closing comes before the check, so a failed openat doesn't
            // leave the parent open.
            close(fd);
            ASSERT_GE(next, 0);
            fd = next;
            deepFile += "/" + name;
        }
        int file = openat(fd, "end.txt", O_WRONLY | O_CREAT, 0644);
        close(fd);
        ASSERT_GE(file, 0);
        ASSERT_EQ(3, write(file, "abc", 3));
        close(file);
        deepFile += "/end.txt";
    }
    TempDir t_;
};

// The paths of a plain recursive readdir, in its order, entering exactly the
// folders the snapshot has a folder line for: what the snapshot's order must
// be once filtered to the paths it holds.
void ReaddirOrder(int fd, const std::string& rel, const std::set<std::string>& folders,
                  std::vector<std::string>& out) {
    // On success the stream owns the descriptor and closedir closes it. On failure it still
    // belongs to this function, which has to close it.
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    while (struct dirent* de = readdir(d)) {
        const std::string path = rel + "/" + de->d_name;
        // Drops hidden names and also "." and "..", without which the recursion would not end.
        if (de->d_name[0] == '.') continue;
        out.push_back(path);
        if (folders.count(path)) {
            // Opens by the single name relative to the current folder, so the long chain can be
            // entered too. Links to folders are followed as in the walk, and the set of folders,
            // which holds no link leading back up, keeps this from running in circles.
            int child = openat(dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY);
            if (child >= 0) ReaddirOrder(child, path, folders, out);
        }
    }
    closedir(d);
}

TEST(GetLocalFileList, ThreadedWalksGiveTheSerialWalkLineForLine) {
    SpecialTree tree;
    struct Walk {
        std::vector<std::string> lines;
        WalkIssues issues;
    };
    ScopedTZ tz("Europe/Berlin");
    // One complete walk with the given number of threads, always over the same tree and with the
    // same masks. AsNobody covers just the call, so the remaining checks run with the rights the
    // test started with.
    auto walk = [&](int threads) {
        WalkOptions options;
        options.localThreads = threads;
        Walk w;
        StringList list;
        list.Add("kept");
        {
            AsNobody nobody;
            GetLocalFileList(tree.path() + "/", LocalWalkRule(SpecialTree::kMasks), list, &w.issues, {}, options);
        }
        w.lines = list.lines();
        return w;
    };
    const Walk serial = walk(1);

    // The serial walk itself: readdir order in pre-order, each folder right
    // before its content, and the special cases handled.
    ASSERT_FALSE(serial.lines.empty());
    EXPECT_EQ("kept", serial.lines.front());
    std::vector<std::string> paths;
    std::set<std::string> folders;
    // Starts at 1 to pass over "kept", which is no line of the walk.
    for (size_t i = 1; i < serial.lines.size(); ++i) {
        const std::string& line = serial.lines[i];
        const std::string path = line.substr(0, line.find('='));
        paths.push_back(path);
        if (line.find("=-1@") != std::string::npos) folders.insert(path);
    }
    std::vector<std::string> expected;
    // Runs without AsNobody, so as root it also gets into "locked" and "nosearch". The filter
    // below removes what the walk couldn't see there, together with masked and reported names.
    ReaddirOrder(open(tree.path().c_str(), O_RDONLY | O_DIRECTORY), "", folders, expected);
    std::set<std::string> listed(paths.begin(), paths.end());
    expected.erase(std::remove_if(expected.begin(), expected.end(),
                                  [&](const std::string& p) { return !listed.count(p); }),
                   expected.end());
    // Compares order as well as content: both sides come from the same directory order, so a
    // folder's content in the wrong place fails here even if no line is missing.
    EXPECT_EQ(expected, paths);
    EXPECT_TRUE(listed.count(tree.deepFile)) << "the file at the end of the long chain";
    EXPECT_TRUE(listed.count("/top4/sub7/to-sub0/f3.txt"));
    EXPECT_TRUE(listed.count("/top4/sub11/filelink"));
    // The file with k = 0: no bytes, and the time 00:59:59 UTC on 31 March 2024, which is 01:59:59
    // in Berlin and is cut to the even second.
    EXPECT_NE(std::find(serial.lines.begin(), serial.lines.end(), "/top0/sub0/f0.txt=0@20240331T015958"),
              serial.lines.end());
    EXPECT_FALSE(listed.count("/top4/bin"));
    EXPECT_FALSE(listed.count("/top4/sub3/x.obj"));
    // Per top folder: itself, 12 subfolders of 4 files, the link to sub0 with
    // its 4 files, the file link; then locked, nosearch and the chain.
    EXPECT_EQ(12u * (1 + 12 + 12 * 4 + 5 + 1) + 2 + 25, paths.size());
    // Counts by reason and not by path, as most cases occur once per top folder. Two reasons reach
    // 24 because each top folder has two of them: the links "up" and "root", and the names "a=b"
    // and "c=d". Masked and hidden entries must not show up here.
    std::map<std::string, int> reasons;
    for (const WalkIssue& i : serial.issues) ++reasons[i.reason];
    EXPECT_EQ((std::map<std::string, int>{
                  {"broken symbolic link; left out", 12},
                  {"can't be read: Permission denied; left out", 1},
                  {"can't be read: Too many levels of symbolic links; left out", 12},
                  {"folder can't be listed: Permission denied; its content is left out", 1},
                  {"not a regular file (a pipe, socket or device); left out", 12},
                  {"symbolic link leads back to a folder above it; left out", 24},
                  {"the name holds \"=\", which a snapshot line can't hold; left out", 24},
                  {"the name holds a line break, which a snapshot line can't hold; left out", 12},
              }),
              reasons);

    // Threads change nothing, however the folders fall to them.
    for (int threads : {2, 3, 8, 0}) {
        // Which thread gets which folder differs from run to run, so each number of threads is
        // tried several times.
        for (int round = 0; round < 4; ++round) {
            const Walk threaded = walk(threads);
            EXPECT_EQ(serial.lines, threaded.lines) << threads << " threads, round " << round;
            // The issues are compared unsorted, so threads must also keep them in the serial
            // walk's order.
            EXPECT_EQ(serial.issues, threaded.issues) << threads << " threads, round " << round;
        }
    }
}

// --- comparison ------------------------------------------------------------

StringList ListOf(std::vector<std::string> lines) {
    StringList l;
    // Puts the lines in as they are, duplicates and malformed ones included, in the order the test
    // wrote them.
    l.lines() = std::move(lines);
    return l;
}

TEST(CompareFileLists, Cases) {
    struct Case {
        const char* text;
        std::vector<std::string> oldLines, newLines, changes;
    };
    // The two values differ by two seconds, the smallest step a stamp can show.
    const char* v1 = "=10@20240101T120000";
    const char* v2 = "=10@20240101T120002";
    auto L = [](const char* path, const char* value) { return std::string(path) + value; };
    // A byte-equal name wins over one equal ignoring case: old "/a=1" pairs with new "/a=2"
    // although "/A=1" stands before it and has the same value, which gives "/A=new" and "/a=mod".
    // A pair that differs in case only is reported under its old name. The result is sorted as if
    // upper-cased, so "_" (0x5F) comes after "B" (0x42).
    const Case cases[] = {
        {"both empty", {}, {}, {}},
        {"empty old", {}, {"/b=-1@20240101T120000", "/a=5@20240101T120000", "/b/c=7@20240101T120000"},
         {"/a=new", "/b=new", "/b/c=new"}},
        {"empty new, folder before its content", {"/d/f=1@T", "/d=-1@T", "/c=1@T"}, {},
         {"/c=del", "/d=del", "/d/f=del"}},
        {"stamp changed", {L("/a.txt", v1)}, {L("/a.txt", v2)}, {"/a.txt=mod"}},
        {"equal lines", {L("/a.txt", v1)}, {L("/a.txt", v1)}, {}},
        {"case only, equal values", {L("/Readme.txt", v1)}, {L("/README.txt", v1)}, {}},
        {"case only, values differ: old name", {L("/Readme.txt", v1)}, {L("/README.txt", v2)},
         {"/Readme.txt=mod"}},
        {"a and A on both sides", {"/a=1@T", "/A=2@T"}, {"/a=1@T", "/A=2@T"}, {}},
        {"byte-equal name preferred", {"/a=1@T"}, {"/A=1@T", "/a=2@T"}, {"/A=new", "/a=mod"}},
        {"first remaining line of new", {"/x=1@T"}, {"/x=2@T", "/x=1@T"}, {"/x=mod", "/x=new"}},
        {"case pairing takes the first", {"/f=1@T"}, {"/F=2@T", "/F=1@T"}, {"/F=new", "/f=mod"}},
        {"accented letters", {"/Été.txt=1@T"}, {"/éTÉ.TXT=1@T"}, {}},
        {"dotless i upper-cases to I", {"/fıle=1@T"}, {"/FILE=1@T"}, {}},
        {"mixed moves", {"/keep=1@T", "/gone=1@T", "/chg=1@T"}, {"/chg=2@T", "/keep=1@T", "/add=1@T"},
         {"/add=new", "/chg=mod", "/gone=del"}},
        {"prefix sorts first", {},
         {"/a/b=1@T", "/b=1@T", "/a b=1@T", "/_x=1@T", "/A=-1@T", "/a-c=1@T"},
         {"/A=new", "/a b=new", "/a-c=new", "/a/b=new", "/b=new", "/_x=new"}},
        {"line without =", {"junk"}, {}, {"=del"}},
    };
    for (const Case& c : cases) {
        const StringList oldList = ListOf(c.oldLines), newList = ListOf(c.newLines);
        StringList out;
        // A line from an earlier use; it must be gone afterwards, as the function replaces the
        // content of the output list.
        out.Add("stale=new");
        CompareFileLists(oldList, newList, out);
        EXPECT_EQ(c.changes, Lines(out)) << c.text;
        // This function must leave both inputs as they were, unlike DiffFileLists, which uses them
        // up.
        EXPECT_EQ(c.oldLines, Lines(oldList)) << c.text;
        EXPECT_EQ(c.newLines, Lines(newList)) << c.text;
    }
}

TEST(DiffFileLists, ConsumesItsInputsAndKeepsTheNewLinesInOrder) {
    StringList oldList = ListOf({"/a=1@T", "/b=1@T"});
    StringList newList = ListOf({"/z=1@T", "/b=2@T", "/c=1@T", "/a=1@T"});
    StringList out;
    DiffFileLists(oldList, newList, out);
    EXPECT_TRUE(oldList.Empty());
    // "/b" and "/a" found their partners and were taken out. What stays are the new lines in the
    // order they had in the list, while the output below is sorted by name.
    EXPECT_EQ((std::vector<std::string>{"/z=1@T", "/c=1@T"}), Lines(newList));
    EXPECT_EQ((std::vector<std::string>{"/b=mod", "/c=new", "/z=new"}), Lines(out));
}

// The pairing written as a linear scan: old lines from the last, each with
// the first remaining new line of the byte-equal name, else the first
// remaining one equal ignoring case.
std::vector<std::string> ReferenceDiff(std::vector<std::string> olds, std::vector<std::string>& news) {
    std::vector<std::string> out;
    // Both helpers copy the part they cut out, so a name stays valid while lines are erased from
    // the vector.
    auto name = [](const std::string& l) { return std::string(StringList::NameOf(l)); };
    auto value = [](const std::string& l) { return std::string(StringList::ValueOf(l)); };
    // Tests before it counts down, so the unsigned index ends cleanly after 0: with two lines k
    // takes the values 1 and 0, and an empty list skips the loop.
    for (size_t k = olds.size(); k-- > 0;) {
        std::string n = name(olds[k]);
        auto it = std::find_if(news.begin(), news.end(), [&](auto& l) { return name(l) == n; });
        if (it == news.end())
            it = std::find_if(news.begin(), news.end(),
                              [&](auto& l) { return EqualIgnoringCase(name(l), n); });
        if (it == news.end()) {
            out.push_back(n + "=del");
        } else {
            // The old spelling goes into the report, also when the partner differs in letter case.
            // Equal values give no line.
            if (value(*it) != value(olds[k])) out.push_back(n + "=mod");
            // Removes the partner so that it can't be taken twice. The lines still there at the
            // end are the new ones, and the caller gets them back through the reference.
            news.erase(it);
        }
    }
    for (const std::string& l : news) out.push_back(name(l) + "=new");
    std::sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
        // Names equal ignoring case fall back to byte order of the whole line. Without it "/A=new"
        // and "/a=mod" could come out in either order and the comparison would not be stable.
        int c = CompareIgnoringCase(name(a), name(b));
        return c != 0 ? c < 0 : a < b;
    });
    return out;
}


// DiffFileLists on olds and news gives what the linear-scan reference gives,
// and leaves in news exactly the lines it reported "new".
void ExpectLinearScanPairing(const std::vector<std::string>& olds,
                             const std::vector<std::string>& news, int round) {
    // A separate copy, because the reference erases the paired lines from it. What remains is held
    // against the list that DiffFileLists leaves behind.
    std::vector<std::string> refNews = news;
    std::vector<std::string> expected = ReferenceDiff(olds, refNews);

    StringList oldList = ListOf(olds), newList = ListOf(news), out;
    DiffFileLists(oldList, newList, out);
    ASSERT_EQ(expected, Lines(out)) << "round " << round;
    ASSERT_EQ(refNews, Lines(newList)) << "round " << round;
}

TEST(DiffFileLists, PairsAsTheLinearScanOnRandomListsWithManyCaseTwins) {
    // Twelve names that fall into few groups when case is ignored: "/fıle", "/FILE" and "/file"
    // are one, since the dotless i upper-cases to I. Lists of up to 19 lines thus hold many
    // duplicates and case twins. The empty name gives lines that begin with "=".
    const std::vector<std::string> names = {"/a", "/A", "/b", "/é", "/É", "/ab", "/aB", "/fıle",
                                            "/FILE", "/file", "", "/x/y"};
    // A fixed seed: the standard defines the numbers this generator gives, so a failing round can
    // be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        auto make = [&](size_t n) {
            std::vector<std::string> v;
            for (size_t i = 0; i < n; ++i)
                v.push_back(names[rng() % names.size()] + "=" + std::to_string(rng() % 3) + "@T");
            return v;
        };
        std::vector<std::string> olds = make(rng() % 20), news = make(rng() % 20);
        ExpectLinearScanPairing(olds, news, round);
        // An ASSERT in the helper ends only the helper. Without this question the loop would go on
        // and bury the first failure under hundreds of others.
        if (HasFatalFailure()) return;
    }
}

// Snapshots of one tree taken at two times: mostly the same lines in the
// same order, some changed, dropped, added or renamed in letter case.
TEST(DiffFileLists, PairsAsTheLinearScanOnEditedCopies) {
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> olds;
        size_t n = rng() % 60;
        for (size_t i = 0; i < n; ++i) {
            std::string name = "/f" + std::to_string(rng() % 80);
            // A quarter of the names become "/F12" instead of "/f12", so the old list already has
            // case twins of its own.
            if (rng() % 4 == 0) name = UpperCase(name);
            olds.push_back(name + "=" + std::to_string(rng() % 2) + "@T");
        }
        std::vector<std::string> news;
        for (const std::string& l : olds) {
            // Seven of ten lines are carried over with their value, one of these followed by an
            // added line; the rest are dropped, changed or upper-cased. The default branch covers
            // 4 to 9 and makes unchanged lines the usual case.
            switch (rng() % 10) {
            case 0: break;                                              // dropped
            case 1: news.push_back(l + "x"); break;                     // changed
            // The value holds only digits, "@" and "T", so upper-casing the whole line changes
            // nothing but the name.
            case 2: news.push_back(UpperCase(l)); break;                // letter case
            case 3: news.push_back(l); news.push_back("/n" + std::to_string(rng() % 9) + "=1@T"); break;
            default: news.push_back(l);
            }
        }
        // In about a third of the rounds two lines change places, so that pairing can't rely on
        // both lists having the same order. The check for an empty list comes first because the
        // remainder by zero is undefined.
        if (!news.empty() && rng() % 3 == 0) std::swap(news[rng() % news.size()], news[rng() % news.size()]);
        ExpectLinearScanPairing(olds, news, round);
        if (HasFatalFailure()) return;
    }
}

// The views that diff compares are cut where SetText cuts; runs of lone CRs
// (old Mac files) must not be searched again from every line.
TEST(SplitLines, CutsAtEveryKindOfBreak) {
    struct Case {
        const char* text;
        // A string and not a literal pointer, so that one row can hold a zero byte. That row gives
        // its length, 7, because otherwise the string would end at that byte.
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"empty", "", {}},
        {"no break", "a", {"a"}},
        {"CR LF", "a\r\nb\r\n", {"a", "b"}},
        {"lone LF, last line open", "a\nb", {"a", "b"}},
        {"lone CR", "a\rb\r", {"a", "b"}},
        {"CR then CR LF", "a\r\r\nb", {"a", "", "b"}},
        {"LF then CR", "a\n\rb", {"a", "", "b"}},
        {"only CRs", "\r\r\r", {"", "", ""}},
        {"mixed", "a\rb\rc\nd\r\ne", {"a", "b", "c", "d", "e"}},
        {"byte 0 ends the text", std::string("a\nb\0c\nd", 7), {"a", "b"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string_view> views;
        // The views point into c.bytes and hold no text of their own, so the string must live
        // until they have been compared.
        SplitLines(c.bytes, views);
        EXPECT_EQ(c.lines, std::vector<std::string>(views.begin(), views.end())) << c.text;
    }
}

TEST(CompareNames, AgreesWithCompareIgnoringCase) {
    struct Case {
        const char* text;
        const char* a;
        const char* b;
    };
    // "[", "_" and "`" lie between the upper-case and the lower-case letters. "/[" comes after
    // "/a" when letters are compared upper-cased and before it when they are lower-cased, so these
    // rows show which way both functions fold.
    const Case cases[] = {
        {"letters", "/abc", "/ABD"},   {"prefix", "/a", "/a/b"},     {"underscore", "/_", "/a"},
        {"bracket", "/[", "/a"},       {"backquote", "/`", "/A"},    {"equal", "/Ab", "/aB"},
        {"accented", "/é", "/f"},      {"accented case", "/É", "/é"}, {"dotless", "/ı", "/i"},
        {"invalid byte", "/\xff", "/a"}, {"blank", "/a b", "/a-b"},
    };
    // Reduces a result to -1, 0 or 1: the two functions have to agree on the order, not on the
    // size of the number.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Case& c : cases) {
        StringList l = ListOf({std::string(c.a) + "=1", std::string(c.b) + "=1"});
        EXPECT_EQ(sign(CompareIgnoringCase(c.a, c.b)), sign(CompareNames(l, 0, 1))) << c.text;
        // The same pair the other way round, so that an error that shows in one direction only is
        // found as well.
        EXPECT_EQ(sign(CompareIgnoringCase(c.b, c.a)), sign(CompareNames(l, 1, 0))) << c.text;
    }
}

}  // namespace
}  // namespace kelvra

namespace kelvra {
namespace {

// Across a switch between LIST and MLSD stamps a file's values agree only
// where the coarse stamp is the exact one cut to LIST's precision; the
// reverse rule reads the same rows with the sides swapped.
TEST(ValuesAgree, AtTheCoarseSidesPrecision) {
    const DateTime today{2024, 6, 30, 12, 0, 0, 0};
    // LIST gives a time of day for recent files and only the date for older ones. Midnight on 15
    // December, half a year before today, therefore stands for the whole day and agrees with
    // 17:45:12. Midnight on 1 June is recent and means that very minute, so it agrees with
    // 00:00:12 and not with 17:45:12.
    struct Row {
        const char* coarse;  // from LIST
        const char* exact;   // from MLSD
        bool agree;
    } rows[] = {
        {"5@20240615T103000", "5@20240615T103042", true},    // the minute
        {"5@20240615T103000", "5@20240615T103100", false},   // the next minute
        {"5@20240615T103000", "6@20240615T103042", false},   // another size
        {"-1@20240615T103000", "-1@20240615T103059", true},  // a folder
        {"-1@20240615T103000", "5@20240615T103000", false},  // a folder became a file
        {"5@20231215T000000", "5@20231215T174512", true},    // the day, half a year back
        {"5@20231215T000000", "5@20231216T000012", false},
        {"5@20240601T000000", "5@20240601T174512", false},   // recent: LIST gave the minute
        {"5@20240601T000000", "5@20240601T000012", true},
        {"5@20240615T103001", "5@20240615T103042", false},   // seconds: not LIST's, exactly
        {"5@2024061", "5@20240615T103042", false},           // no stamp
        {"5", "5", true},                                    // equal values always agree
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.coarse) + " / " + r.exact);
        EXPECT_EQ(ValuesAgree(r.coarse, r.exact, {StampsCompared::AtBaselinePrecision, today}), r.agree);
        // The sides are swapped and the coarse value is now the fresh one, so the other precision
        // has to give the same answer.
        EXPECT_EQ(ValuesAgree(r.exact, r.coarse, {StampsCompared::AtFreshPrecision, today}), r.agree);
        // Without any tolerance two values agree only when their texts are equal, which of these
        // rows holds for the last alone.
        EXPECT_EQ(ValuesAgree(r.coarse, r.exact, {StampsCompared::Exactly, today}),
                  std::string(r.coarse) == r.exact);
    }
}

// The comparison under the rule: a value that agrees is no change, and its
// pair is named for the caller to adopt; one that differs stays "mod".
TEST(ValuesAgree, DiffLineViewsNamesTheAgreedPairs) {
    const std::vector<std::string_view> old = {"/a=5@20240615T103000", "/b=5@20240615T103000",
                                               "/c=1@20240615T103042"};
    const std::vector<std::string_view> fresh = {"/c=1@20240615T103042", "/a=5@20240615T103042",
                                                 "/b=5@20240615T103142"};
    StringList out;
    std::vector<std::pair<uint32_t, uint32_t>> agreed;
    // "/a" differs only in its seconds and agrees. "/b" is in the next minute and stays a change.
    DiffLineViews(old, fresh, out, nullptr, {StampsCompared::AtBaselinePrecision, {2024, 6, 30}}, &agreed);
    EXPECT_EQ(out.lines(), std::vector<std::string>{"/b=mod"});
    EXPECT_EQ(agreed, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}}));
    // With the defaults the values are compared exactly, so "/a" becomes a change as well. The
    // same output list is used again and must not keep its earlier line.
    DiffLineViews(old, fresh, out);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"/a=mod", "/b=mod"}));
}

}  // namespace
}  // namespace kelvra
