// One entry of the apply run over one session: its transfer type, its
// lines, what it will write recorded before it, the action, and its outcome
// (done, failed or a conflict) logged, recorded and passed on in order.
#include <mutex>
#include <string>
#include <utility>

#include "text/Errors.h"
#include "sync/Executor.h"
#include "sync/TransferMode.h"

namespace kelvra {

void Executor::Say(size_t slot, std::string line) {
    std::lock_guard<std::mutex> hold(mutex_);
    ordered_.Say(slot, static_cast<int>(actions_[slot].item), std::move(line));
}

void Executor::Report(size_t slot, std::optional<ApplyAction> done, std::optional<FailedEntry> failed,
                      bool conflict) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (parallel_) {
        state_[slot] = kFinished;
        ++finished_;
        changed_.notify_all();
    }
    const PlannedAction& a = actions_[slot];
    ordered_.Finish(slot, static_cast<int>(a.item), conflict ? PathOf(a) : std::string_view(), done,
                    std::move(failed), conflict);
}

void Executor::ShowProgress(int index, int count, const std::string& path, int64_t done, int64_t total) {
    std::lock_guard<std::mutex> hold(mutex_);
    ordered_.Progress(index, count, path, done, total);
}

void Executor::EndTransfer(int index, int count) {
    std::lock_guard<std::mutex> hold(mutex_);
    ordered_.EndTransfer(index, count);
}

void Executor::RunReconnecting(size_t slot, int count, Lane& lane) {
    Reconnector reconnector(*lane.session, reconnects_, [this, slot](const std::string& line) { Say(slot, line); },
                            [this] { return Stopped(); });
    for (;;) {
        bool retry;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            retry = ordered_.Said(slot);
        }
        try {
            RunOne(slot, count, lane, retry);
            return;
        } catch (const ConnectionLost& lost) {
            // What the executor knew of the connection goes with it: the
            // current folder, and a rename held for this store, whose
            // reply never came. That upload runs again (over several
            // sessions it waits for the next one free); its temporary file
            // is deleted at the end. Each rerun writes a new temporary file
            // and records its intent again, so nothing is counted twice.
            lane.lastCwd.clear();
            std::optional<size_t> again;
            if (lane.held) {
                std::lock_guard<std::mutex> hold(mutex_);
                strays_.push_back(lane.held->temp);
                again = lane.held->slot;
                lane.held.reset();
                if (parallel_) {
                    state_[*again] = kWaiting;
                    ++waiting_;
                    again.reset();
                    changed_.notify_all();
                }
            }
            reconnector.Recover(lost);
            if (again) RunReconnecting(*again, count, lane);
        }
    }
}

void Executor::RunOne(size_t slot, int count, Lane& lane, bool retry) {
    const PlannedAction& a = actions_[slot];
    const std::string path(PathOf(a));
    kelvra::Remote& session = *lane.session;
    const int index = static_cast<int>(a.item);
    ShowProgress(index, count, path, 0, a.kind == ActionKind::Transfer ? a.size : -1);
    // An entry below a folder that could not be made fails unsent.
    std::string underFailed;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (std::string up = ParentOf(path); !up.empty() && underFailed.empty(); up = ParentOf(up))
            if (failedFolders_.count(up)) underFailed = up;
    }
    // A rename held for an action that can't take it goes out alone first.
    if (lane.held) {
        bool takes;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            takes = TakesHeldRename(slot, lane);
        }
        if (!takes) FinishHeld(lane, nullptr);
    }

    std::string mode;
    if (a.kind == ActionKind::Transfer && underFailed.empty() && !a.Refused()) {
        // A refused TYPE belongs to no one entry: it ends the apply.
        session.SetTransferType(IsBinaryFile(path) ? TransferType::Binary : TransferType::Ascii);
        mode = TransferTypeNames[static_cast<int>(session.GetTransferType())];
    }
    if (!retry) {
        switch (a.kind) {
            case ActionKind::MakeFolder: Say(slot, "Creating " + path + "/...."); break;
            case ActionKind::Transfer:
                if (mode.empty()) mode = TransferTypeNames[static_cast<int>(session.GetTransferType())];
                Say(slot, (checkout_ ? "Getting " : "Uploading ") + path + " in " + mode + " mode....");
                break;
            case ActionKind::DeleteFile: Say(slot, "Removing " + path + "...."); break;
            case ActionKind::KeepFolder: Say(slot, "[not imp] Removing dir " + path + "/...."); break;
            case ActionKind::Nothing: break;
        }
    }
    bool intent = false;
    try {
        if (a.Refused()) throw EntryFailure{refusals_[a.refusal]};
        if (!underFailed.empty())
            throw EntryFailure{"the folder " + underFailed + " could not be created"};
        intent = a.kind == ActionKind::Transfer || a.kind == ActionKind::DeleteFile ||
                 (a.kind == ActionKind::MakeFolder && a.otherIsFile);
        // What the action will write, recorded before it: a refresh after
        // a kill takes only that. A deletion: locally its absence (taken
        // only while the file is gone; also a file a new folder replaces), remotely the value before (taken as
        // it is: whatever the server holds then is offered).
        if (a.kind == ActionKind::Transfer) {
            WrittenFile w{a.size, NowSeconds() - 1, -1};
            LocalStat st;
            if (!checkout_ && Fs().Stat(Local(path), true, st) == 0) w.size = st.size;
            // In ASCII type the server may store the line ends its own way:
            // their count gives the sizes it can list for this upload.
            if (!checkout_ && !IsBinaryFile(path)) CountLineEnds(Fs(), Local(path), w);
            std::lock_guard<std::mutex> hold(mutex_);
            writing_[slot] = w;
            record_.Add(path, WrittenValue(w));
        } else if (intent) {
            std::lock_guard<std::mutex> hold(mutex_);
            record_.Add(path, checkout_ ? std::string_view() : OtherBaselineValue(path));
        }
        try {
            if (Act(slot, index, count, lane)) return;  // completes with its held rename
        } catch (const RemoteRefused& e) {
            throw EntryFailure{e.what()};
        } catch (const FileError& e) {
            throw EntryFailure{e.what()};
        } catch (const UsageError& e) {
            throw EntryFailure{e.what()};
        } catch (const InputError& e) {  // a name the session refuses to send
            throw EntryFailure{e.what()};
        }
    } catch (const EntryFailure& f) {
        Fail(slot, f.reason, intent);
        return;
    } catch (const EntryConflict& c) {
        Conflict(slot, c, intent);
        return;
    } catch (...) {
        EndTransfer(index, count);
        throw;
    }
    Succeed(slot);
}

