// Folder listings over the control connection: "STAT ." in a folder just
// entered answers, on servers that do so (vsftpd, proftpd, pyftpdlib), with
// the folder's "ls -l" listing in a multi-line reply, without a data
// connection. The probe after the login, and the listing of several folders
// with their commands sent before the replies come (a window), each reply
// paired with its command in turn.
//
// Lenient in the framing (211, 212 or 213; lines with or without a blank in
// front), strict in what is taken for a listing: only a multi-line reply
// whose every line the listing reader reads, and at the probe one that
// names an entry and the names LIST gives there, so that a status reply, an
// answer of nothing or a listing of other names can never pass for a
// folder's. A folder whose STAT reply is anything else is listed by LIST;
// the bounds are those of every listing.
#include <algorithm>
#include <map>
#include <string_view>

#include "text/Errors.h"
#include "text/ISODates.h"
#include "ftp/FtpListing.h"
#include "ftp/FtpSessionImpl.h"

namespace kelvra {
namespace {

const std::string kHere = ".";

bool IsListingBlank(char c) { return c == ' ' || c == '\t'; }

// The listings of STAT replies, read into entries as their lines arrive
// (FtpReplyReader::SetListingLines), by the number of the reply, all of them
// together within one listing's limit (kMaxListingBytes, NetError); set on
// the connection's reader for as long as it lives.
class StatReplies {
public:
    explicit StatReplies(FtpReplyReader& reader) : reader_(reader), today_(LocalNow()) {
        reader_.SetListingLines([this](uint64_t n, std::string_view line) { Line(n, line); },
                                kMaxListingLine, kMaxListingBytes, "The listing is longer than 256 MiB");
    }
    ~StatReplies() { reader_.SetListingLines({}, 0, 0, {}); }
    StatReplies(const StatReplies&) = delete;
    StatReplies& operator=(const StatReplies&) = delete;

    // The entries of reply when it is a listing read whole: 211, 212 or
    // 213 with more than one line; nothing otherwise.
    std::optional<std::vector<RemoteEntry>> Take(const FtpReply& reply) {
        const auto it = listings_.find(reply.number);
        std::optional<Listing> listing;
        if (it != listings_.end()) {
            listing = std::move(it->second);
            listings_.erase(it);
        }
        if (reply.code < 211 || reply.code > 213 || reply.lines.size() < 2) return std::nullopt;
        if (!listing) return std::vector<RemoteEntry>{};
        if (listing->unreadable) return std::nullopt;
        try {
            listing->reader.Finish(listing->entries);
        } catch (const ListingError&) {
            return std::nullopt;
        }
        return std::move(listing->entries);
    }

private:
    struct Listing {
        ListingReader reader;
        std::vector<RemoteEntry> entries;
        bool unreadable = false;
    };

    void Line(uint64_t n, std::string_view line) {
        // Strict: the listings of a window together are held as one
        // listing is, within its limit.
        CountListing(bytes_, line.size() + 1);
        Listing& l = listings_.try_emplace(n, Listing{ListingReader(today_), {}, false}).first->second;
        if (l.unreadable) return;
        // Lenient: some servers put a blank in front of every line.
        while (!line.empty() && IsListingBlank(line.front())) line.remove_prefix(1);
        try {
            l.reader.Feed(line, l.entries);
            l.reader.Feed("\n", l.entries);
        } catch (const ListingError&) {
            l.unreadable = true;
            l.entries = {};
        }
    }

