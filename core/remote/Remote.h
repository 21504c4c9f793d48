// Remote: what the engine asks of a server in its own terms (typed folder
// listings, get, put, make a folder, delete, keep alive, abort, queries).
// One thread drives a Remote; Abort() alone may come from another. Failures
// are the neutral kinds: RemoteRefused, NetError, ListingError, FileError.
#pragma once

// RemoteRefused: the server said no, its text kept. NetError: the
// connection is gone, never stood or passed a limit, and is closed after;
// ConnectionLost, the NetError of one that stood and was lost (each
// backend maps its own signs of that onto it), is what the work logs in
// again for (Reconnect.h). InputError: an argument the backend can't send. Each backend is a room
// below this one (core/ftp); the one opener (OpenRemote.h) builds the one a
// working copy asks for.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/Errors.h"
#include "text/ISODates.h"
#include "remote/TransferType.h"

namespace kelvra {

// Sees every command sent and every reply line received (the password shown
// as "PASS ****"), and the session's own notes, such as a reconnection.
enum class TraceDirection { Sent, Received, Note };
using TraceFn = std::function<void(TraceDirection, const std::string& line)>;

// Bytes moved so far in the running transfer; total is -1 when not known.
using ProgressFn = std::function<void(int64_t done, int64_t total)>;

// What became of a rename sent ahead of a store (Remote::RenameAndStore).
struct RenameOutcome {
    bool answered = false;           // both replies were read
    std::optional<RemoteRefused> refused;  // the refusal, when it was refused
};

// What a folder's entry is. A link is a file to the engine, never entered;
// what it leads to is asked (Remote::LinkLeadsTo) only for one it keeps.
enum class EntryKind { File, Folder, Link };

// How finely an entry's stamp was given: a listing in "ls -l" form gives
// minutes for recent files and only the day for older ones, a machine
// listing (MLSD) the second, in UTC.
enum class StampPrecision : uint8_t { Unknown, Day, Minute, Second };

// One entry of a folder's listing, as the backend read it.
struct RemoteEntry {
    std::string name;
    EntryKind kind = EntryKind::File;
    int64_t size = 0;
    DateTime modified;
    StampPrecision precision = StampPrecision::Minute;
    std::string linkTarget;  // where the server names it, else empty
    // Why the backend can't tell what the entry is (a machine listing
    // without its type): the walk leaves it out with this reason. Empty
    // for every entry it can tell.
    std::string unreadable;
    // The server's own name for what the entry is (a machine listing's
    // "unique" fact): two names of one folder share it. Empty when not given.
    std::string unique;
    friend bool operator==(const RemoteEntry&, const RemoteEntry&) = default;
};

// What a link leads to, as far as the server tells.
enum class LinkTarget : uint8_t { File, Folder, Missing };

// One folder's outcome in Remote::ListFolders: its entries, or the
// server's refusal of it (a RemoteRefused, as ListFolder would throw it).
struct FolderListing {
    std::vector<RemoteEntry> entries;
    std::exception_ptr refused;
};
using FolderListedFn = std::function<void(size_t index, FolderListing&& listing)>;

class Remote {
public:
    virtual ~Remote() = default;

    // Connects and logs in; an open connection is closed first. On failure
    // the connection is closed and the error thrown.
    virtual void Connect() = 0;
    // True while the control connection is open; safe from any thread.
    virtual bool Connected() const = 0;
    // Closes the connection without QUIT; harmless when not connected.
    virtual void Disconnect() noexcept = 0;
    // From any thread: the running operation fails promptly with NetError
    // "Aborted", and so does every one begun after it until Connect().
    virtual void Abort() noexcept = 0;
    // Whether an operation that finds the connection lost logs in again
    // first (on at first). An apply turns it off while it works through its
    // entries: it logs in again itself, counted and said (Reconnect.h).
    virtual void SetLoginAgain(bool on) = 0;
    // True from Abort() until the next Connect(); safe from any thread.
    virtual bool Aborted() const noexcept = 0;
    // Passes text to the trace as a Note; nothing when no trace is set.
    virtual void TraceNote(const std::string& text) = 0;

    // The type of the following transfers (ASCII: the server's CR LF is
    // stored as LF); on failure the type stays. A backend that moves bytes
    // unchanged keeps the type here only to give it back; the FTP backend
    // sends it to the server (TYPE) when it changes.
    virtual void SetTransferType(TransferType type) { type_ = type; }
    virtual TransferType GetTransferType() const { return type_; }

    virtual void KeepAlive() = 0;
    // The absolute folder the login started in, as the server names it:
    // asked of the server the first time (connected, before any ChangeDir)
    // and kept for the session's life, logins again included. Throws
    // RemoteRefused when the server names no absolute folder, NetError as
    // any operation.
    virtual std::string LoginFolder() = 0;

