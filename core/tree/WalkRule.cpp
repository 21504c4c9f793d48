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

// Whether path is well formed and holds nothing either rule could leave out
// but for a mask: printable ASCII only (other bytes, "=" and control
// characters are left to the rules' own name checks), no name that begins
// with "." or is longer than 255 bytes, no more than 4096 bytes. One pass
// over the bytes: the writers ask this of every line of a baseline.
bool Plain(std::string_view path) {
    if (path.size() < 2 || path.size() > kMaxPathBytes || path[0] != '/' || path.back() == '/') return false;
    size_t name = 0;
    for (size_t i = 1; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || c >= 0x7F || c == '=') return false;
        if (c == '/') {
            if (name == 0) return false;
            name = 0;
        } else if (name++ == 0 ? c == '.' : name > kMaxNameBytes) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool WalkRule::Records(std::string_view path) const {
    if (masks_.Empty() && Plain(path)) return true;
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
