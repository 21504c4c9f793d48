// The engine's questions in FTP terms: a folder's listing as typed entries
// (CWD and LIST, read by the listing reader as the bytes arrive), what a
// link leads to, and how a refused rename reads.
#include <string_view>

#include "text/Errors.h"
#include "text/ISODates.h"
#include "text/TextCase.h"
#include "ftp/FtpListing.h"
#include "ftp/FtpMlsd.h"
#include "ftp/FtpSessionImpl.h"

namespace kelvra {
namespace {

// The listing read into entries as it arrives (the memory a folder takes
// is its entries', whatever the server sends), by list, which fills a sink.
// list tells, before any byte, whether the listing is a machine listing
// (MLSD) or an "ls -l" one (LIST).
template <class ListFn>
std::vector<RemoteEntry> ReadListing(const std::string& folder, ListFn list) {
    std::vector<RemoteEntry> entries;
    try {
        ListingReader reader(LocalNow());
        MlsdReader machineReader;
        bool machine = false;
        list(
            [&](const char* p, size_t n) {
                if (machine) machineReader.Feed(std::string_view(p, n), entries);
                else reader.Feed(std::string_view(p, n), entries);
            },
            machine);
        if (machine) machineReader.Finish(entries);
        else reader.Finish(entries);
    } catch (const ListingError& e) {
        throw ListingError("The listing of " + ShownPath(folder) + " can't be read: " + e.what());
    }
    return entries;
}

}  // namespace

std::string FtpSession::List() {
    std::string text;
    ListInto([&](const char* p, size_t n) { text.append(p, n); });
    return text;
}

std::vector<RemoteEntry> FtpSession::ListFolder(const std::string& folder) {
    if (impl_->statListings) {
        std::vector<RemoteEntry> entries;
        ListFolders({folder}, [&](size_t, FolderListing&& listing) {
            if (listing.refused) std::rethrow_exception(listing.refused);
            entries = std::move(listing.entries);
        });
        return entries;
    }
    return ReadListing(folder, [&](const DataSink& sink, bool& machine) {
        impl_->Guarded([&] { impl_->List(&folder, sink, &machine); });
    });
}

size_t FtpSession::FoldersAtOnce() const {
    return impl_->statListings && impl_->pipelining ? impl_->statWindow : 1;
}

void FtpSession::ListFolders(const std::vector<std::string>& folders, const FolderListedFn& listed) {
    if (!impl_->statListings) {
        Remote::ListFolders(folders, listed);
        return;
    }
    impl_->Guarded([&] {
        impl_->ListByStat(folders, listed, [&](const std::string& folder) {
            return ReadListing(folder, [&](const DataSink& sink, bool& machine) {
                impl_->List(&folder, sink, &machine);
            });
        });
    });
}

std::optional<std::vector<RemoteEntry>> FtpSession::ListFolderIfThere(const std::string& folder) {
    if (impl_->statListings) {
        std::optional<std::vector<RemoteEntry>> entries;
        try {
            ListFolders({folder}, [&](size_t, FolderListing&& listing) {
                if (!listing.refused) {
                    entries = std::move(listing.entries);
                    return;
                }
                // Only the folder's own refusal is its absence; a listing
                // refused once entered fails as ListFolder's.
                try {
                    std::rethrow_exception(listing.refused);
                } catch (const FtpError& e) {
                    if (e.command().rfind("CWD ", 0) != 0) throw;
                }
            });
        } catch (const InputError&) {  // a path longer than a command may be
        }
        return entries;
    }
    try {
        ChangeDir(folder);
    } catch (const FtpError&) {
        return std::nullopt;
    } catch (const InputError&) {  // a path longer than a command may be
        return std::nullopt;
    }
    return ReadListing(folder, [&](const DataSink& sink, bool& machine) {
        impl_->Guarded([&] { impl_->List(nullptr, sink, &machine); });
    });
}

// Lenient: a server that can't tell (no MDTM) keeps the link a file.
LinkTarget FtpSession::LinkLeadsTo(const std::string& path) {
    try {
        ChangeDir(path + "/");
    } catch (const FtpError&) {
        return HasFile(path) == false ? LinkTarget::Missing : LinkTarget::File;
    }
    ChangeDir(path.substr(0, path.rfind('/') + 1));
    return LinkTarget::Folder;
}

bool FtpSession::PathFits(const std::string& path) const { return CommandFits("RNTO", path); }

// Lenient: servers that can't rename are common (500, 502 and 504 say so
// outright); strict about 550, which alone would also fit a file the
// server stored under another name. An account without the right to rename
// gets 550 too, as does a file that is not there: only a temporary file
// the server shows tells them apart.
bool FtpSession::CantRename(const RemoteRefused& refused, const std::string& temp) {
    if (refused.request().rfind("RNFR ", 0) != 0) return false;
    if (refused.kind() == RemoteRefused::Kind::Unsupported) return true;
    return refused.kind() == RemoteRefused::Kind::NotFound && HasFile(temp) == true;
}

bool FtpSession::RefusedAtTarget(const RemoteRefused& refused) const {
    return refused.request().rfind("RNTO ", 0) == 0;
}

}  // namespace kelvra