    FtpReplyReader& reader_;
    DateTime today_;
    std::map<uint64_t, Listing> listings_;
    int64_t bytes_ = 0;  // of the lines of every listing read
};

bool Sendable(const std::string& folder) {
    try {
        FtpControl::CheckCommand("CWD", &folder);
        return true;
    } catch (const InputError&) {
        return false;
    }
}

bool IsStatReply(int code) { return code >= 211 && code <= 213; }

}  // namespace

void FtpSession::Impl::ProbeStat() {
    statListings = false;
    hideDotNames = false;
    statWindow = kStatWindow;
    std::optional<std::vector<RemoteEntry>> byStat;
    {
        StatReplies stat(control.Reader());
        Send("STAT", &kHere);
        byStat = stat.Take(control.ReadReply());
    }
    // An entry, or the ".." that vsftpd lists even in an empty folder: a
    // reply of nothing can't show a listing, and one "." alone would be
    // "ls -ld" of the folder itself.
    if (!byStat || std::none_of(byStat->begin(), byStat->end(), [](const RemoteEntry& e) { return e.name != "."; }))
        return;
    // Strict: the same folder by LIST must hold the same names. Where STAT
    // lists "." and LIST doesn't (vsftpd: STAT is "ls -la", LIST "ls -l"),
    // the names LIST hides, those that begin with ".", are left out of every
    // STAT listing, so that the snapshot is the one LIST gives.
    std::vector<RemoteEntry> byList;
    try {
        ListingReader reader(LocalNow());
        List(nullptr, [&](const char* p, size_t n) { reader.Feed(std::string_view(p, n), byList); });
        reader.Finish(byList);
    } catch (const FtpError&) {
        return;  // lenient: a server that won't LIST here lists by LIST as before
    } catch (const ListingError&) {
        return;
    }
    const auto hasDot = [](const std::vector<RemoteEntry>& entries) {
        return std::any_of(entries.begin(), entries.end(), [](const RemoteEntry& e) { return e.name == "."; });
    };
    hideDotNames = hasDot(*byStat) && !hasDot(byList);
    const auto names = [this](const std::vector<RemoteEntry>& entries) {
        std::vector<std::string> out;
        for (const RemoteEntry& e : StatEntries(entries)) out.push_back(e.name);
        std::sort(out.begin(), out.end());
        return out;
    };
    statListings = names(*byStat) == names(byList);
}

std::vector<RemoteEntry> FtpSession::Impl::StatEntries(std::vector<RemoteEntry> entries) const {
    std::erase_if(entries, [this](const RemoteEntry& e) {
        return e.name == "." || e.name == ".." || (hideDotNames && e.name[0] == '.');
    });
    return entries;
}

void FtpSession::Impl::ListByStat(const std::vector<std::string>& folders, const FolderListedFn& listed,
                                  const std::function<std::vector<RemoteEntry>(const std::string&)>& byList) {
    // Each folder's outcome within a window, handed over in order once the
    // window's replies are all read.
    enum class How { Listed, Refused, ByList, Again };
    struct Outcome {
        How how = How::Again;
        std::vector<RemoteEntry> entries;
        std::exception_ptr refused;
    };
    const auto listByList = [&](size_t i) {
        FolderListing listing;
        try {
            listing.entries = byList(folders[i]);
        } catch (const FtpError&) {
            listing.refused = std::current_exception();
        }
        listed(i, std::move(listing));
    };
    size_t i = 0;
    while (i < folders.size()) {
        if (!statListings || !Sendable(folders[i])) {
            // A path that can't be sent is refused by LIST's CWD as by
            // ListFolder.
            listByList(i++);
            continue;
        }
        const size_t window = pipelining ? statWindow : 1;
        size_t n = 1;
        while (n < window && i + n < folders.size() && Sendable(folders[i + n])) ++n;
        std::vector<Outcome> outcomes(n);
        bool outOfTurn = false;
        {
            StatReplies stat(control.Reader());  // while the window's replies are read
            std::vector<Line> lines;
            for (size_t k = 0; k < n; ++k) {
                lines.push_back({"CWD", &folders[i + k]});
                lines.push_back({"STAT", &kHere});
            }
            SendAll(lines);
            for (size_t k = 0; k < n; ++k) {
                const FtpReply cwd = control.ReadReply();
                const FtpReply listing = control.ReadReply();
                std::optional<std::vector<RemoteEntry>> entries = stat.Take(listing);
                if (outOfTurn) continue;  // Again
                Outcome& o = outcomes[k];
                const bool statAnswered = IsStatReply(listing.code) || listing.code >= 400;
                if (OneOf(cwd.code, {200, 250}) && statAnswered) {
                    currentDir = folders[i + k];
                    if (entries) {
                        o.how = How::Listed;
                        o.entries = StatEntries(std::move(*entries));
                    } else {
                        o.how = How::ByList;
                        if (listing.code >= 400) statWindow = 1;
                    }
                } else if (cwd.code >= 400 && statAnswered) {
                    // The STAT behind a refused CWD answered for the folder
                    // before: dropped.
                    o.how = How::Refused;
                    o.refused = std::make_exception_ptr(
                        FtpError(cwd.Text(), cwd.code, FtpControl::Named("CWD", &folders[i + k])));
                } else {
                    // Strict: a reply no CWD or STAT gives leaves the pairing in
                    // doubt from here on. The replies owed are read, and the
                    // folders from this one on asked for again one at a time;
                    // a connection that does so one at a time lists by LIST.
                    outOfTurn = true;
                    if (window == 1) statListings = false;
                    statWindow = 1;
                }
            }
        }
        size_t k = 0;
        for (; k < n && outcomes[k].how != How::Again; ++k) {
            Outcome& o = outcomes[k];
            if (o.how == How::ByList) {
                listByList(i + k);
                continue;
            }
            FolderListing listing;
            listing.entries = std::move(o.entries);
            listing.refused = o.refused;
            listed(i + k, std::move(listing));
        }
        i += k;
    }
}

}  // namespace kelvra
