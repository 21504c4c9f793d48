// The remote walk over the sessions of a pool (ParallelRemoteWalker): one
// listing per folder as over one session, the folders listed ahead by a
// thread per session, several at once where a session lists them so.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "text/Cancel.h"
#include "remote/Remote.h"
#include "remote/SessionPool.h"
#include "tree/RemoteWalk.h"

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
        : RemoteWalker(pool.First(), remoteRoot, maskList, list, issues, progress, options.cancel, &options.reconnects),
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

    // A folder taken from the queue: its place, its path, and the ids of
    // the folders it lies in and its own.
    struct Taken {
        Key key;
        std::string r;
        std::vector<std::string> above;
    };
    // What a folder's listing gives the queue: the listing, the subfolders
    // to list, their ids, and the links found to lead to folders or nowhere.
    struct Result {
        Listing done;
        std::vector<std::pair<Key, std::string>> subfolders;
        std::vector<std::pair<Key, std::string>> subUniques;
        std::vector<std::pair<Key, LinkTarget>> links;
    };

    // The verdict on each entry of t's listing, the links probed on session.
    void Examine(const Taken& t, Remote& session, Result& result) {
        std::string path;
        for (size_t n = 0; n < result.done.entries.size(); ++n) {
            const RemoteEntry& e = result.done.entries[n];
            path = t.r + e.name;
            bool leaves = false;
            LinkTarget link = LinkTarget::File;
            const char* why = Verdict(e, path, leaves, [&] {
                link = session.LinkLeadsTo(root_ + path);
                return link;
            });
            Key sub = t.key;
            sub.push_back(static_cast<uint32_t>(n));
            if (link != LinkTarget::File) result.links.emplace_back(sub, link);
            if (!leaves && !why && e.kind == EntryKind::Folder && !LeadsBack(e, t.above) &&
                sub.size() <= depthLimit()) {
                if (!e.unique.empty()) result.subUniques.emplace_back(sub, e.unique);
                result.subfolders.emplace_back(std::move(sub), path + "/");
            }
        }
    }

    // Thread i: opens session i once more folders wait than the sessions
    // before it could take, then lists until the walk is over; ends at once
    // when the session can't log in or an extra one fails on the network
    // (the others take its share). It takes the first folder waiting in
    // walk order and, where the session lists several at once
    // (Remote::FoldersAtOnce), those next in walk order behind it while the
    // listings not yet taken hold fewer entries than the walk may hold
    // ahead; those it did not come to go back to the queue.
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
            const size_t atOnce = std::max<size_t>(1, session->FoldersAtOnce());
            std::vector<Taken> batch;
            do {
                auto first = pending_.begin();
                Taken t{first->first, std::move(first->second), {}};
                pending_.erase(first);
                busy_.insert(t.key);
                for (size_t k = 1; k <= t.key.size(); ++k)
                    if (const auto u = uniques_.find(Key(t.key.begin(), t.key.begin() + k)); u != uniques_.end())
                        t.above.push_back(u->second);
                batch.push_back(std::move(t));
            } while (batch.size() < atOnce && !pending_.empty() && held_ < ahead_);
            hold.unlock();
            std::vector<Result> results;
            std::string retired;  // why session i is done without, when it is
            // Over the first session, where Retries allow, a lost connection
            // logs it in again and the batch is listed (and examined) again.
            const bool again = i == 0 && reconnects_ && reconnects_->retries > 0;
            const auto attempt = [&] {
                results.clear();
                try {
                    if (batch.size() == 1) {
                        Result result;
                        result.done.entries = ListFolderHere(*session, batch[0].r);
                        results.push_back(std::move(result));
                    } else {
                        std::vector<std::string> folders;
                        for (const Taken& t : batch) folders.push_back(root_ + t.r);
                        session->ListFolders(folders, [&](size_t, FolderListing&& listing) {
                            results.emplace_back();
                            results.back().done.entries = std::move(listing.entries);
                            results.back().done.error = listing.refused;
                        });
                    }
                } catch (const NetError& e) {
                    if (again && dynamic_cast<const ConnectionLost*>(&e)) throw;
                    // Lenient: an extra session the server drops (or that breaks)
                    // is done without, and its folders listed again by another;
                    // the first session's failure is the walk's, as with one.
                    if (i != 0) retired = e.what();
                    else results.emplace_back().done.error = std::current_exception();
                } catch (...) {
                    results.emplace_back().done.error = std::current_exception();
                }
                for (size_t k = 0; retired.empty() && k < results.size(); ++k) {
                    Result& result = results[k];
                    if (result.done.error) continue;
                    try {
                        Examine(batch[k], *session, result);
                    } catch (const NetError& e) {
                        if (again && dynamic_cast<const ConnectionLost*>(&e)) throw;
                        if (i != 0) {
                            retired = e.what();
                            break;
                        }
                        result = Result{};
                        result.done.error = std::current_exception();
                    } catch (...) {
                        result = Result{};
                        result.done.error = std::current_exception();
                    }
                }
            };
            try {
                if (again)
                    Reconnecting(*session, attempt);
                else
                    attempt();
            } catch (...) {  // the logins again used up, or the work stopped
                results.clear();
                results.emplace_back().done.error = std::current_exception();
            }
            if (!retired.empty()) {
                pool_.Retire(i, retired);
                results.clear();
            }
            hold.lock();
            for (size_t k = 0; k < batch.size(); ++k) {
                busy_.erase(batch[k].key);
                if (k >= results.size()) {
                    pending_.emplace(std::move(batch[k].key), std::move(batch[k].r));
                    continue;
                }
                Result& result = results[k];
                for (auto& [link, target] : result.links) links_.emplace(std::move(link), target);
                for (auto& [sub, folder] : result.subfolders) pending_.emplace(std::move(sub), std::move(folder));
                for (auto& [sub, unique] : result.subUniques) uniques_.emplace(std::move(sub), std::move(unique));
                held_ += result.done.entries.size();
                listed_[batch[k].key] = std::move(result.done);
            }
            changed_.notify_all();
            if (!retired.empty()) return;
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
    if (pool.Count() == 1 && pool.First().FoldersAtOnce() <= 1) {
        GetRemoteFileList(pool.First(), remoteRoot, maskList, list, issues, progress, options, coarsest);
        return;
    }
    if (Cancelled(options.cancel)) ThrowCancelled();
    ParallelRemoteWalker walker(pool, remoteRoot, maskList, list, issues, progress, options);
    walker.ScanRemoteDir("/");
    if (coarsest) *coarsest = walker.Coarsest();
}

}  // namespace kelvra
