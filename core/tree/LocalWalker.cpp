#include "tree/LocalWalker.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "text/Cancel.h"
#include "text/Errors.h"
#include "text/StringList.h"
#include "tree/uListTools.h"
#include "tree/Snapshot.h"
#include "text/ISODates.h"

namespace kelvra {

namespace {

constexpr int kMaxAutoThreads = 8;
constexpr int kMaxThreads = 64;
constexpr size_t kThreadsAfterEntries = 400;

// "/a/b" of the record "/a/b/"; the root stays "/".
std::string FolderPath(const std::string& rel) {
    return rel.size() > 1 ? rel.substr(0, rel.size() - 1) : rel;
}

}  // namespace

LocalWalker::LocalWalker(const LocalWalkRule& rule, LineFile& list, WalkIssues* issues,
                         const WalkProgress& progress, const WalkOptions& options)
    : rule_(rule), list_(list), issues_(issues), progress_(progress),
      fs_(options.fs ? *options.fs : SystemLocalFs()), cancel_(options.cancel) {
    const int setting = std::clamp(options.localThreads, 0, kMaxThreads);
    if (setting == 0) {
        unsigned hw = std::thread::hardware_concurrency();
        wantThreads_ = std::clamp(static_cast<int>(hw), 1, kMaxAutoThreads);
        threadsAfter_ = kThreadsAfterEntries;
    } else {
        wantThreads_ = setting;
        threadsAfter_ = 0;
    }
}

LocalWalker::~LocalWalker() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    // root_ is closed only now, as a member: a walk ended by an error may
    // have left threads listing.
}

void LocalWalker::Run(const std::string& localRoot) {
    LocalStat st;
    int error = 0;
    root_ = fs_.OpenRoot(localRoot, st, error);
    if (!root_) {
        Report("/", "folder can't be listed: " + SystemReason(error));
        return;
    }
    top_ = std::make_unique<Folder>();
    top_->rel = "/";
    top_->way.push_back({st.device, st.inode});
    {
        std::lock_guard<std::mutex> lock(mu_);
        pending_.push_back(top_.get());
    }
    Assemble(*top_);
    // Every record was taken by now; the threads end with the walker.
}

void LocalWalker::Tick() {
    ++entries_;
    if (progress_ && entries_ % 256 == 0) progress_(entries_);
}

void LocalWalker::Report(std::string path, std::string reason) {
    if (issues_) issues_->push_back({std::move(path), std::move(reason)});
}

// Appends the lines and issues of the tree under top in walk order.
// Iterative, so a deep tree needs no deep stack.
void LocalWalker::Assemble(Folder& top) {
    std::vector<std::pair<Folder*, size_t>> stack;
    if (Enter(top)) stack.push_back({&top, 0});
    while (!stack.empty()) {
        Folder* f = stack.back().first;
        size_t i = stack.back().second++;
        if (i == f->items.size()) {
            // The whole subtree is out: free it (every record in it is
            // Done, so no thread holds one any more).
            Release(f->items);
            Release(f->text);
            stack.pop_back();
            continue;
        }
        if (Cancelled(cancel_)) ThrowCancelled();
        Item& item = f->items[i];
        const std::string_view text = std::string_view(f->text).substr(item.start, item.length);
        switch (item.kind) {
        case Item::Kind::Line:
            list_.Add(text);
            Tick();
            break;
        case Item::Kind::Issue:
            Report(std::string(text), f->text.substr(item.start + item.length, item.reasonLength));
            break;
        case Item::Kind::Folder:
            list_.Add(text);
            Tick();
            if (Enter(*item.folder)) stack.push_back({item.folder.get(), 0});
            break;
        }
    }
}

// Makes sure f is listed, reports what concerns the folder as a whole,
// and tells whether its entries are to be walked.
bool LocalWalker::Enter(Folder& f) {
    Await(f);
    if (f.failure) std::rethrow_exception(f.failure);
    if (f.openError != 0) {
        Report(FolderPath(f.rel), "folder can't be listed: " + SystemReason(f.openError) +
                                      "; its content is left out");
        return false;
    }
    if (f.readError != 0)
        Report(FolderPath(f.rel), "listing broken off: " + SystemReason(f.readError) +
                                      "; the rest of the folder is left out");
    return true;
}

