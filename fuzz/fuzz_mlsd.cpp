// libFuzzer target for the machine-listing reader: any bytes a server could
// send as an MLSD reply. Reading must never crash; refusing the listing with
// a ListingError is the expected way out for a line with no name. The reader
// fed in two pieces (split where the first byte says) must give what it
// gives for the whole text, and never an entry the walk could misread.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "text/Errors.h"
#include "ftp/FtpMlsd.h"

namespace {

// Whole, or in two pieces; false when the reader refused the listing.
bool Read(std::string_view text, size_t split, std::vector<kelvra::RemoteEntry>& out) {
    try {
        kelvra::MlsdReader reader;
        reader.Feed(text.substr(0, split), out);
        reader.Feed(text.substr(split), out);
        reader.Finish(out);
        return true;
    } catch (const kelvra::ListingError&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<kelvra::RemoteEntry> whole, pieces;
    const bool wholeRead = Read(text, 0, whole);
    const bool piecesRead = Read(text, size == 0 ? 0 : data[0] % (size + 1), pieces);
    if (wholeRead != piecesRead || (wholeRead && whole != pieces)) __builtin_trap();
    for (const auto& e : whole) {
        // What the walker relies on: a name, and a size that can't be taken
        // for a folder's; a stamp only when it is a whole second.
        if (e.name.empty() || e.size < 0) __builtin_trap();
        if (e.precision != kelvra::StampPrecision::Second && e.precision != kelvra::StampPrecision::Unknown)
            __builtin_trap();
    }
    return 0;
}
