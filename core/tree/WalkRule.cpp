// The rule of each side's walk: what it records as far as a path's names
// tell (see uListTools.h).
#include "text/Files.h"
#include "tree/Snapshot.h"
#include "tree/uListTools.h"

namespace kelvra {

namespace {

// The limits of what a server can make the walk hold.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxPathBytes = 4096;

}  // namespace

bool WalkRule::Records(std::string_view path) const {
    if (path.size() < 2 || path[0] != '/') return false;
    for (size_t pos = 1; pos <= path.size();) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        if (end == pos) return false;
        bool leaves = false;
        if (Verdict(path.substr(pos, end - pos), path.substr(0, end), leaves) || leaves) return false;
        pos = end + 1;
    }
    return true;
}

const char* LocalWalkRule::Verdict(std::string_view name, std::string_view path, bool& leaves) const {
    leaves = true;
    if (!name.empty() && name[0] == '.') {
        // "." and ".." lead back into a folder the walk is in; the metadata
        // folder and a transfer's temporary file are this program's own.
        if (!dotFiles_ || name == "." || name == ".." || name == kMetaDirName || IsTemporaryName(name))
            return nullptr;
    }
    if (masks_.Matches(path)) return nullptr;
    leaves = false;
    return SnapshotNameFault(name, NameSource::LocalTree);
}

const char* RemoteWalkRule::Verdict(std::string_view name, std::string_view path, bool& leaves) const {
    leaves = true;
    if (name == "." || name == "..") return nullptr;
    if (IsTemporaryName(name)) return nullptr;  // a transfer of this program, never an entry
    if (masks_.Matches(path)) return nullptr;
    leaves = false;
    const char* why = SnapshotNameFault(name, NameSource::Server);
    if (!why && name.size() > kMaxNameBytes) why = "the name is longer than 255 bytes";
    if (!why && path.size() > kMaxPathBytes) why = "the path is longer than 4096 bytes";
    if (!why && path.size() == name.size() + 1 && name == kMetaDirName)
        why = "a folder named as the working copy's metadata folder; left out";
    return why;
}

}  // namespace kelvra
