// The reader of "MLSD" replies: each line's facts turned into an entry with
// name, kind, size and the exact UTC moment of its last change. Pure, safe
// from any thread. A line with no name throws ListingError quoting it; an
// entry of no kind the walk takes carries its reason (RemoteEntry::unreadable).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "remote/Remote.h"

namespace kelvra {

// Reads one line of a machine listing ("fact=value;...; name") into out.
// A "cdir" or "pdir" entry (the folder itself, its parent) gives nothing:
// it is no entry of the folder. The stamp
// is "modify" to the second (StampPrecision::Second; without a readable
// one the zero moment, StampPrecision::Unknown); the size is "size" (0
// when missing, as for a folder); "unique" is kept. An entry without "type", or of a type
// other than file, dir and a link, is given with unreadable set. Returns
// whether an entry was given.
bool ParseMlsdLine(std::string_view line, RemoteEntry& out);

// The same for a whole listing as it arrives: Feed appends the entries of
// every line ended so far, Finish those of the last line. Lines end at
// CR LF, or at a lone LF when the listing's first line ends so; a lone CR
// (or LF in a CR LF listing) stays in its name, which the walk refuses.
// Blank lines are passed over; at most kMaxListingLine bytes of a line are
// kept. Throws ListingError as ParseMlsdLine does.
class MlsdReader {
public:
    void Feed(std::string_view bytes, std::vector<RemoteEntry>& out);
    void Finish(std::vector<RemoteEntry>& out);

private:
    void Line(std::vector<RemoteEntry>& out);
    enum class Ends { Unknown, CrLf, Lf } ends_ = Ends::Unknown;
    std::string partial_;
};

// Whether a FEAT reply's text offers machine listings: a feature line
// whose first word is MLST or MLSD, letter case ignored.
bool FeaturesOfferMlsd(std::string_view featText);

}  // namespace kelvra
