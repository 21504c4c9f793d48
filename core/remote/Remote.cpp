#include "remote/Remote.h"

namespace kelvra {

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

}  // namespace kelvra
