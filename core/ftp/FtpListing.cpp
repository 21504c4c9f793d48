#include "ftp/FtpListing.h"

#include <array>

#include "text/Errors.h"
#include "text/Numbers.h"
#include "text/TextCase.h"

// How the reader treats what servers send:
// - Lenient where real servers deviate: the style is chosen from the first
//   non-blank line; words are cut at runs of blanks and tabs; a missing group
//   column is found by where the month stands, whatever the name holds;
//   numeric owners and groups, ACL marks after the mode ("drwxr-xr-x+"),
//   setgid and sticky letters, one-digit hours and days, AM/PM written apart
//   from the time and four-digit MS-DOS years are all read.
// - Strict where input could do harm: a line that is not an entry fails the
//   whole listing (a folder that merely looked empty would have every file in
//   it offered for deletion); a size is only ever a run of decimal digits, so
//   no listing can make a file look like a folder ("-1"); lines quoted in
//   errors are cut short and their control characters escaped.

namespace kelvra {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string_view TrimLeft(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && IsBlank(s[b])) ++b;
    return s.substr(b);
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLower(s[i]) != prefix[i]) return false;
    return true;
}

bool EqualsNoCase(std::string_view s, std::string_view lowerWord) {
    return s.size() == lowerWord.size() && StartsWithNoCase(s, lowerWord);
}

bool ContainsNoCase(std::string_view s, std::string_view lowerNeedle) {
    for (size_t i = 0; i + lowerNeedle.size() <= s.size(); ++i)
        if (StartsWithNoCase(s.substr(i), lowerNeedle)) return true;
    return false;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && IsLeapYear(y)) ? 29 : kDays[m - 1];
}

bool ValidDate(int y, int m, int d) {
    return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}

// 1..12 for "JAN".."DEC" (any case), 0 otherwise.
int MonthNumber(std::string_view w) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    for (size_t i = 0; i < kMonths.size(); ++i)
        if (EqualsNoCase(w, kMonths[i])) return static_cast<int>(i) + 1;
    return 0;
}

}  // namespace

std::string QuotedListingLine(std::string_view line) {
    constexpr size_t kMax = 200;
    std::string out = "\"" + PrintableText(line.substr(0, kMax));
    if (line.size() > kMax) out += "...";
    out += '"';
    return out;
}

namespace {

[[noreturn]] void Fail(const std::string& what, std::string_view line) {
    throw ListingError(what + " in listing line " + QuotedListingLine(line));
}

// The words of a line (already trimmed), up to N of them, as views into it;
// count is how many there are, capped at N.
template <size_t N>
struct Words {
    std::array<std::string_view, N> w;
    size_t count = 0;
    explicit Words(std::string_view line) {
        size_t i = 0;
        while (count < N) {
            while (i < line.size() && IsBlank(line[i])) ++i;
            if (i >= line.size()) break;
            size_t b = i;
            while (i < line.size() && !IsBlank(line[i])) ++i;
            w[count++] = line.substr(b, i - b);
        }
    }
};

// The rest of line after word (a view into it), without leading blanks.
std::string_view After(std::string_view line, std::string_view word) {
    size_t end = static_cast<size_t>(word.data() - line.data()) + word.size();
    return TrimLeft(line.substr(end));
}

// ---- style detection ----

bool IsModeChar(char c) {
    switch (AsciiLower(c)) {
    case '-': case 'r': case 'w': case 'x':
    case 's': case 't':  // setuid/setgid and sticky, as "ls" writes them
        return true;
    default:
        return false;
    }
}

bool LooksUnix(std::string_view first) {
    if (StartsWithNoCase(first, "total")) return true;
    if (first.size() >= 10) {
        char t = AsciiLower(first[0]);
        if (t == '-' || t == 'd' || t == 'l') {
            bool all = true;
            for (size_t i = 1; i < 10 && all; ++i) all = IsModeChar(first[i]);
            if (all) return true;
        }
    }
    return ContainsNoCase(first, "dsk:");
}

bool IsDirWord(std::string_view w) { return EqualsNoCase(w, "<dir>"); }

// Digits with optional "," between groups (IIS writes "1,234,567").
bool ParseDosSize(std::string_view w, int64_t& size) {
    std::string digits;
    digits.reserve(w.size());
    for (char c : w)
        if (c != ',') digits += c;
    return ParseDigits(std::string_view(digits), size);
}

bool IsAmPm(std::string_view w) { return EqualsNoCase(w, "am") || EqualsNoCase(w, "pm"); }

// Where the size column of an MS-DOS line stands: word 2, or word 3 when the
// server wrote AM/PM apart from the time ("10:30 PM").
size_t DosSizeIndex(const Words<5>& words) {
    return (words.count > 3 && IsAmPm(words.w[2])) ? 3 : 2;
}

// MS-DOS style: "-" or "/" at the third and sixth places of the date, and a
// size column that holds "<DIR>" or a number. This reads the column by word
// rather than by fixed character places, so that sizes wider than the
// column (IIS lets them grow to the left) and other spacings pass too.
bool LooksDos(std::string_view first) {
    if (first.size() < 6) return false;
    auto sep = [](char c) { return c == '-' || c == '/'; };
    if (!sep(first[2]) || !sep(first[5])) return false;
    Words<5> words(first);
    size_t si = DosSizeIndex(words);
    if (words.count <= si) return false;
    int64_t size = 0;
    return IsDirWord(words.w[si]) || ParseDosSize(words.w[si], size);
}

// ---- Unix style ----

// "hh:mm" with one or two digits of hours.
bool ParseClock(std::string_view w, int& hour, int& minute) {
    size_t colon = w.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || w.size() != colon + 3)
        return false;
    return ParseDigits(w.substr(0, colon), hour) && ParseDigits(w.substr(colon + 1), minute);
}

