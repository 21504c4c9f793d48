// The reader of "LIST" replies: Unix-style and MS-DOS-style lines turned
// into entries with name, kind, size and modification moment. Pure functions
// with "today" passed in; safe from any thread. A listing that can't be read
// throws ListingError naming the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/ISODates.h"
#include "remote/Remote.h"

namespace kelvra {

// An entry as the engine takes it: a "ls -l" line with a year gives the
// day (StampPrecision::Day), one with a time and an MS-DOS line the minute,
// an MS-DOS date that can't be read nothing (Unknown); a link's " -> "
// target is kept.
using ListingEntry = RemoteEntry;

// Reads the whole text of a listing. today supplies the current day, month
// and year. An empty listing, or one of only "total" and blank lines, gives
// no entries; a listing in an unknown style with a non-blank line, or a line
// of a known style that is no entry, throws ListingError whose text holds
// the line.
std::vector<ListingEntry> ParseListing(std::string_view text, const DateTime& today);

// The same rules, for a listing that arrives in pieces: Feed appends the
// entries of every line ended so far, Finish those of the last line. Only
// the first kMaxListingLine bytes of a line are kept (an entry's name cut
// there is longer than any name a snapshot takes), so memory stays bounded
// by the entries, whatever the server sends. Throws as ParseListing does.
class ListingReader {
public:
    explicit ListingReader(const DateTime& today) : today_(today) {}
    void Feed(std::string_view bytes, std::vector<ListingEntry>& out);
    void Finish(std::vector<ListingEntry>& out);

private:
    void Line(std::string_view line, std::vector<ListingEntry>& out);
    DateTime today_;
    enum class Style { Unknown, Unix, Dos } style_ = Style::Unknown;
    std::string partial_;
    bool afterCR_ = false;
};

inline constexpr size_t kMaxListingLine = 65536;

// A listing line as error texts quote it, in LIST and MLSD alike: in double
// quotes, at most 200 bytes, control characters escaped (PrintableText).
std::string QuotedListingLine(std::string_view line);


}  // namespace kelvra