// Waits until f is listed, listing it here when no thread has taken it.
void LocalWalker::Await(Folder& f) {
    std::unique_lock<std::mutex> lock(mu_);
    if (f.state == State::Queued) {
        // Usually on top of the stack: it is searched from there.
        auto it = std::find(pending_.rbegin(), pending_.rend(), &f);
        if (it != pending_.rend()) pending_.erase(std::next(it).base());
        f.state = State::Listing;
        lock.unlock();
        size_t seen = List(f, self_);
        lock.lock();
        Finish(f, self_);
        seenHere_ += seen;
        if (threads_.empty() && !poolTried_ && wantThreads_ > 1 && seenHere_ >= threadsAfter_)
            StartThreads();
        return;
    }
    awaited_ = &f;
    done_.wait(lock, [&] { return f.state == State::Done; });
    awaited_ = nullptr;
}

// Called with mu_ held. A thread that can't be started is done without.
void LocalWalker::StartThreads() {
    poolTried_ = true;
    try {
        for (int n = 0; n < wantThreads_; ++n) threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
    }
    if (!pending_.empty()) work_.notify_all();
}


void LocalWalker::Work() {
    Scratch scratch;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || !pending_.empty(); });
        // Stopped: the folders still queued are the assembler's, which
        // ends at its next entry.
        if (stop_ || Cancelled(cancel_)) return;
        Folder* f = pending_.back();
        pending_.pop_back();
        f->state = State::Listing;
        lock.unlock();
        List(*f, scratch);
        lock.lock();
        Finish(*f, scratch);
    }
}

// Called with mu_ held: queues the subfolders found in f, the first on
// top, and marks f listed.
void LocalWalker::Finish(Folder& f, Scratch& scratch) {
    pending_.insert(pending_.end(), scratch.found.rbegin(), scratch.found.rend());
    size_t queued = scratch.found.size();
    scratch.found.clear();
    f.state = State::Done;
    if (!threads_.empty()) {
        if (queued > 1) work_.notify_all();
        else if (queued == 1) work_.notify_one();
    }
    if (awaited_ == &f) done_.notify_one();
}

// Lists f into its record; returns the number of entries the listing
// gave. Never throws: an error is kept in f.failure for the assembler.
size_t LocalWalker::List(Folder& f, Scratch& scratch) {
    size_t seen = 0;
    try {
        seen = ListInto(f, scratch);
        // The record may wait long for the assembler: it holds no more
        // than its entries.
        f.items.shrink_to_fit();
        f.text.shrink_to_fit();
    } catch (...) {
        f.failure = std::current_exception();
        scratch.found.clear();  // the walk ends at f: nothing below it is wanted
    }
    return seen;
}

bool LocalSnapshotValue(LocalFs& fs, const std::string& file, std::string& value) {
    LocalStat st;
    if (fs.Stat(file, true, st) != 0) return false;
    if (st.kind != LocalKind::Folder && st.kind != LocalKind::File) {
        value = "?";
        return true;
    }
    value = st.kind == LocalKind::Folder ? std::string(kFolderSize) : std::to_string(st.size);
    value += '@';
    value += DateTimeToISO(LocalFileTime(static_cast<time_t>(st.mtime)));
    return true;
}

void GetLocalFileList(const std::string& localRoot, const LocalWalkRule& rule,
                      LineFile& list, WalkIssues* issues, const WalkProgress& progress,
                      const WalkOptions& options) {
    if (Cancelled(options.cancel)) ThrowCancelled();
    LocalWalker walker(rule, list, issues, progress, options);
    walker.Run(localRoot);
    if (progress) progress(walker.Entries());
}

void GetLocalFileList(const std::string& localRoot, const LocalWalkRule& rule,
                      StringList& list, WalkIssues* issues, const WalkProgress& progress,
                      const WalkOptions& options) {
    AppendFilled(list, [&](LineFile& lines) { GetLocalFileList(localRoot, rule, lines, issues, progress, options); });
}

void GetLocalFileList(const std::string& localRoot, const std::string& maskList,
                      StringList& list, WalkIssues* issues, const WalkProgress& progress) {
    GetLocalFileList(localRoot, LocalWalkRule(maskList), list, issues, progress);
}

}  // namespace kelvra
