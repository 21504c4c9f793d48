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

namespace kelvra {

enum class EntryKind { File, Folder, Link };

struct ListingEntry {
    std::string name;
    EntryKind kind = EntryKind::File;
    int64_t size = 0;
    DateTime modified;
    friend bool operator==(const ListingEntry&, const ListingEntry&) = default;
};

// Reads the whole text of a listing. today supplies the current day, month
// and year. An empty listing, or one of only "total" and blank lines, gives
// no entries; a listing in an unknown style with a non-blank line, or a line
// of a known style that is no entry, throws ListingError whose text holds
// the line.
std::vector<ListingEntry> ParseListing(std::string_view text, const DateTime& today);


}  // namespace kelvra
