#include "ftp/FtpMlsd.h"

#include "text/Errors.h"
#include "text/Numbers.h"
#include "text/TextCase.h"
#include "ftp/FtpListing.h"

// How the reader treats what servers send:
// - Lenient where real servers deviate: fact names and the type's value in
//   any case, facts it doesn't know passed over, a fact without "=" passed
//   over, fractions of a second dropped, no "size" for a folder (or for a
//   file: 0), lines ended by LF alone.
// - Strict where input could do harm: the stamp is taken only from a whole
//   "modify" of 14 digits that make a real moment, never guessed; a size is
//   only a run of digits; the folder's own entry and its parent's ("cdir",
//   "pdir", whose names are often whole paths) are never entries; an entry
//   without a type, or of a type that is neither file, folder nor link
//   (a device, a pipe), is kept with its reason so the walk leaves it out
//   and says so, rather than taken for a file; a line with no name fails
//   the listing, as a folder that only looked empty would have every file
//   in it offered for deletion. Names are passed on as sent: the walk's
//   rule refuses "/", NUL and the rest.

namespace kelvra {
namespace {

bool EqualsNoCase(std::string_view s, std::string_view lowerWord) {
    if (s.size() != lowerWord.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (AsciiLower(s[i]) != lowerWord[i]) return false;
    return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view lowerPrefix) {
    return s.size() >= lowerPrefix.size() && EqualsNoCase(s.substr(0, lowerPrefix.size()), lowerPrefix);
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "YYYYMMDDHHMMSS", optionally ".fff...", in UTC; false unless it is a
// real moment (a leap second is read as :59).
bool ReadModify(std::string_view v, DateTime& out) {
    if (v.size() > 14) {
        if (v[14] != '.') return false;
        std::string_view fraction = v.substr(15);
        uint64_t ignored = 0;
        if (fraction.empty() || !ParseUnsigned(fraction.substr(0, 9), 10, UINT64_MAX, ignored)) return false;
        v = v.substr(0, 14);
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (v.size() != 14 || !ParseDigits(v.substr(0, 4), y) || !ParseDigits(v.substr(4, 2), mo) ||
        !ParseDigits(v.substr(6, 2), d) || !ParseDigits(v.substr(8, 2), h) ||
        !ParseDigits(v.substr(10, 2), mi) || !ParseDigits(v.substr(12, 2), s))
        return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60) return false;
    if (d > (mo == 2 && IsLeapYear(y) ? 29 : kDays[mo - 1])) return false;
    out = DateTime{y, mo, d, h, mi, s == 60 ? 59 : s, 0};
    return true;
}

}  // namespace

bool ParseMlsdLine(std::string_view line, RemoteEntry& out) {
    // The facts end with ";" and one blank before the name; a name may
    // hold blanks and ";" of its own, a fact's value neither ";" nor "; ".
    std::string_view facts, name;
    if (const size_t sep = line.find("; "); sep != std::string_view::npos) {
        facts = line.substr(0, sep + 1);
        name = line.substr(sep + 2);
    } else if (const size_t blank = line.find(' '); blank != std::string_view::npos) {
        facts = line.substr(0, blank);  // no facts at all when the line begins with the blank
        name = line.substr(blank + 1);
    } else {
        throw ListingError("No name in machine listing line " + QuotedListingLine(line));
    }
    if (name.empty()) throw ListingError("No name in machine listing line " + QuotedListingLine(line));

    RemoteEntry e;
    e.name = std::string(name);
    e.modified = ZeroMoment();
    e.precision = StampPrecision::Unknown;
    bool typed = false;
    std::string_view type;
    while (!facts.empty()) {
        const size_t end = facts.find(';');
        const std::string_view fact = facts.substr(0, end);
        facts = end == std::string_view::npos ? std::string_view() : facts.substr(end + 1);
        const size_t eq = fact.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = fact.substr(0, eq), value = fact.substr(eq + 1);
        if (EqualsNoCase(key, "type")) {
            typed = true;
            type = value;
        } else if (EqualsNoCase(key, "size")) {
            int64_t size = 0;
            if (ParseDigits(value, size)) e.size = size;
        } else if (EqualsNoCase(key, "unique")) {
            e.unique = std::string(value);
        } else if (EqualsNoCase(key, "modify")) {
            DateTime moment;
            if (ReadModify(value, moment)) {
                e.modified = moment;
                e.precision = StampPrecision::Second;
            }
        }
    }
    if (!typed) {
        e.unreadable = "the server's listing gives no type for it; left out";
    } else if (EqualsNoCase(type, "cdir") || EqualsNoCase(type, "pdir")) {
        return false;
    } else if (EqualsNoCase(type, "file")) {
        e.kind = EntryKind::File;
    } else if (EqualsNoCase(type, "dir")) {
        e.kind = EntryKind::Folder;
        e.size = 0;
    } else if (StartsWithNoCase(type, "os.unix=slink") || StartsWithNoCase(type, "os.unix=symlink")) {
        // "OS.unix=slink:TARGET" names where it leads.
        e.kind = EntryKind::Link;
        if (const size_t colon = type.find(':'); colon != std::string_view::npos)
            e.linkTarget = std::string(type.substr(colon + 1));
    } else {
        e.unreadable = "the server lists it as " + QuotedListingLine(type) + ", neither a file nor a folder; left out";
    }
    out = std::move(e);
    return true;
}

void MlsdReader::Line(std::vector<RemoteEntry>& out) {
    bool blank = true;
    for (char c : partial_)
        if (c != ' ' && c != '\t') blank = false;
    RemoteEntry e;
    if (!blank && ParseMlsdLine(partial_, e)) out.push_back(std::move(e));
    partial_.clear();
}

void MlsdReader::Feed(std::string_view bytes, std::vector<RemoteEntry>& out) {
    for (size_t i = 0; i < bytes.size();) {
        const size_t lf = bytes.find('\n', i);
        const std::string_view piece = bytes.substr(i, lf == std::string_view::npos ? lf : lf - i);
        if (partial_.size() < kMaxListingLine)
            partial_.append(piece.substr(0, kMaxListingLine - partial_.size()));
        if (lf == std::string_view::npos) return;  // the line goes on in the next piece
        i = lf + 1;
        const bool crlf = !partial_.empty() && partial_.back() == '\r';
        if (ends_ == Ends::Unknown) ends_ = crlf ? Ends::CrLf : Ends::Lf;
        if (ends_ == Ends::CrLf && !crlf) {
            partial_ += '\n';  // inside a name: the line goes on
            continue;
        }
        if (crlf) partial_.pop_back();
        Line(out);
    }
}

void MlsdReader::Finish(std::vector<RemoteEntry>& out) {
    if (!partial_.empty()) Line(out);
}

bool FeaturesOfferMlsd(std::string_view featText) {
    size_t i = 0;
    while (i < featText.size()) {
        size_t end = featText.find('\n', i);
        if (end == std::string_view::npos) end = featText.size();
        std::string_view line = featText.substr(i, end - i);
        i = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        const std::string_view word = line.substr(0, std::min(line.find_first_of(" \t\r"), line.size()));
        if (EqualsNoCase(word, "mlst") || EqualsNoCase(word, "mlsd")) return true;
    }
    return false;
}

}  // namespace kelvra
