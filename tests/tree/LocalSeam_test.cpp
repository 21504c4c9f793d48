// The local walk over the local seam: a tree in memory gives the walk a tree
// on disk gives, and a stop set from the walk's own progress ends it.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "text/Cancel.h"
#include "text/Errors.h"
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

}  // namespace
}  // namespace kelvra::test
