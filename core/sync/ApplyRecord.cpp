// The apply's record of what it changed: the owed-refresh record's lines
// for each path written (before and after), the temporary uploads, and the
// save points that write the side's baseline.
#include <mutex>
#include <string>

#include "sync/Executor.h"

namespace kelvra {

// Downloads are not flushed one by one (a flush per file would make a
// check-out of many small files as slow as the disk): the file system is
// flushed once here, before the record and the baseline count them done.
void Executor::SavePoint() {
    FlushRecord();
    if (checkout_)
        SaveBaseline(pending_->lines, baseline_->lines, items_, completed_, wc_.RemoteRule(), baselineFile_);
    else
        SaveBaseline(pending_->lines, baseline_->lines, items_, completed_, wc_.LocalRule(), baselineFile_);
    saves_.Saved();
}

void Executor::FlushRecord() {
    if (checkout_ && !record_.Empty()) FlushFileSystem(Fs(), wc_.localRoot);
    record_.Save();
    saves_.Flushed();
}

void Executor::SavePointIfDue() {
    std::lock_guard<std::mutex> hold(mutex_);
    switch (saves_.Completed()) {
        case SaveCadence::Step::Save: SavePoint(); break;
        case SaveCadence::Step::Flush: FlushRecord(); break;
        case SaveCadence::Step::None: break;
    }
}

// The other side's paths the apply changed, with the folder holding each.
void Executor::Owe(const std::string& path, std::string_view value) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (checkout_) {
        std::string now;
        for (const std::string& p : {path, ParentOf(path)}) {
            if (p.empty()) continue;
            record_.Add(p, LocalSnapshotValue(wc_.Fs(), Local(p), now) ? now : std::string());
        }
    } else {
        record_.Add(path, value);
        if (const std::string parent = ParentOf(path); !parent.empty()) record_.Add(parent, kReadAtRefresh);
    }
}

void Executor::OweDownload(size_t slot, const std::string& path, int64_t written) {
    std::string now;
    const bool there = LocalSnapshotValue(wc_.Fs(), Local(path), now);
    std::lock_guard<std::mutex> hold(mutex_);
    WrittenFile w = writing_[slot];
    w.size = written;
    w.end = NowSeconds() + 1;
    // Changed in the moment since its rename: not what this apply wrote.
    if (!there || !LocalWritten(w, now)) now = std::string(OtherBaselineValue(path));
    record_.Add(path, now);
    if (const std::string parent = ParentOf(path); !parent.empty())
        record_.Add(parent, LocalSnapshotValue(wc_.Fs(), Local(parent), now) ? now : std::string());
}

std::string_view Executor::OtherBaselineValue(const std::string& path) const {
    const int b = otherBaseIndex_->Find(path);
    const std::string_view line = b >= 0 ? otherBaseIndex_->Line(b) : std::string_view();
    return StringList::NameOf(line) == path ? StringList::ValueOf(line) : std::string_view();
}

void Executor::NoteTemporary(const std::string& temp, bool there) {
    std::lock_guard<std::mutex> hold(mutex_);
    record_.Add(std::string(1, kTemporaryMark) + temp.substr(wc_.FtpDir().size()),
                there ? kReadAtRefresh : std::string_view());
}

void Executor::NoteStored(size_t slot, int64_t sent) {
    std::lock_guard<std::mutex> hold(mutex_);
    WrittenFile& w = writing_[slot];
    // Line ends counted in a file that changed since are not those sent.
    if (sent != w.size) w.loneLineFeeds = w.crLfPairs = -1;
    w.size = sent;
    w.end = NowSeconds() + 1;
    record_.Add(PathOf(actions_[slot]), WrittenValue(w));
}

}  // namespace kelvra
