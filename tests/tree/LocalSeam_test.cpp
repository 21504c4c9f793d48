// The local seam: its contract on disk and in memory alike, the walk a tree
// in memory gives as the same tree on disk does, and a stop set from the
// walk's own progress ending it.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "text/Cancel.h"
#include "text/Errors.h"
#include "text/Files.h"
#include "tree/uListTools.h"
#include "MemoryLocalFs.h"
#include "TestSupport.h"

namespace kelvra::test {
namespace {

struct Walked {
    std::vector<std::string> lines;
    WalkIssues issues;
};

Walked Walk(const std::string& root, LocalFs* fs, int threads, const LocalWalkRule& rule) {
    WalkOptions options;
    options.localThreads = threads;
    options.fs = fs;
    Walked w;
    StringList list;
    GetLocalFileList(root, rule, list, &w.issues, {}, options);
    w.lines = list.lines();
    // Walk order is the listing order, which a file system chooses.
    std::sort(w.lines.begin(), w.lines.end());
    std::sort(w.issues.begin(), w.issues.end(),
              [](const WalkIssue& a, const WalkIssue& b) { return a.path < b.path; });
    return w;
}

// The same entries on disk and in memory, with the same stamps: files,
// folders (an empty one too), dot names, a temporary name, a masked file
// and a name a line can't hold.
TEST(LocalSeam, AWalkInMemoryIsTheWalkOnDisk) {
    struct Entry {
        const char* path;
        const char* content;  // nullptr: a folder
        int64_t mtime;
    };
    const Entry entries[] = {
        {"a.txt", "abc", 1700000000},
        {"d", nullptr, 1700000100},
        {"d/b.bin", "0123456789", 1600000000},
        {"d/e", nullptr, 1500000000},
        {"d/skip.bak", "x", 1700000000},
        {".hidden", "h", 1700000000},
        {".a.txt.kelvra-0123abcd", "t", 1700000000},
        {"x=y", "=", 1700000000},
    };
    TempDir disk;
    MemoryLocalFs memory;
    const std::string memRoot = "/mem/site/";
    memory.AddFolder(memRoot);
    for (const Entry& e : entries) {
        const std::string file = disk / e.path;
        if (e.content) {
            WriteFile(file, e.content);
            memory.AddFile(memRoot + e.path, e.content, e.mtime);
        } else {
            MakeDirs(file);
            memory.AddFolder(memRoot + e.path, e.mtime);
        }
    }
    // Stamps last: writing a file changes its folder's.
    for (const Entry& e : entries) {
        const struct timespec times[2] = {{e.mtime, 0}, {e.mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (disk / e.path).c_str(), times, 0), 0) << e.path;
    }
    const LocalWalkRule rule("*.bak");
    const Walked onDisk = Walk(disk.path() + "/", nullptr, 1, rule);
    ASSERT_EQ(onDisk.lines.size(), 4u);  // a.txt, d, d/b.bin, d/e
    ASSERT_EQ(onDisk.issues.size(), 1u);  // x=y
    for (int threads : {1, 4}) {
        const Walked inMemory = Walk(memRoot, &memory, threads, rule);
        EXPECT_EQ(inMemory.lines, onDisk.lines) << threads << " threads";
        EXPECT_EQ(inMemory.issues, onDisk.issues) << threads << " threads";
    }
}

// What the walk reports of a folder it can't list and of a missing root
// comes from the seam's errors, as from the system's.
TEST(LocalSeam, FoldersThatCantBeListedAreReported) {
    MemoryLocalFs memory;
    memory.AddFile("/r/open/f", "1");
    memory.AddFile("/r/shut/g", "2");
    memory.Deny("/r/shut");
    const Walked w = Walk("/r/", &memory, 1, LocalWalkRule());
    EXPECT_EQ(w.lines.size(), 3u);  // open, open/f, shut
    EXPECT_EQ(w.issues, (WalkIssues{{"/shut", "folder can't be listed: Permission denied; its content is left out"}}));
    const Walked none = Walk("/missing/", &memory, 1, LocalWalkRule());
    EXPECT_TRUE(none.lines.empty());
    EXPECT_EQ(none.issues, (WalkIssues{{"/", "folder can't be listed: No such file or directory"}}));
}

// A stop set from the walk's own progress (its first call, at 256 entries)
// ends the walk at the next entry, whatever the number of listing threads:
// no timing is involved.
TEST(LocalSeam, AStopEndsALocalWalk) {
    MemoryLocalFs memory;
    for (int d = 0; d < 100; ++d)
        for (int f = 0; f < 100; ++f)
            memory.AddFile("/big/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
    for (int threads : {1, 4}) {
        CancelToken stop;
        WalkOptions options;
        options.localThreads = threads;
        options.fs = &memory;
        options.cancel = &stop;
        StringList list;
        int64_t lastSeen = 0;
        EXPECT_THROW_MSG(GetLocalFileList("/big/", LocalWalkRule(), list, nullptr,
                                          [&](int64_t n) {
                                              lastSeen = n;
                                              stop.Cancel();
                                          },
                                          options),
                         NetError, "Aborted");
        EXPECT_EQ(lastSeen, 256) << threads << " threads";
        EXPECT_EQ(list.Count(), 256) << threads << " threads: of 10,100 entries";
        // Set before the walk, it lists nothing.
        StringList none;
        EXPECT_THROW_MSG(GetLocalFileList("/big/", LocalWalkRule(), none, nullptr, {}, options), NetError,
                         "Aborted");
        EXPECT_EQ(none.Count(), 0);
    }
}

// The seam's contract, on the system's file system and on the in-memory
// tree alike, so that a test on the one means the same on the other: the
// errors the engine acts on, a temporary file that takes its target's place
// only when committed (keeping a replaced file's mode), and reading back.
TEST(LocalSeam, BothTreesKeepTheSameContract) {
    TempDir disk;
    MemoryLocalFs memory;
    memory.AddFolder(disk.path());
    for (LocalFs* fs : {&SystemLocalFs(), static_cast<LocalFs*>(&memory)}) {
        SCOPED_TRACE(fs == &memory ? "in memory" : "on disk");
        const std::string d = disk / "d", f = disk / "d/f";
        EXPECT_EQ(fs->MakeFolder(disk / "no/such"), ENOENT);
        EXPECT_EQ(fs->MakeFolder(d), 0);
        EXPECT_EQ(fs->MakeFolder(d), EEXIST);
        {
            auto w = fs->CreateTemporary(f);
            w->Write("abc", 3);
            w->Commit();
        }
        EXPECT_EQ(fs->SetMode(f, 0600), 0);
        {
            auto w = fs->CreateTemporary(f);
            EXPECT_TRUE(IsTemporaryNameFor(w->Path().substr(w->Path().rfind('/') + 1), "f")) << w->Path();
            w->Write("uncommitted", 11);
        }
        {
            auto w = fs->CreateTemporary(f);
            w->Write("defg", 4);
            w->Commit();
        }
        LocalStat st;
        ASSERT_EQ(fs->Stat(f, false, st), 0);
        EXPECT_EQ(st.kind, LocalKind::File);
        EXPECT_EQ(st.size, 4);
        EXPECT_EQ(st.mode, 0600u);
        char buf[16];
        auto r = fs->OpenRead(f);
        EXPECT_EQ(std::string(buf, r->Read(buf, sizeof buf)), "defg");
        EXPECT_EQ(r->Read(buf, sizeof buf), 0u);
        int error = 0;
        auto listing = fs->List(d, error);
        ASSERT_TRUE(listing);
        std::vector<std::string> names;
        for (std::string name; listing->Next(name, error);)
            if (name != "." && name != "..") names.push_back(name);
        EXPECT_EQ(names, (std::vector<std::string>{"f"}));  // no temporary file left
        EXPECT_EQ(fs->RemoveFolder(d), ENOTEMPTY);
        EXPECT_EQ(fs->RemoveFile(d), EISDIR);
        EXPECT_EQ(fs->Rename(f, disk / "g"), 0);
        EXPECT_EQ(fs->Stat(f, false, st), ENOENT);
        EXPECT_EQ(fs->Stat(disk / "g/x", false, st), ENOTDIR);
        EXPECT_EQ(fs->RemoveFile(disk / "g"), 0);
        EXPECT_EQ(fs->RemoveFile(disk / "g"), ENOENT);
        EXPECT_EQ(fs->RemoveFolder(d), 0);
        EXPECT_EQ(fs->Flush(disk.path()), 0);
        EXPECT_THROW(fs->OpenRead(f), FileError);
    }
}

// Strict where a file in the tree could stall the engine: a pipe in a
// file's place is refused, never waited on for a writer.
TEST(LocalSeam, OnlyARegularFileIsRead) {
    TempDir disk;
    ASSERT_EQ(::mkfifo((disk / "pipe").c_str(), 0600), 0);
    EXPECT_THROW_MSG(SystemLocalFs().OpenRead(disk / "pipe"), FileError, disk / "pipe" + ": not a regular file");
    EXPECT_THROW_MSG(SystemLocalFs().OpenRead(disk.path()), FileError, disk.path() + ": not a regular file");
}

}  // namespace
}  // namespace kelvra::test
