// The apply's upload: the file stored under a temporary name and renamed
// over its target (or stored in place where the server can't rename), the
// rename held to go out with the lane's next upload.
#include "text/Errors.h"
#include "text/Files.h"
#include "sync/Executor.h"
#include "sync/TransferMode.h"

namespace kelvra {

// STOR under a temporary name beside the target, renamed over it only
// once the server confirmed the transfer, so that a broken upload never
// cuts the remote file short. On failure the temporary file is deleted
// (while the connection stands; an extra session's that fell is left to
// the first) and the target is untouched. The rename waits to go out with
// the next upload's first commands when that one is the lane's next action
// (one round trip less per file), and is made at once otherwise.
// The temporary name is recorded before its STOR, so that the next run
// deletes it by name if this one can't.
bool Executor::Upload(size_t slot, const ProgressFn& progress, const int64_t& sent, Lane& lane) {
    const std::string path(PathOf(actions_[slot]));
    const std::string parent = ParentOf(path);
    const std::string temp = Remote(parent) + "/" + TemporaryName(path.substr(parent.size() + 1));
    // A rename held for this store goes out alone when the store won't.
    bool asProbed;
    try {
        asProbed = options_.Overwrites(path) || RemoteAsProbed(path, lane);
    } catch (const NetError&) {
        throw;
    } catch (const KelvraError&) {
        if (lane.held) FinishHeld(lane, nullptr);
        throw;
    }
    if (!asProbed) {
        if (lane.held) FinishHeld(lane, nullptr);
        throw EntryConflict{};
    }
    // A server may hide names that begin with "." from its listings
    // (vsftpd without force_dot_files): a file there that no listing showed
    // can't be compared, so it is never written over unseen.
    if (const std::string name = path.substr(parent.size() + 1);
        name[0] == '.' && !options_.Overwrites(path) && !RemoteListed(path) &&
        lane.session->HasFile(Remote(path)) == true) {
        if (lane.held) FinishHeld(lane, nullptr);
        throw EntryConflict{HiddenFileHint(path)};
    }
    if (!lane.held && lane.session->StoresInPlace()) {
        lane.session->Store(Local(path), Remote(path), progress);
        NoteStored(slot, sent);
        return false;
    }
    NoteTemporary(temp, true);
    try {
        if (lane.held)
            StoreBehindHeld(Local(path), temp, progress, lane);
        else
            lane.session->Store(Local(path), temp, progress);
    } catch (const KelvraError&) {
        DropTemporary(temp, lane);
        throw;
    }
    NoteStored(slot, sent);
    if (HoldRename(slot, lane)) {
        lane.held = HeldRename{slot, temp};
        return true;
    }
    PlaceUpload(slot, path, temp, lane, nullptr);
    return false;
}

// A server that refuses RNTO over an existing file gets the target deleted
// and the rename again. One that can't rename at all (a refused RNFR of
// the file just stored) gets the file stored under its own name, for the
// rest of the connection: that store is not atomic, so a broken one leaves
// the file cut short (the entry fails and stays pending), but it is the
// only way such a server takes a file.
void Executor::PlaceUpload(size_t slot, const std::string& path, const std::string& temp, Lane& lane,
                           const RenameOutcome* renamed) {
    kelvra::Remote& session = *lane.session;
    bool tempGone = false;
    try {
        std::optional<RemoteRefused> refused;
        bool inPlace = session.StoresInPlace();
        if (renamed && renamed->answered) {
            refused = renamed->refused;
            inPlace = false;
        } else if (!inPlace) {
            try {
                session.Rename(temp, Remote(path));
            } catch (const RemoteRefused& e) {
                refused = e;
            }
        }
        if (!inPlace && !refused) {
            NoteTemporary(temp, false);
            return;
        }
        if (inPlace || session.CantRename(*refused, temp)) {
            if (!session.StoresInPlace()) {
                session.StoreInPlace();
                session.TraceNote("RNFR refused: the server can't rename; storing in place");
                Say(slot, "   note: the server can't rename; storing in place");
            }
            tempGone = true;
            DropTemporary(temp, lane);
            session.Store(Local(path), Remote(path));
            return;
        }
        // A refused RNFR leaves the target as it was: only a refused RNTO
        // may be one over the existing file.
        if (!session.RefusedAtTarget(*refused) || !RemoteListed(path)) throw *refused;
        session.TraceNote("RNTO refused over the existing " + Remote(path) +
                          ": deleting it, then renaming again");
        session.DeleteFile(Remote(path));
        session.Rename(temp, Remote(path));
        NoteTemporary(temp, false);
    } catch (const KelvraError&) {
        if (!tempGone) DropTemporary(temp, lane);
        throw;
    }
}

void Executor::DropTemporary(const std::string& temp, Lane& lane) {
    kelvra::Remote& session = *lane.session;
    if (session.Connected() && !session.Aborted()) {
        try {
            session.DeleteFile(temp);
            NoteTemporary(temp, false);
        } catch (const RemoteRefused&) {
        } catch (const InputError&) {  // never stored: its STOR was as long
        }
    } else {
        // Left to the first session: at the end, or once it has logged in
        // again after an abort (ApplyOptions::cleanUpAfterAbort).
        std::lock_guard<std::mutex> hold(mutex_);
        strays_.push_back(temp);
    }
}

bool Executor::TakesHeldRename(size_t slot, const Lane& lane) const {
    const PlannedAction& a = actions_[slot];
    // A folder replaced first sends commands of its own.
    if (checkout_ || a.kind != ActionKind::Transfer || a.Refused() || a.otherIsFolder) return false;
    for (std::string up = ParentOf(std::string(PathOf(a))); !up.empty(); up = ParentOf(up))
        if (failedFolders_.count(up)) return false;
    // A TYPE would go out between the rename and the store.
    return (IsBinaryFile(PathOf(a)) ? TransferType::Binary : TransferType::Ascii) ==
           lane.session->GetTransferType();
}

// Held only where the commands stay in today's order: not for an entry
// whose other-case name is deleted after its rename, nor when the apply is
// stopping or a save point is due.
bool Executor::HoldRename(size_t slot, Lane& lane) {
    if (checkout_ || !OtherName(actions_[slot]).empty() || lane.session->StoresInPlace()) return false;
    // A rename too long to be sent fails its own entry, not the next one's.
    if (!lane.session->PathFits(Remote(std::string(PathOf(actions_[slot]))))) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    if (stop_ || session_.Aborted() || lane.session->Aborted() || Stopped() || saves_.DueAfter(1))
        return false;
    std::optional<size_t> next;
    if (parallel_)
        next = Pick();
    else if (slot + 1 < actions_.size())
        next = slot + 1;
    if (!next || !TakesHeldRename(*next, lane)) return false;
    if (parallel_) {
        state_[*next] = kRunning;
        --waiting_;
        lane.next = next;
    }
    return true;
}

// A lost connection leaves the held entry not done unless its rename was
// answered; any other failure of the store is the next entry's, after the
// held one has completed.
void Executor::StoreBehindHeld(const std::string& local, const std::string& temp,
                               const ProgressFn& progress, Lane& lane) {
    RenameOutcome renamed;
    try {
        lane.session->RenameAndStore(lane.held->temp, Remote(std::string(PathOf(actions_[lane.held->slot]))), renamed,
                                     local, temp, progress);
    } catch (const NetError&) {
        if (renamed.answered && !renamed.refused) FinishHeld(lane, &renamed);
        throw;
    } catch (...) {
        FinishHeld(lane, &renamed);
        throw;
    }
    FinishHeld(lane, &renamed);
}

void Executor::FinishHeld(Lane& lane, const RenameOutcome* renamed) {
    const HeldRename held = *lane.held;
    try {
        PlaceUpload(held.slot, std::string(PathOf(actions_[held.slot])), held.temp, lane, renamed);
    } catch (const RemoteRefused& e) {
        lane.held.reset();
        Fail(held.slot, e.what(), true);
        return;
    } catch (const FileError& e) {  // the file stored in place can't be read
        lane.held.reset();
        Fail(held.slot, e.what(), true);
        return;
    }
    lane.held.reset();
    Succeed(held.slot);
}

}  // namespace kelvra
