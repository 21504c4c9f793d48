// The local walker behind GetLocalFileList (private to tree/): folders of
// the options' LocalFs listed by a few threads, put together in walk order on
// the calling thread. One walker serves one walk; it reports file-system
// failures and throws only for lack of memory and a stop (ThrowCancelled).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "local/LocalFs.h"
#include "text/StrSearch.h"
#include "text/StringList.h"
#include "tree/LocalStamps.h"
#include "tree/uListTools.h"

namespace kelvra {

// Listing a folder (readdir, then one fstatat per entry) is where a walk
// spends its time, nearly all of it in the kernel, so on a large tree a few
// threads list folders at once while the calling thread puts their results
// together in walk order.
//
// A folder is listed whole into its own record: the snapshot lines of its
// entries, already formatted, what it has to report, and a record for each
// subfolder to enter, queued for listing as soon as it is known. The calling
// thread takes the records in pre-order, waiting for the one it needs next or
// listing it itself when no thread has taken it yet, so the lines, the
// issues and their order are those of a walk on one thread. A small tree is
// walked on the calling thread alone: the threads start once the walk has
// met kThreadsAfterEntries entries.
//
// Descriptors: a folder is opened by its path relative to the root
// (LocalRoot), which stays open for the walk, and closed once listed, so one
// descriptor per listing thread is open besides the root's. A stop (the
// token) is seen by the calling thread at each entry it puts out and by
// each listing thread at each folder it takes. Whether a
// subfolder leads back to a folder on the way from the root is decided by
// the thread that lists its parent, from the chain of (device, inode) pairs
// each record carries.

class LocalWalker {
public:
    LocalWalker(const LocalWalkRule& rule, LineFile& list, WalkIssues* issues,
                const WalkProgress& progress, const WalkOptions& options);
    // Ends the listing threads; closes the root only then, since a walk
    // ended by an error may have left them listing.
    ~LocalWalker();
    LocalWalker(const LocalWalker&) = delete;
    LocalWalker& operator=(const LocalWalker&) = delete;

    void Run(const std::string& localRoot);
    // The lines the walk has given so far.
    int64_t Entries() const { return entries_; }

private:
    enum class State : uint8_t { Queued, Listing, Done };

    struct Folder;

    // One entry of a listed folder, in listing order: its texts are in the
    // folder's text, one string for all, not one each.
    struct Item {
        enum class Kind : uint8_t { Line, Issue, Folder };
        size_t start = 0;                // where its text begins in Folder::text
        uint32_t length = 0;             // the snapshot line, or the issue's path
        uint32_t reasonLength = 0;       // Issue: why it is left out, after the path
        Kind kind = Kind::Line;
        std::unique_ptr<Folder> folder;  // Folder: entered after its line
    };

    struct Folder {
        std::string rel;  // "/" for the root, else "/a/b/"
        // (device, inode) of the folders from the root down to this one.
        std::vector<std::pair<uint64_t, uint64_t>> way;
        // Written by the thread that lists the folder; read by the
        // assembling thread once state is Done (both under mu_).
        int openError = 0;  // couldn't be opened or listed: errno
        int readError = 0;  // the listing broke off: errno
        std::vector<Item> items;
        std::string text;  // the items' texts, one after the other
        std::exception_ptr failure;  // an error that ends the walk
        State state = State::Queued;
    };

    // What a listing thread keeps from folder to folder.
    struct Scratch {
        std::string path, name;
        LocalStat st;
        std::vector<Folder*> found;  // subfolders met in the folder being listed
    };

    void Report(std::string path, std::string reason);
    // Counts a line put out and tells the progress every 256.
    void Tick();

    // Assembling, on the calling thread (LocalWalker.cpp).
    void Assemble(Folder& top);
    bool Enter(Folder& f);
    void Await(Folder& f);
    void StartThreads();
    void Work();
    void Finish(Folder& f, Scratch& scratch);
    size_t List(Folder& f, Scratch& scratch);

    // Listing one folder, on any thread (LocalFolder.cpp).
    size_t ListInto(Folder& f, Scratch& scratch);
    void AddEntry(Folder& f, Scratch& scratch, LocalListing& listing);
    static void AddIssue(Folder& f, const std::string& path, std::string_view reason);
    Item& AddLine(Folder& f, const std::string& path, int64_t size, int64_t mtime);

    const LocalWalkRule rule_;
    StampCache stamps_;  // shared by the listing threads
    LineFile& list_;
    WalkIssues* issues_;
    const WalkProgress& progress_;
    LocalFs& fs_;
    const CancelToken* cancel_;
    int64_t entries_ = 0;
    std::unique_ptr<LocalRoot> root_;  // closed after the threads have ended
    int wantThreads_ = 1;
    size_t threadsAfter_ = 0;
    Scratch self_;         // the calling thread's
    size_t seenHere_ = 0;  // entries listed by the calling thread

    std::mutex mu_;
    std::condition_variable work_;  // a record was queued, or stop_
    std::condition_variable done_;  // *awaited_ is listed
    std::vector<Folder*> pending_;  // queued records, the next one on top
    Folder* awaited_ = nullptr;
    bool stop_ = false;
    bool poolTried_ = false;
    std::vector<std::thread> threads_;
    // Owns every record; freed after the threads have ended, also when the
    // walk ends by an error while they still list.
    std::unique_ptr<Folder> top_;
};

}  // namespace kelvra