// A conflict found at the entry's turn is logged and returned as one, not
// as a failure; the entry stays pending either way.
void Executor::Fail(size_t slot, const std::string& reason, bool intent) {
    const PlannedAction& a = actions_[slot];
    const std::string path(PathOf(a));
    EndTransfer(static_cast<int>(a.item), static_cast<int>(items_.Count()));
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (intent) Withdraw(path);
        writing_.erase(slot);
        if (a.kind == ActionKind::MakeFolder) failedFolders_.insert(path);
    }
    Say(slot, "   failed: " + reason);
    Report(slot, std::nullopt, FailedEntry{path, reason});
}

void Executor::Withdraw(const std::string& path) { record_.Add(path, OtherBaselineValue(path)); }

// Left pending, as the plan leaves a conflict it found: the entry is not
// done and not failed.
void Executor::Conflict(size_t slot, const EntryConflict& c, bool intent) {
    const PlannedAction& a = actions_[slot];
    EndTransfer(static_cast<int>(a.item), static_cast<int>(items_.Count()));
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const std::string path(PathOf(a));
        if (intent) Withdraw(path);
        writing_.erase(slot);
        if (!c.hint.empty()) result_.conflictHints[path] = c.hint;
    }
    Say(slot, "   conflict: " + (c.hint.empty() ? std::string("changed on both sides") : c.hint));
    Report(slot, std::nullopt, std::nullopt, true);
}

void Executor::Succeed(size_t slot) {
    const PlannedAction& a = actions_[slot];
    EndTransfer(static_cast<int>(a.item), static_cast<int>(items_.Count()));
    if (a.kind == ActionKind::Transfer) Say(slot, "   done");
    if (a.overwrites) Say(slot, "   overwrote: changed on both sides");
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const std::string path(PathOf(a));
        writing_.erase(slot);  // an upload's value was recorded once its bytes were sent
        // Done: the side's own line, so that a rerun skips it.
        const std::string done(1, kDoneMark);
        record_.Add(done + path, a.pendingLine != PlannedAction::kNoLine
                                     ? StringList::ValueOf(pending_->lines[a.pendingLine])
                                     : std::string_view());
        // A renamed entry's old name is gone from this side.
        if (a.renamed) record_.Add(done + std::string(StringList::NameOf(items_.Line(a.item))), std::string_view());
        completed_[a.item] = true;
    }
    std::optional<ApplyAction> done;
    switch (a.kind) {
        case ActionKind::Transfer: done = ApplyAction::Transferred; break;
        case ActionKind::MakeFolder: done = ApplyAction::FolderCreated; break;
        case ActionKind::DeleteFile: done = ApplyAction::Deleted; break;
        case ActionKind::KeepFolder: done = ApplyAction::FolderLeft; break;
        case ActionKind::Nothing: break;
    }
    Report(slot, done, std::nullopt);
}

}  // namespace kelvra
