/*
 * Checks how lists of text lines are split, joined, searched by name and saved. Texts break at CR
 * LF, LF or CR and stop at byte 0, while saving puts CR LF after each line, so a loaded file with
 * other breaks is written back in one form. LineFile is held to StringList: given the same file or
 * the same lines, both must hold equal lines and save equal bytes. File tests work in a TempDir of
 * their own, and the failure tests look at the error message, the earlier content and, where a
 * save could leave something behind, the whole folder listing.
 */
#include "text/StringList.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text/Errors.h"
#include "text/Files.h"
#include "TestSupport.h"

using namespace kelvra;
using kelvra::test::ListTree;
using kelvra::test::ReadFile;
using kelvra::test::TempDir;
using kelvra::test::WriteFile;

namespace {

using Lines = std::vector<std::string>;

// Lines go in through lines() and not through SetText, so an entry is stored exactly as given: an
// empty one, or one holding a CR, is not split or dropped on the way in.
StringList Of(Lines lines) {
    StringList list;
    list.lines() = std::move(lines);
    return list;
}

TEST(StringList, SplitsAtEveryKindOfLineBreak) {
    struct Case {
        const char* text;
        // A std::string because two cases hold byte 0: a plain literal would end there, so those
        // cases pass their length, as with the 9 bytes of "a\r\nb\0c\r\nd".
        std::string bytes;
        Lines lines;
    } cases[] = {
        {"empty text, no lines", "", {}},
        {"CR LF", "/a=1\r\n/b=2\r\n", {"/a=1", "/b=2"}},
        {"LF alone", "/a=1\n/b=2\n", {"/a=1", "/b=2"}},
        {"CR alone", "/a=1\r/b=2\r", {"/a=1", "/b=2"}},
        {"last line without a break", "/a=1\r\n/b=2", {"/a=1", "/b=2"}},
        {"mixed breaks", "a\rb\nc\r\nd", {"a", "b", "c", "d"}},
        {"two breaks give an empty line", "a\r\n\r\nb", {"a", "", "b"}},
        {"LF then CR is two breaks", "a\n\rb", {"a", "", "b"}},
        {"CR CR LF is two breaks", "a\r\r\nb", {"a", "", "b"}},
        {"a single break", "\n", {""}},
        {"byte 0 ends the text", std::string("a\r\nb\0c\r\nd", 9), {"a", "b"}},
        {"byte 0 first", std::string("\0a", 2), {}},
        {"other bytes kept", "\xC3\xA9\t \xFF", {"\xC3\xA9\t \xFF"}},
    };
    for (const auto& c : cases) {
        StringList list;
        // The earlier line proves that SetText replaces the content. In the two cases that expect
        // no lines it also shows that the list really gets emptied.
        list.Add("left over");
        list.SetText(c.bytes);
        EXPECT_EQ(c.lines, list.lines()) << c.text;
    }
}

// The break ends a line and doesn't separate two, so no lines give "" while one empty line gives
// "\r\n". Read back, a single break is one empty line again, and the two lists stay distinct.
TEST(StringList, TextEndsEveryLineWithCrLf) {
    EXPECT_EQ("", Of({}).Text());
    EXPECT_EQ("\r\n", Of({""}).Text());
    EXPECT_EQ("/a=1\r\n\r\n/b=2\r\n", Of({"/a=1", "", "/b=2"}).Text());
}

TEST(StringList, SaveAndLoadFiles) {
    TempDir dir;
    const std::string path = dir / "last.local";
    Of({"/img=-1@20040115T134502", "/img/logo.gif=2048@20040115T134502"}).SaveToFile(path);
    // The bytes are compared before loading, since a load accepts several kinds of break and would
    // hide a wrong one.
    EXPECT_EQ("/img=-1@20040115T134502\r\n/img/logo.gif=2048@20040115T134502\r\n", ReadFile(path));
    StringList back;
    back.LoadFromFile(path);
    EXPECT_EQ(Lines({"/img=-1@20040115T134502", "/img/logo.gif=2048@20040115T134502"}), back.lines());

    // An empty list gives 0 bytes, over a longer earlier file, and no
    // temporary file is left beside it.
    Of({}).SaveToFile(path);
    EXPECT_EQ("", ReadFile(path));
    // The listing covers the whole folder, so a temporary file under any name would show up here.
    EXPECT_EQ(Lines({"last.local"}), ListTree(dir.path()));
    back.LoadFromFile(path);
    // The list still held two lines before this load, so being empty now means that a 0-byte file
    // clears it.
    EXPECT_TRUE(back.Empty());

    // A hand-edited file with LF breaks and no final break.
    WriteFile(path, "/a=1@x\n/b=2@y");
    back.LoadFromFile(path);
    EXPECT_EQ(Lines({"/a=1@x", "/b=2@y"}), back.lines());

    // A list far longer than one piece of the writer goes out whole.
    StringList big;
    // With their breaks these lines come to 528,890 bytes, and their length grows from 23 to 27
    // bytes with the digits of i.
    for (int i = 0; i < 20000; ++i) big.Add("/f" + std::to_string(i) + "=1@20240101T000000");
    big.SaveToFile(path);
    EXPECT_EQ(big.Text(), ReadFile(path));
}

TEST(LineFile, HoldsTheLinesLoadFromFileGives) {
    TempDir dir;
    const std::string path = dir / "last.remote";
    // The length 31 is needed to carry the text past byte 0. It mixes CR LF, LF and CR, has an
    // empty line, and puts "/e=5" behind byte 0, where neither reader may find it.
    WriteFile(path, std::string("/a=1@x\r\n\r\n/b=2@y\n/c\r/d=4\0/e=5\r\n", 31));
    StringList list;
    list.LoadFromFile(path);
    const LineFile file(path, LineFile::Missing::Fail);
    // Building Lines from the iterators turns each element into a std::string, so the two line
    // types can be compared directly.
    EXPECT_EQ(list.lines(), Lines(file.lines.begin(), file.lines.end()));
    // Agreement alone could mean that both readers make the same mistake, so the expected lines
    // are also spelled out.
    EXPECT_EQ(Lines({"/a=1@x", "", "/b=2@y", "/c", "/d=4"}), list.lines());
}

// Taken from a list, every line stays exactly as it was (even one that a
// file would split), the list is emptied, and the file it saves is the one
// the list would have saved.
TEST(LineFile, TakesTheLinesOfAList) {
    TempDir dir;
    // The long name goes beyond what a std::string usually stores inside itself, and the other
    // lines fit, so taking the lines is tried on both kinds of storage.
    const Lines lines = {"/a=1@x", "", "/a long name that no short string holds=2@y", "/c\rd=3"};
    StringList list;
    list.lines() = lines;
    // Must come before the move below, which leaves the list empty with nothing to save.
    list.SaveToFile(dir / "from-list");
    const LineFile file(std::move(list));
    EXPECT_TRUE(list.Empty());
    EXPECT_EQ(lines, Lines(file.lines.begin(), file.lines.end()));
    file.SaveToFile(dir / "from-file");
    EXPECT_EQ(ReadFile(dir / "from-list"), ReadFile(dir / "from-file"));
    EXPECT_TRUE(LineFile(StringList()).lines.empty());
}

// Lines added one by one stay whole and in place across pieces of the text:
// many short ones, empty ones, one longer than a piece, one with a CR; the
// file saved is the one the list would have saved. AppendFilled copies out
// what was added before a failure, and the failure goes on.
TEST(LineFile, KeepsTheLinesAddedOneByOne) {
    TempDir dir;
    Lines lines;
    // Every thousandth line is empty, 60 in all, starting with the very first one added.
    for (int i = 0; i < 60000; ++i) lines.push_back(i % 1000 == 0 ? "" : "/folder/f" + std::to_string(i) + "=12@20240101T000000");
    // 3 MiB in a single line, put in the middle so that ordinary lines have to stay intact both
    // before and after it.
    lines.insert(lines.begin() + 30000, std::string(3 << 20, 'y'));
    lines.push_back("/c\rd=3");
    LineFile file;
    for (const std::string& line : lines) file.Add(line);
    EXPECT_EQ(lines, Lines(file.lines.begin(), file.lines.end()));
    StringList list;
    list.lines() = lines;
    list.SaveToFile(dir / "from-list");
    file.SaveToFile(dir / "from-file");
    EXPECT_EQ(ReadFile(dir / "from-list"), ReadFile(dir / "from-file"));

    StringList got;
    got.Add("/before=1");
    // The callback fills a LineFile and then throws. Both lines it added must still reach got,
    // behind the "/before=1" already there, and the caller must see the same error type and
    // message.
    EXPECT_THROW_MSG(AppendFilled(got,
                                  [](LineFile& f) {
                                      f.Add("/a=1");
                                      f.Add("/b=2");
                                      throw KelvraError("stopped");
                                  }),
                     KelvraError, "stopped");
    EXPECT_EQ(Lines({"/before=1", "/a=1", "/b=2"}), got.lines());
}

// Lines cut by the reader's blocks, one longer than a block, and empty ones
// come out whole; a last line without its LF (a record a crash cut off) is
// not given.
TEST(ReadFileLines, GivesEveryEndedLineAcrossBlocks) {
    TempDir dir;
    Lines lines;
    // The lengths vary with i % 13 and the digits of i, so line ends fall at shifting places
    // within the reader's blocks. Indexes divisible by 997 give empty lines.
    for (int i = 0; i < 20000; ++i) lines.push_back(i % 997 == 0 ? "" : "/f" + std::to_string(i) + "=" + std::string(i % 13, 'x'));
    lines.push_back(std::string(200 * 1024, 'y'));
    lines.push_back("/last=1");
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    // "/cut=2" gets no LF, so the lines read must end with "/last=1".
    WriteFile(dir / "record", text + "/cut=2");
    Lines read;
    // Each view is copied into a string inside the callback, so the check doesn't depend on the
    // view outliving the call.
    ReadFileLines(dir / "record", [&](std::string_view line) { read.emplace_back(line); });
    EXPECT_EQ(read, lines);
    EXPECT_THROW_MSG(ReadFileLines(dir / "gone", [](std::string_view) {}), FileError,
                     dir / "gone" + ": No such file or directory");
}

TEST(LineFile, AMissingFileIsEmptyOnlyWhenAskedFor) {
    TempDir dir;
    // Missing decides just the case of a file that doesn't exist: Empty turns it into no lines,
    // Fail into a FileError.
    EXPECT_TRUE(LineFile(dir / "gone", LineFile::Missing::Empty).lines.empty());
    EXPECT_THROW_MSG(LineFile(dir / "gone", LineFile::Missing::Fail), FileError,
                     dir / "gone" + ": No such file or directory");
    // A file that is there but can't be read fails either way.
    EXPECT_THROW_MSG(LineFile(dir.path(), LineFile::Missing::Empty), FileError,
                     dir.path() + ": Is a directory");
}

TEST(StringList, SaveKeepsPermissionsOfTheFileReplaced) {
    TempDir dir;
    const std::string path = dir / "ftp.ini";
    WriteFile(path, "old\r\n");
    // 0640 differs from the 0644 that a new file gets under the common umask 022, so a replacement
    // that took default permissions would be noticed there.
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    Of({"FTPHost=h"}).SaveToFile(path);
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // st_mode also holds the file type; the mask 07777 keeps the permission bits and the setuid,
    // setgid and sticky bits.
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST(StringList, LoadFailureNamesTheFileAndKeepsTheList) {
    TempDir dir;
    StringList list = Of({"kept"});
    EXPECT_THROW_MSG(list.LoadFromFile(dir / "ftp.ini"), FileError,
                     dir / "ftp.ini" + ": No such file or directory");
    // A folder is a different failure from a missing file: Linux lets it be opened for reading and
    // reports the error at the read. The list must survive that too.
    EXPECT_THROW_MSG(list.LoadFromFile(dir.path()), FileError, dir.path() + ": Is a directory");
    EXPECT_EQ(Lines({"kept"}), list.lines());
}

TEST(StringList, FailedSaveLeavesNoTrace) {
    TempDir dir;
    const StringList list = Of({"/a=1@x"});
    // The message has to name the path the caller gave, not that of a temporary file.
    EXPECT_THROW_MSG(list.SaveToFile(dir / "missing/last.local"), FileError,
                     dir / "missing/last.local" + ": No such file or directory");
    // The target is a folder: the rename fails, the folder and its content
    // stay, and the temporary file is gone.
    WriteFile(dir / "last.local/inside", "x");
    EXPECT_THROW_MSG(list.SaveToFile(dir / "last.local"), FileError,
                     dir / "last.local" + ": Is a directory");
    // ListTree marks folders with a final "/". The file inside is listed as well, so a save that
    // cleared the folder to make room would fail here.
    EXPECT_EQ(Lines({"last.local/", "last.local/inside"}), ListTree(dir.path()));
}

// A write that fails half-way (here: the file size limit, which holds for
// root too) leaves the earlier file whole.
TEST(StringList, FailedWriteKeepsTheEarlierFile) {
    TempDir dir;
    const std::string path = dir / "last.remote";
    WriteFile(path, "/old=1@20040115T134502\r\n");
    StringList big;
    // About 28 KB with the breaks, well over the 4096 bytes allowed below, so the write can't
    // finish.
    for (int i = 0; i < 1000; ++i) big.Add("/file" + std::to_string(i) + "=1@20040115T134502");

    struct rlimit saved {};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, which
    // becomes the "File too large" expected below.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowering just the soft limit lets the old value be put back without special rights; a
    // lowered hard limit could not be raised again by an ordinary user.
    small.rlim_cur = 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    EXPECT_THROW_MSG(big.SaveToFile(path), FileError, path + ": File too large");
    // The limit belongs to the whole process, so it is lifted before other tests write files.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);

    EXPECT_EQ("/old=1@20040115T134502\r\n", ReadFile(path));
    EXPECT_EQ(Lines({"last.remote"}), ListTree(dir.path()));
}

TEST(StringList, SaveIntoReadOnlyFolderFails) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    TempDir dir;
    const std::string path = dir / "meta/last.local";
    WriteFile(path, "old\r\n");
    // The folder loses its write permission but the file keeps its own. Writing in place would
    // therefore succeed; the expected error shows that a save needs to create a file in the
    // folder.
    ASSERT_EQ(0, chmod((dir / "meta").c_str(), 0555));
    EXPECT_THROW_MSG(Of({"new"}).SaveToFile(path), FileError, path + ": Permission denied");
    EXPECT_EQ("old\r\n", ReadFile(path));
}

TEST(StringList, NamesAndValues) {
    struct Case {
        const char* text;
        // An empty name can mean two things: "just text" has no "=" and gives an empty value too,
        // while "=v" has an empty name and the value "v".
        std::string line, name, value;
    } cases[] = {
        {"plain", "FTPHost=ftp.example.com", "FTPHost", "ftp.example.com"},
        {"first = splits", "/a=b.txt=3@x", "/a", "b.txt=3@x"},
        {"blanks kept", " k = v ", " k ", " v "},
        {"no =", "just text", "", ""},
        {"empty name", "=v", "", "v"},
        {"empty value", "k=", "k", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.name, StringList::NameOf(c.line)) << c.text;
        EXPECT_EQ(c.value, StringList::ValueOf(c.line)) << c.text;
    }
}

TEST(StringList, LookUpByName) {
    const StringList list = Of({"FTPHost =blank", "just FTPPort", "ftpport=2121", "FTPHost=first",
                                "FTPHOST=second", "/caf\xC3\xA9=1", "=nameless", "Key= v "});
    struct Case {
        const char* text;
        std::string name;
        // The position in the list above, counted from 0, or -1 for no match.
        int index;
        std::string value;
    } cases[] = {
        {"case ignored", "FTPPort", 2, "2121"},
        {"first of two counts", "FTPHost", 3, "first"},
        {"blank belongs to the name", "FTPHost ", 0, "blank"},
        {"line without = never matches", "just FTPPort", -1, ""},
        {"missing", "FTPDir", -1, ""},
        {"accented letter ignoring case", "/CAF\xC3\x89", 5, "1"},
        {"empty name", "", 6, "nameless"},
        {"value untrimmed", "key", 7, " v "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.index, list.IndexOfName(c.name)) << c.text;
        EXPECT_EQ(c.value, list.Value(c.name)) << c.text;
        // For a missing name this passes -1, so ValueFromIndex has to answer an index outside the
        // list with an empty string.
        EXPECT_EQ(c.value, list.ValueFromIndex(c.index)) << c.text;
    }
}

// Paths that differ only in case can stand side by side, so an exact name beats an earlier match
// ignoring case: "/a" gives 1 although "/A" stands at 0. Without an exact name, "/README.TXT"
// still finds "/Readme.txt" at 2.
TEST(StringList, IndexOfPathPrefersTheExactName) {
    const StringList list = Of({"/A=1@x", "/a=2@y", "/Readme.txt=3@z", "/b=c=4@w"});
    struct Case {
        const char* text;
        std::string path;
        int index;
    } cases[] = {
        {"exact later line wins", "/a", 1},
        {"exact first line", "/A", 0},
        {"case-insensitive fallback", "/README.TXT", 2},
        {"name ends at first =", "/b", 3},
        {"path with = is no exact name", "/b=c", -1},
        {"missing", "/z", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.index, list.IndexOfPath(c.path)) << c.text;
}

// A replaced line takes the spelling of the name passed in: "ftphost=old" becomes "FTPHost=new" at
// the same position, and a later duplicate stays untouched. An empty value removes the first
// match, so SetValue can't be used to store "k=".
TEST(StringList, SetValue) {
    struct Case {
        const char* text;
        Lines before;
        std::string name, value;
        Lines after;
    } cases[] = {
        {"append when missing", {"a=1"}, "FTPDir", "/htdocs", {"a=1", "FTPDir=/htdocs"}},
        {"replace first match in place", {"x=0", "ftphost=old", "FTPHost=2nd"}, "FTPHost", "new",
         {"x=0", "FTPHost=new", "FTPHost=2nd"}},
        {"empty value removes the line", {"a=1", "ExMask=*.bak", "b=2"}, "exmask", "", {"a=1", "b=2"}},
        {"empty value, nothing to remove", {"a=1"}, "ExMask", "", {"a=1"}},
        {"removes only the first", {"k=1", "k=2"}, "K", "", {"k=2"}},
        {"value with = and blanks", {}, "k", " a=b ", {"k= a=b "}},
    };
    for (const auto& c : cases) {
        StringList list = Of(c.before);
        list.SetValue(c.name, c.value);
        EXPECT_EQ(c.after, list.lines()) << c.text;
    }
}

}  // namespace
