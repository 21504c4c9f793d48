// libFuzzer target for the listing reader: any bytes a server could send as
// a LIST reply. Reading must never crash; refusing the listing with a
// ListingError is the expected way out for what it can't read. The reader
// fed in two pieces (split where the first byte says) must give what it
// gives for the whole text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "text/Errors.h"
#include "ftp/FtpListing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Two "today"s: one early in the year, so that the year rule goes back,
    // and a leap day, so that February 29 with a time is a valid date.
    static const kelvra::DateTime todays[] = {{2024, 1, 3, 12, 0, 0, 0}, {2024, 2, 29, 12, 0, 0, 0}};
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& today : todays) {
        std::vector<kelvra::ListingEntry> whole, pieces;
        bool wholeFailed = false, piecesFailed = false;
        try {
            whole = kelvra::ParseListing(text, today);
            for (const auto& e : whole) {
                // What the walker relies on: a name, and a size that can't be
                // taken for a folder's.
                if (e.name.empty() || e.size < 0) __builtin_trap();
            }
        } catch (const kelvra::ListingError&) {
            wholeFailed = true;
        }
        try {
            const size_t split = size == 0 ? 0 : data[0] % (size + 1);
            kelvra::ListingReader reader(today);
            reader.Feed(text.substr(0, split), pieces);
            reader.Feed(text.substr(split), pieces);
            reader.Finish(pieces);
        } catch (const kelvra::ListingError&) {
            piecesFailed = true;
        }
        if (wholeFailed != piecesFailed || (!wholeFailed && whole != pieces)) __builtin_trap();
    }
    return 0;
}
