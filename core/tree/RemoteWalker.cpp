// The remote walker: one listing per folder (Remote::ListFolder), depth
// first, a folder's line right before the lines of what it holds, each
// folder's entries in the server's order.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "text/Errors.h"
#include "text/ISODates.h"
#include "text/StrSearch.h"
#include "text/TextCase.h"
#include "remote/Remote.h"
#include "remote/SessionPool.h"
#include "text/Files.h"
#include "tree/Snapshot.h"
#include "tree/uListTools.h"

namespace kelvra {
namespace {

// How deep a server can make the walk go.
constexpr size_t kMaxDepth = 1000;

std::atomic<size_t> walkAhead{16384};

// One folder on the walk's stack: its listing and the length of its path.
struct Frame {
    size_t length;  // of the folder's path, with its closing "/"
    std::vector<RemoteEntry> entries;
    size_t next = 0;
};

class RemoteWalker {
public:
    RemoteWalker(Remote& session, const std::string& remoteRoot, const std::string& maskList,
                 StringList& list, WalkIssues* issues, const WalkProgress& progress)
        : session_(session), root_(remoteRoot), rule_(maskList), list_(list), issues_(issues),
          progress_(progress) {}

    // Walks the folder R (a relative path that begins and ends with "/")
    // and everything below it. The folders on the way down are kept on an
    // explicit stack, so that a server presenting a very deep tree can't
    // exhaust the call stack; each holds its listing and the length of its
    // path in the one path text, so that nothing is copied per level.
    void ScanRemoteDir(const std::string& r) {
        std::string path = r;
        std::vector<Frame> stack;
        stack.push_back(Frame{path.size(), ListFolder(stack, 0, path)});
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.next == f.entries.size()) {
                stack.pop_back();
                continue;
            }
            // Taken out of the listing, so its name's memory goes with it.
            const RemoteEntry e = std::move(f.entries[f.next++]);
            path.resize(f.length);
            path += e.name;
            const size_t index = f.next - 1;
            bool leaves = false;
            const char* why = Verdict(e, path, leaves, [&] {
                return LinkLeadsTo(stack, index, path);
            });
            if (leaves) continue;
            if (why) {
                if (issues_) issues_->push_back(WalkIssue{ShownPath(path), why});
                continue;
            }
            const bool folder = e.kind == EntryKind::Folder;  // a link is a file, never entered
            list_.Add(SnapshotLine(path, folder ? -1 : e.size, DateTimeToISO(e.modified)));
            if (folder) {
                if (stack.size() > kMaxDepth)
                    throw ListingError("The remote tree is deeper than 1000 folders at " +
                                       ShownPath(root_ + path));
                path += '/';
                auto entries = ListFolder(stack, index, path);  // f is not used after this
                stack.push_back(Frame{path.size(), std::move(entries)});
            }
        }
    }

    // The lines of folder r alone, as ScanRemoteDir records them; false
    // when the server refuses to enter it.
    bool ScanOneFolder(const std::string& r, std::vector<std::string>* temporaries) {
        const auto entries = session_.ListFolderIfThere(root_ + r);
        if (!entries) return false;
        for (const RemoteEntry& e : *entries) {
            const std::string path = r + e.name;
            if (temporaries && e.kind == EntryKind::File && IsTemporaryName(e.name)) temporaries->push_back(path);
            bool leaves = false;
            // The links are tried from the folder listed, as the walk does.
            if (Verdict(e, path, leaves, [&] { return session_.LinkLeadsTo(root_ + path); }) || leaves)
                continue;
            list_.Add(SnapshotLine(path, e.kind == EntryKind::Folder ? -1 : e.size, DateTimeToISO(e.modified)));
        }
        return true;
    }

    virtual ~RemoteWalker() = default;

protected:
    // The one verdict of the walk: why entry e at path is left out with an
    // issue, or nullptr when it is kept; leaves is set instead for what is
    // left out without one. The names are the rule's (RemoteWalkRule);
    // linkLeadsTo, asked only for a link the rule keeps, tells what it
    // leads to.
    template <class LinkLeadsToFn>
    const char* Verdict(const RemoteEntry& e, const std::string& path, bool& leaves,
                        LinkLeadsToFn linkLeadsTo) const {
        const char* why = rule_.Verdict(e.name, path, leaves);
        if (why || leaves || e.kind == EntryKind::File) return why;
        // A folder (or a link that may be one) is entered by its path: one
        // too long to be sent is left out, so that the walk goes on.
        if (!session_.PathFits(root_ + path))
            return "the path is longer than a command to the server may be; left out";
        if (e.kind != EntryKind::Link) return nullptr;
        switch (linkLeadsTo()) {
            case LinkTarget::Folder: return "symbolic link to a folder; left out";
            case LinkTarget::Missing: return "symbolic link whose target can't be found; left out";
            case LinkTarget::File: break;
        }
        return nullptr;
    }

