// libFuzzer target for the listing reader: any bytes a server could send as
// a LIST reply. Reading must never crash; refusing the listing with a
// ListingError is the expected way out for what it can't read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/Errors.h"
#include "ftp/FtpListing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Two "today"s: one early in the year, so that the year rule goes back,
    // and a leap day, so that February 29 with a time is a valid date.
    static const kelvra::DateTime todays[] = {{2024, 1, 3, 12, 0, 0, 0}, {2024, 2, 29, 12, 0, 0, 0}};
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& today : todays) {
        try {
            for (const auto& e : kelvra::ParseListing(text, today)) {
                // What the walker relies on: a name, and a size that can't be
                // taken for a folder's.
                if (e.name.empty() || e.size < 0) __builtin_trap();
            }
        } catch (const kelvra::ListingError&) {
        }
    }
    return 0;
}
