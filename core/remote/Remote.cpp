/*
 * Supplies the one-after-another form of the batched calls for backends without their own, and
 * resolves the remote root. In both batched calls a refusal is kept as data and the work goes on,
 * while other exceptions pass to the caller.
 */
#include "remote/Remote.h"

namespace kelvra {

void Remote::ListFolders(const std::vector<std::string>& folders, const FolderListedFn& listed) {
    for (size_t i = 0; i < folders.size(); ++i) {
        FolderListing listing;
        try {
            listing.entries = ListFolder(folders[i]);
        } catch (const RemoteRefused&) {
            listing.refused = std::current_exception();
        }
        // Outside the try, so that a RemoteRefused thrown by listed isn't taken for the folder's.
        listed(i, std::move(listing));
    }
}

void Remote::RenameAndStore(const std::string& from, const std::string& to, RenameOutcome& renamed,
                            const std::string& localPath, const std::string& remotePath,
                            const ProgressFn& progress) {
    try {
        Rename(from, to);
    } catch (const RemoteRefused& e) {
        renamed.refused = e;
    }
    renamed.answered = true;
    Store(localPath, remotePath, progress);
}

bool RemoteRootWritten(const std::string& ftpDir) { return !ftpDir.empty() && ftpDir.front() == '/'; }

std::string RemoteRoot(const std::string& ftpDir, Remote& session) {
    if (RemoteRootWritten(ftpDir)) return ftpDir;
    const auto trimmed = [](std::string path) {
        while (!path.empty() && path.back() == '/') path.pop_back();
        return path;
    };
    const std::string login = trimmed(session.LoginFolder());
    // A login folder "/" is trimmed to "", so "blog/" gives "/blog", not "//blog".
    return ftpDir.empty() ? login : trimmed(login + "/" + ftpDir);
}

}  // namespace kelvra