ListingEntry ParseUnixLine(std::string_view raw, const DateTime& today) {
    // Trailing blanks belong to the name.
    std::string_view line = TrimLeft(raw);
    Words<9> words(line);
    const auto& w = words.w;
    const size_t n = words.count;

    // The month is the sixth word; a server that leaves out the group column
    // has it as the fifth, whatever the name that follows holds.
    size_t mi = 0;
    if (n > 5 && MonthNumber(w[5]) != 0)
        mi = 5;
    else if (n > 4 && MonthNumber(w[4]) != 0)
        mi = 4;
    else if (n < 8)
        Fail("too few fields", raw);
    else
        Fail("unknown month " + QuotedListingLine(n == 8 && !IsDigit(w[4][0]) ? w[4] : w[5]), raw);
    if (n < mi + 4) Fail("too few fields", raw);

    ListingEntry e;
    switch (AsciiLower(w[0][0])) {
    case 'd': e.kind = EntryKind::Folder; break;
    case 'l': e.kind = EntryKind::Link; break;
    default: e.kind = EntryKind::File; break;
    }
    if (!ParseDigits(w[mi - 1], e.size)) e.size = 0;

    DateTime& m = e.modified;
    m = DateTime{};
    m.month = MonthNumber(w[mi]);
    if (w[mi + 1].size() > 2 || !ParseDigits(w[mi + 1], m.day)) Fail("impossible date", raw);
    std::string_view yearOrTime = w[mi + 2];
    if (yearOrTime.find(':') != std::string_view::npos) {
        if (!ParseClock(yearOrTime, m.hour, m.minute) || m.hour > 23 || m.minute > 59)
            Fail("impossible time", raw);
        m.year = m.month > today.month ? today.year - 1 : today.year;
    } else {
        if (yearOrTime.size() > 4 || !ParseDigits(yearOrTime, m.year)) Fail("impossible date", raw);
        e.precision = StampPrecision::Day;
    }
    if (!ValidDate(m.year, m.month, m.day)) Fail("impossible date", raw);

    // The name begins one blank after the date field and runs to the end of
    // the line as the server wrote it: leading, inner and trailing blanks
    // are its own (the separator blank itself can't begin a name).
    const size_t dateEnd = static_cast<size_t>(yearOrTime.data() - line.data()) + yearOrTime.size();
    std::string_view name = dateEnd + 1 < line.size() ? line.substr(dateEnd + 1) : std::string_view();
    if (e.kind == EntryKind::Link) {
        size_t arrow = name.find(" -> ");
        if (arrow != std::string_view::npos) {
            e.linkTarget = std::string(name.substr(arrow + 4));
            name = name.substr(0, arrow);
        }
    }
    if (name.empty()) Fail("too few fields", raw);
    e.name = std::string(name);
    return e;
}

// ---- MS-DOS style ----