    // The entries of folder (a path that ends with "/"), in the server's
    // order. A folder the server refuses throws RemoteRefused; a listing
    // that can't be read throws ListingError naming the folder, one over
    // the backend's limit NetError.
    virtual std::vector<RemoteEntry> ListFolder(const std::string& folder) = 0;
    // The same for a folder that may not be there: nothing when the server
    // refuses it (gone, not a folder, not allowed, or a path too long to
    // ask for).
    virtual std::optional<std::vector<RemoteEntry>> ListFolderIfThere(const std::string& folder) = 0;
    // How many folders ListFolders gains by being asked for at once on this
    // connection (a server that lists over the control connection takes
    // the requests of several before their replies): 1 where one at a time
    // costs the same, and then callers ask one at a time, as always.
    virtual size_t FoldersAtOnce() const { return 1; }
    // Lists each of folders (paths that end with "/"), handing each one's
    // listing to listed in the order given: its entries, or the server's
    // refusal of it. Other failures (a listing that can't be read or is
    // over the limit, a lost connection, a path that can't be sent) are
    // thrown as ListFolder throws them, once every folder before the one
    // that failed was handed over. By default one ListFolder after another.
    virtual void ListFolders(const std::vector<std::string>& folders, const FolderListedFn& listed);
    // What the link at path leads to: a folder when the server lets it be
    // entered, Missing when it says it has no file there, else a file.
    virtual LinkTarget LinkLeadsTo(const std::string& path) = 0;
    // Whether every request naming path can be sent at all: a folder that
    // can't be named is left out of a walk, and an upload's rename to such
    // a path is not held for the next upload (it fails its own entry).
    virtual bool PathFits(const std::string& path) const = 0;
    // Whether refused, the refusal of a rename of the file just uploaded
    // as temp, says the server can't rename at all (uploads then go to
    // their own names); may ask the server whether temp is there.
    virtual bool CantRename(const RemoteRefused& refused, const std::string& temp) = 0;
    // Whether refused, the refusal of a rename, was of its target (which
    // may be a file the rename would replace) rather than of its source.
    virtual bool RefusedAtTarget(const RemoteRefused& refused) const = 0;

    // Makes folder the current one; a backend without a current folder
    // (every request naming its whole path) does nothing. The apply asks
    // it, and the transfer type above, where the FTP command order needs
    // them (docs/architecture.md, the server seam).
    virtual void ChangeDir(const std::string& folder) { (void)folder; }
    // Downloads remotePath into localPath, which is replaced only once the
    // server confirmed the whole transfer; on failure it is untouched. In
    // ASCII type each CR LF is stored as LF.
    virtual void Retrieve(const std::string& remotePath, const std::string& localPath,
                          const ProgressFn& progress = {}) = 0;
    // Uploads localPath (opened for reading only, a regular file only, no
    // more than its size when opened) to remotePath.
    virtual void Store(const std::string& localPath, const std::string& remotePath,
                       const ProgressFn& progress = {}) = 0;
    virtual void MakeDir(const std::string& folder) = 0;
    virtual void DeleteFile(const std::string& path) = 0;
    // Removes an empty remote folder; used only where a file replaces a
    // folder of the server.
    virtual void RemoveDir(const std::string& folder) = 0;
    // Renames a remote file.
    virtual void Rename(const std::string& from, const std::string& to) = 0;
    // Whether the server has a file at path that it would send: true when
    // it gives its modification time (MDTM answered 213), false for a 550
    // (what servers give for a missing file or a dangling link's target),
    // nothing for any other refusal (a server without MDTM can't tell).
    // A lost connection throws.
    virtual std::optional<bool> HasFile(const std::string& path) = 0;
    // Whether this connection's server was found unable to rename: uploads
    // then go to their own names (StoreInPlace, set by whoever found it
    // out); false again once the connection is closed.
    virtual bool StoresInPlace() const = 0;
    virtual void StoreInPlace() = 0;
    // Rename(from, to), then Store(localPath, remotePath, progress); a
    // session may send the rename with the store's first commands. The
    // rename's outcome goes to renamed before the store's end is awaited:
    // a refused rename does not stop the store, and whenever this throws,
    // renamed.answered says whether the rename's replies were read (not
    // when the connection was lost or aborted before they came). The
    // store's failures are Store's.
    virtual void RenameAndStore(const std::string& from, const std::string& to, RenameOutcome& renamed,
                                const std::string& localPath, const std::string& remotePath,
                                const ProgressFn& progress = {});

private:
    TransferType type_ = TransferType::Ascii;
};

// The one rule of where a working copy lies on the server: the remote root
// for the FTPDir text ftpDir. Written absolute ("/htdocs"), it stands as
// written and nothing is asked of the server; empty, it is the login folder
// (session.LoginFolder()); relative ("blog"), that path under the login
// folder. A resolved root has no trailing "/" and the server's "/" is ""
// (paths are the root and a relative path such as "/blog/a.txt"), so that
// it names every path as the same root written absolute does. Throws as
// LoginFolder.
std::string RemoteRoot(const std::string& ftpDir, Remote& session);
// Whether ftpDir is written absolute (begins with "/"): then RemoteRoot
// asks the server nothing.
bool RemoteRootWritten(const std::string& ftpDir);

// The login a Remote connects with, held in memory only.
struct RemoteLogin {
    std::string user;
    std::string password;
};

}  // namespace kelvra
