// NameIndex, the one look-up of snapshot lines by name in constant time, for
// the comparison's pairing and the apply's look-up by path. Used by one
// thread; the lines it is built from must outlive it unchanged (texts given
// to Set are copied). Nothing fails but memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/StringList.h"

namespace kelvra {

// For a name it gives the first line whose name is equal byte for byte,
// else the first one equal ignoring case (EqualIgnoringCase): what
// StringList::IndexOfPath and a linear scan give.

// Views of the lines of list, for building an index over them.
std::vector<std::string_view> LineViews(const StringList& list);

class NameIndex {
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // What a line without "=" is: the comparison pairs it under the empty
    // name, as StringList::NameOf gives it; a look-up by path
    // (IndexOfPath) never finds it.
    enum class Nameless { AsEmptyName, NeverFound };

    // Indexes lines (at most kNone - 1 of them). Throws KelvraError when
    // there are more.
    NameIndex(const std::vector<std::string_view>& lines, Nameless nameless);

    // The lines as they stand after every Set, taken lines included.
    uint32_t Count() const;
    std::string_view Line(uint32_t line) const;

    // The line that name finds (see above) among the lines not taken;
    // kNone when none has that name in any letter case.
    uint32_t Find(std::string_view name) const;
    // Find, and the line found is taken: no look-up finds it again.
    uint32_t Take(std::string_view name);
    // Takes line when it is the only one of its exact name and not taken:
    // then it is what Take of its name would give. The cheap path for lists
    // in the same order.
    bool TakeIfAlone(uint32_t line, std::string_view name);
    bool Taken(uint32_t line) const { return (state_[line] & kTaken) != 0; }

    // Gives line the text (copied); line == Count() appends a line. A line
    // that was taken is found again under its new name. A view that Line
    // gave of a line set before may not outlive this call. Throws
    // KelvraError when the lines and texts would be more than kNone - 1, or
    // the texts set 4 GiB or more.
    void Set(uint32_t line, std::string_view text);
    // Makes room for that many more Set calls, newLines of them appending
    // a line, with texts of textBytes in all, so that they don't grow the
    // index step by step (a growing table or list holds up to twice what
    // it needs while it moves).
    void Reserve(size_t sets, size_t newLines, size_t textBytes);

private:
    static constexpr uint8_t kUnique = 1;  // no other line has this exact name
    static constexpr uint8_t kTaken = 2;

    struct Slot {
        uint32_t tag = 0;
        uint32_t repr = kNone;  // text of a line with this exact name; kNone: free slot
        uint32_t head = kNone;  // first line of the exact name
        uint32_t caseGroup = kNone;
    };
    struct Probe {
        uint32_t exact = kNone;      // slot of the exact name
        uint32_t caseGroup = kNone;  // case group of an equal-ignoring-case name
        uint32_t empty = kNone;      // the free slot that ended the probe
    };

    std::string_view Text(uint32_t text) const;
    std::string_view NameOf(std::string_view line) const;
    bool Named(std::string_view line) const;
    // The slot a hash starts its probe at, and the one after at.
    size_t Home(uint64_t hash) const;
    size_t NextSlot(size_t at) const;
    Probe Find(std::string_view name, uint64_t hash) const;
    uint32_t FirstPresent(uint32_t line, const std::vector<uint32_t>& next) const;
    void Insert(uint32_t line, uint64_t hash);
    void Unlink(uint32_t line);
    void Rehash(size_t slots);

    const std::vector<std::string_view>& given_;
    const Nameless nameless_;
    // The texts given to Set, one after the other; text given_.size() + k
    // begins at addedStart_[k].
    std::string added_;
    std::vector<uint32_t> addedStart_;
    std::vector<uint32_t> current_;  // per line its text; empty until the first Set
    std::vector<Slot> slots_;
    size_t used_ = 0;
    // Lines of one exact name, and of one case group, are lists in line
    // order through these.
    std::vector<uint32_t> nextExact_;
    std::vector<uint32_t> nextCase_;
    std::vector<uint8_t> state_;
    std::vector<uint32_t> caseHead_;
};

}  // namespace kelvra
