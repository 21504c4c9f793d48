// The remote walk over the sessions of a pool (ParallelRemoteWalker): one
// listing per folder as over one session, the folders listed ahead by a
// thread per session.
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

#include "text/Cancel.h"
#include "remote/Remote.h"
#include "remote/SessionPool.h"
#include "tree/RemoteWalk.h"
#include "tree/Snapshot.h"

namespace kelvra {
namespace {

using remote_walk::Frame;
using remote_walk::LeadsBack;
using remote_walk::RemoteWalker;

// The walk over the sessions of a pool: a thread per session lists folders,
// always the first one waiting in walk order, probes that folder's links on
// the same session and puts its subfolders in the queue; the calling thread
// puts the snapshot together exactly as one session's walk does, taking each
// listing once it is there. A listing's error is thrown when the walk comes
// to that folder, so the lines, issues and error are those of one session.
// What is listed ahead is bounded (WalkOptions::remoteAhead): once the listings
// not yet taken hold that many entries, a session waits, unless its folder
// is the one the walk waits for. That folder is always the first waiting
// in walk order (every folder before it has been taken), so the walk never
// waits for a listing no session may start.
class ParallelRemoteWalker : public RemoteWalker {
public:
    ParallelRemoteWalker(SessionPool& pool, const std::string& remoteRoot,
                         const std::string& maskList, LineFile& list, WalkIssues* issues,
                         const WalkProgress& progress, const WalkOptions& options)
        : RemoteWalker(pool.First(), remoteRoot, maskList, list, issues, progress, options.cancel),
          pool_(pool),
          ahead_(std::max<size_t>(1, options.remoteAhead)) {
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
            // The ids of the folders the one listed lies in, and its own.
            std::vector<std::string> above;
            for (size_t k = 1; k <= key.size(); ++k)
                if (const auto u = uniques_.find(Key(key.begin(), key.begin() + k)); u != uniques_.end())
                    above.push_back(u->second);
            hold.unlock();
            Listing done;
            std::vector<std::pair<Key, std::string>> subfolders;
            std::vector<std::pair<Key, std::string>> subUniques;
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
                    if (!leaves && !why && e.kind == EntryKind::Folder && !LeadsBack(e, above) &&
                        sub.size() <= depthLimit()) {
                        if (!e.unique.empty()) subUniques.emplace_back(sub, e.unique);
                        subfolders.emplace_back(std::move(sub), path + "/");
                    }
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
                subUniques.clear();
                links.clear();
            } catch (...) {
                done.error = std::current_exception();
                subfolders.clear();
                subUniques.clear();
                links.clear();
            }
            hold.lock();
            busy_.erase(key);
            for (auto& [link, target] : links) links_.emplace(std::move(link), target);
            for (auto& [sub, folder] : subfolders) pending_.emplace(std::move(sub), std::move(folder));
            for (auto& [sub, unique] : subUniques) uniques_.emplace(std::move(sub), std::move(unique));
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
    std::map<Key, std::string> uniques_;  // the server's ids of the folders queued
    const size_t ahead_;                  // entries the listings not yet taken may hold
    size_t held_ = 0;                     // entries the listings not yet taken hold
    Key wanted_;                          // the folder the walk waits for
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

void GetRemoteFileList(SessionPool& pool, const std::string& remoteRoot,
                       const std::string& maskList, StringList& list, WalkIssues* issues,
                       const WalkProgress& progress, const WalkOptions& options, StampPrecision* coarsest) {
    AppendFilled(list, [&](LineFile& lines) {
        GetRemoteFileList(pool, remoteRoot, maskList, lines, issues, progress, options, coarsest);
    });
}

void GetRemoteFileList(SessionPool& pool, const std::string& remoteRoot,
                       const std::string& maskList, LineFile& list, WalkIssues* issues,
                       const WalkProgress& progress, const WalkOptions& options, StampPrecision* coarsest) {
    if (pool.Count() == 1) {
        GetRemoteFileList(pool.First(), remoteRoot, maskList, list, issues, progress, options, coarsest);
        return;
    }
    if (Cancelled(options.cancel)) ThrowCancelled();
    ParallelRemoteWalker walker(pool, remoteRoot, maskList, list, issues, progress, options);
    walker.ScanRemoteDir("/");
    if (coarsest) *coarsest = walker.Coarsest();
}

}  // namespace kelvra