    // The listing of folder r, the index-th entry of the folder on top of
    // stack (the root: stack empty); one session lists it here and now.
    virtual std::vector<RemoteEntry> ListFolder(const std::vector<Frame>& stack, size_t index,
                                                 const std::string& r) {
        (void)stack;
        (void)index;
        auto entries = ListFolderHere(session_, r);
        Listed();
        return entries;
    }
    // What the link at path, the index-th entry of the folder on top of
    // stack, leads to.
    virtual LinkTarget LinkLeadsTo(const std::vector<Frame>& stack, size_t index,
                                   const std::string& path) {
        (void)stack;
        (void)index;
        return session_.LinkLeadsTo(root_ + path);
    }

    // The listing of the remote root followed by r, joined as plain text.
    std::vector<RemoteEntry> ListFolderHere(Remote& session, const std::string& r) {
        return session.ListFolder(root_ + r);
    }

    static size_t depthLimit() { return kMaxDepth; }

    // Counts one more folder listed, for the progress.
    void Listed() {
        if (progress_) progress_(++folders_);
    }

    Remote& session_;
    const std::string& root_;
    const RemoteWalkRule rule_;
    StringList& list_;
    WalkIssues* issues_;
    const WalkProgress& progress_;
    int64_t folders_ = 0;
};

// The walk over the sessions of a pool: a thread per session lists folders,
// always the first one waiting in walk order, probes that folder's links on
// the same session and puts its subfolders in the queue; the calling thread
// puts the snapshot together exactly as one session's walk does, taking each
// listing once it is there. A listing's error is thrown when the walk comes
// to that folder, so the lines, issues and error are those of one session.
// What is listed ahead is bounded (SetRemoteWalkAhead): once the listings
// not yet taken hold that many entries, a session waits, unless its folder
// is the one the walk waits for. That folder is always the first waiting
// in walk order (every folder before it has been taken), so the walk never
// waits for a listing no session may start.
class ParallelRemoteWalker : public RemoteWalker {
public:
    ParallelRemoteWalker(SessionPool& pool, const std::string& remoteRoot,
                         const std::string& maskList, StringList& list, WalkIssues* issues,
                         const WalkProgress& progress)
        : RemoteWalker(pool.First(), remoteRoot, maskList, list, issues, progress),
          pool_(pool),
          ahead_(std::max<size_t>(1, walkAhead.load())) {
        pending_[Key{}] = "/";
        for (int i = 0; i < pool.Count(); ++i) {
            try {
                threads_.emplace_back([this, i] { Work(i); });
            } catch (const std::system_error&) {
                if (i == 0) throw;  // without one thread there is no walk
                break;              // the walk goes on with the threads it has
            }
        }
    }

    ~ParallelRemoteWalker() override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

private:
    // A folder's place in the walk: the index of each entry on the way down
    // from the root. Keys sort in the order one session walks them.
    using Key = std::vector<uint32_t>;

    struct Listing {
        std::vector<RemoteEntry> entries;
        std::exception_ptr error;
    };

    // The key of the entry the top folder of stack is at (the root's for an
    // empty stack).
    static Key KeyOf(const std::vector<Frame>& stack, size_t depth) {
        Key key;
        key.reserve(depth);
        for (size_t k = 0; k < depth; ++k) key.push_back(static_cast<uint32_t>(stack[k].next - 1));
        return key;
    }

    std::vector<RemoteEntry> ListFolder(const std::vector<Frame>& stack, size_t index,
                                         const std::string& r) override {
        (void)index;  // the last of the key, the top folder's entry being entered
        const Key key = KeyOf(stack, stack.size());
        std::unique_lock<std::mutex> hold(mutex_);
        // Every folder the walk enters was queued by the listing of the one
        // above it; one that wasn't (it can't happen) is queued now.
        if (!listed_.count(key) && !busy_.count(key) && !pending_.count(key)) {
            pending_[key] = r;
            changed_.notify_all();
        }
        wanted_ = key;
        changed_.notify_all();
        changed_.wait(hold, [&] { return listed_.count(key) != 0; });
        Listing done = std::move(listed_[key]);
        listed_.erase(key);
        held_ -= done.entries.size();
        hold.unlock();
        changed_.notify_all();
        if (done.error) std::rethrow_exception(done.error);
        RemoteWalker::Listed();
        return std::move(done.entries);
    }