// "mm-dd-yy" (or "/" between), also "mm-dd-yyyy"; a two-digit year falls in
// the hundred years that begin fifty years before today's.
bool ParseDosDate(std::string_view w, const DateTime& today, DateTime& m) {
    if (w.size() != 8 && w.size() != 10) return false;
    auto sep = [](char c) { return c == '-' || c == '/'; };
    if (!sep(w[2]) || !sep(w[5])) return false;
    if (!ParseDigits(w.substr(0, 2), m.month) || !ParseDigits(w.substr(3, 2), m.day) ||
        !ParseDigits(w.substr(6), m.year))
        return false;
    if (w.size() == 8) {
        int start = today.year - 50;
        int y = start - start % 100 + m.year;
        if (y < start) y += 100;
        m.year = y;
    }
    return ValidDate(m.year, m.month, m.day);
}

// "hh:mm", "hh:mmAM" or "hh:mmPM"; ampm is a separate "AM"/"PM" word or empty.
bool ParseDosTime(std::string_view w, std::string_view ampm, DateTime& m) {
    if (ampm.empty() && w.size() > 2 && IsAmPm(w.substr(w.size() - 2))) {
        ampm = w.substr(w.size() - 2);
        w = w.substr(0, w.size() - 2);
    }
    if (!ParseClock(w, m.hour, m.minute) || m.minute > 59) return false;
    if (ampm.empty()) return m.hour <= 23;
    if (m.hour < 1 || m.hour > 12) return false;
    bool pm = AsciiLower(ampm[0]) == 'p';
    m.hour = (m.hour % 12) + (pm ? 12 : 0);  // 12 AM is 0, 12 PM is 12
    return true;
}

ListingEntry ParseDosLine(std::string_view raw, const DateTime& today) {
    std::string_view line = Trim(raw);
    Words<5> words(line);
    size_t si = DosSizeIndex(words);
    if (words.count <= si + 1) Fail("too few fields", raw);

    ListingEntry e;
    DateTime m;
    std::string_view ampm = si == 3 ? words.w[2] : std::string_view();
    // A date or time that can't be read gives the zero moment; the entry
    // itself still counts.
    if (ParseDosDate(words.w[0], today, m) && ParseDosTime(words.w[1], ampm, m))
        e.modified = m;
    else {
        e.modified = ZeroMoment();
        e.precision = StampPrecision::Unknown;
    }

    std::string_view sizeWord = words.w[si];
    if (IsDirWord(sizeWord)) {
        e.kind = EntryKind::Folder;
    } else {
        e.kind = EntryKind::File;
        if (!ParseDosSize(sizeWord, e.size)) e.size = 0;
    }
    e.name = std::string(After(line, sizeWord));
    return e;
}

}  // namespace

void ListingReader::Line(std::string_view line, std::vector<ListingEntry>& out) {
    if (Trim(line).empty()) return;
    if (style_ == Style::Unknown) {
        // The style is chosen from the first non-blank line.
        std::string_view head = TrimLeft(line);
        if (LooksUnix(head))
            style_ = Style::Unix;
        else if (LooksDos(head))
            style_ = Style::Dos;
        else
            throw ListingError("unknown listing format in line " + QuotedListingLine(line));
        if (style_ == Style::Unix && StartsWithNoCase(head, "total")) return;
    }
    out.push_back(style_ == Style::Unix ? ParseUnixLine(line, today_) : ParseDosLine(line, today_));
}

void ListingReader::Feed(std::string_view bytes, std::vector<ListingEntry>& out) {
    // Lines end at LF, CR, or CR LF.
    size_t i = 0;
    if (afterCR_ && !bytes.empty() && bytes[0] == '\n') ++i;
    afterCR_ = false;
    while (i < bytes.size()) {
        size_t j = i;
        while (j < bytes.size() && bytes[j] != '\n' && bytes[j] != '\r') ++j;
        std::string_view piece = bytes.substr(i, j - i);
        if (partial_.size() < kMaxListingLine)
            partial_.append(piece.substr(0, kMaxListingLine - partial_.size()));
        if (j == bytes.size()) return;  // the line goes on in the next piece
        Line(partial_, out);
        partial_.clear();
        if (bytes[j] == '\r') {
            if (j + 1 == bytes.size()) {
                afterCR_ = true;
                return;
            }
            if (bytes[j + 1] == '\n') ++j;
        }
        i = j + 1;
    }
}

void ListingReader::Finish(std::vector<ListingEntry>& out) {
    if (!partial_.empty()) Line(partial_, out);
    partial_.clear();
}

std::vector<ListingEntry> ParseListing(std::string_view text, const DateTime& today) {
    std::vector<ListingEntry> entries;
    ListingReader reader(today);
    reader.Feed(text, entries);
    reader.Finish(entries);
    return entries;
}

}  // namespace kelvra