    LinkTarget LinkLeadsTo(const std::vector<Frame>& stack, size_t index, const std::string&) override {
        (void)index;  // the last of the key
        const Key key = KeyOf(stack, stack.size());
        std::lock_guard<std::mutex> hold(mutex_);
        const auto it = links_.find(key);
        return it == links_.end() ? LinkTarget::File : it->second;
    }

    // Thread i: opens session i once more folders wait than the sessions
    // before it could take, then lists until the walk is over; ends at once
    // when the session can't log in or an extra one fails on the network
    // (the others take its share).
    void Work(int i) {
        Remote* session = nullptr;
        std::unique_lock<std::mutex> hold(mutex_);
        while (true) {
            changed_.wait(hold, [&] {
                return stop_ || (pending_.size() > static_cast<size_t>(session ? 0 : i) &&
                                 (held_ < ahead_ || pending_.begin()->first == wanted_));
            });
            if (stop_) return;
            if (!session) {
                hold.unlock();
                session = pool_.Session(i);
                hold.lock();
                if (!session) return;
                continue;
            }
            auto first = pending_.begin();
            Key key = first->first;
            std::string r = std::move(first->second);
            pending_.erase(first);
            busy_.insert(key);
            hold.unlock();
            Listing done;
            std::vector<std::pair<Key, std::string>> subfolders;
            std::vector<std::pair<Key, LinkTarget>> links;
            try {
                done.entries = ListFolderHere(*session, r);
                std::string path;
                for (size_t n = 0; n < done.entries.size(); ++n) {
                    const RemoteEntry& e = done.entries[n];
                    path = r + e.name;
                    bool leaves = false;
                    LinkTarget link = LinkTarget::File;
                    const char* why = Verdict(e, path, leaves, [&] {
                        link = session->LinkLeadsTo(root_ + path);
                        return link;
                    });
                    Key sub = key;
                    sub.push_back(static_cast<uint32_t>(n));
                    if (link != LinkTarget::File) links.emplace_back(sub, link);
                    if (!leaves && !why && e.kind == EntryKind::Folder && sub.size() <= depthLimit())
                        subfolders.emplace_back(std::move(sub), path + "/");
                }
            } catch (const NetError& e) {
                // Lenient: an extra session the server drops (or that breaks)
                // is done without, and its folder listed again by another;
                // the first session's failure is the walk's, as with one.
                if (i != 0) {
                    pool_.Retire(i, e.what());
                    hold.lock();
                    busy_.erase(key);
                    pending_.emplace(std::move(key), std::move(r));
                    changed_.notify_all();
                    return;
                }
                done.error = std::current_exception();
                subfolders.clear();
                links.clear();
            } catch (...) {
                done.error = std::current_exception();
                subfolders.clear();
                links.clear();
            }
            hold.lock();
            busy_.erase(key);
            for (auto& [link, target] : links) links_.emplace(std::move(link), target);
            for (auto& [sub, folder] : subfolders) pending_.emplace(std::move(sub), std::move(folder));
            held_ += done.entries.size();
            listed_[key] = std::move(done);
            changed_.notify_all();
        }
    }

    SessionPool& pool_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Key, std::string> pending_;  // folders to list, by their place
    std::set<Key> busy_;                  // being listed
    std::map<Key, Listing> listed_;        // listed, not yet taken by the walk
    std::map<Key, LinkTarget> links_;     // links found to lead to folders or nowhere
    const size_t ahead_;                  // entries the listings not yet taken may hold
    size_t held_ = 0;                     // entries the listings not yet taken hold
    Key wanted_;                          // the folder the walk waits for
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

void GetRemoteFileList(Remote& session, const std::string& remoteRoot,
                       const std::string& maskList, StringList& list, WalkIssues* issues,
                       const WalkProgress& progress) {
    RemoteWalker(session, remoteRoot, maskList, list, issues, progress).ScanRemoteDir("/");
}

void GetRemoteFileList(SessionPool& pool, const std::string& remoteRoot,
                       const std::string& maskList, StringList& list, WalkIssues* issues,
                       const WalkProgress& progress) {
    if (pool.Count() == 1) {
        GetRemoteFileList(pool.First(), remoteRoot, maskList, list, issues, progress);
        return;
    }
    ParallelRemoteWalker(pool, remoteRoot, maskList, list, issues, progress).ScanRemoteDir("/");
}

void SetRemoteWalkAhead(size_t entries) { walkAhead.store(entries); }

bool ListRemoteFolder(Remote& session, const std::string& remoteRoot, const std::string& folder,
                      const std::string& maskList, StringList& list,
                      std::vector<std::string>* temporaries) {
    return RemoteWalker(session, remoteRoot, maskList, list, nullptr, {}).ScanOneFolder(folder, temporaries);
}

}  // namespace kelvra
