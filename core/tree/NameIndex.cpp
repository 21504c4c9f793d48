#include "tree/NameIndex.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "text/Errors.h"
#include "text/TextCase.h"

namespace kelvra {

namespace {

// Puts line into the list at head, which stays in line order. Lines come
// in from the last to the first when an index is built, so that is O(1).
void LinkInOrder(uint32_t& head, uint32_t line, std::vector<uint32_t>& next) {
    uint32_t* link = &head;
    while (*link != NameIndex::kNone && *link < line) link = &next[*link];
    next[line] = *link;
    *link = line;
}

void RemoveFromList(uint32_t& head, uint32_t line, std::vector<uint32_t>& next) {
    for (uint32_t* link = &head; *link != NameIndex::kNone; link = &next[*link]) {
        if (*link == line) {
            *link = next[line];
            return;
        }
    }
}

}  // namespace

std::vector<std::string_view> LineViews(const StringList& list) {
    return std::vector<std::string_view>(list.lines().begin(), list.lines().end());
}

NameIndex::NameIndex(const std::vector<std::string_view>& lines, Nameless nameless)
    : given_(lines), nameless_(nameless) {
    const size_t n = lines.size();
    if (n >= kNone) throw KelvraError("snapshot too large to compare");
    // A table half as large again as the lines (two thirds full at most
    // once built): any size, not a power of two, so that it is sized to
    // the list and not up to twice that.
    slots_.assign(std::max<size_t>(16, n + n / 2), Slot{});
    nextExact_.assign(n, kNone);
    nextCase_.assign(n, kNone);
    state_.assign(n, 0);
    caseHead_.reserve(n);

    // From the last line to the first, each put at the front of its lists.
    // Hashes are made a batch ahead and their slots fetched early: the
    // table is far larger than the caches.
    constexpr size_t kBatch = 32;
    uint64_t hashes[kBatch];
    for (size_t done = 0; done < n;) {
        const size_t count = std::min(kBatch, n - done);
        for (size_t b = 0; b < count; ++b) {
            hashes[b] = CaseFoldHash(NameOf(lines[n - 1 - done - b]));
            __builtin_prefetch(&slots_[Home(hashes[b])], 1);
        }
        for (size_t b = 0; b < count; ++b) {
            const auto line = static_cast<uint32_t>(n - 1 - done - b);
            if (Named(lines[line])) Insert(line, hashes[b]);
        }
        done += count;
    }
}

uint32_t NameIndex::Count() const {
    return static_cast<uint32_t>(current_.empty() ? given_.size() : current_.size());
}

std::string_view NameIndex::Text(uint32_t text) const {
    if (text == kNone) return {};
    if (text < given_.size()) return given_[text];
    const size_t k = text - given_.size();
    const size_t end = k + 1 < addedStart_.size() ? addedStart_[k + 1] : added_.size();
    return std::string_view(added_).substr(addedStart_[k], end - addedStart_[k]);
}

std::string_view NameIndex::Line(uint32_t line) const {
    return current_.empty() ? given_[line] : Text(current_[line]);
}

std::string_view NameIndex::NameOf(std::string_view line) const {
    const void* eq = std::memchr(line.data(), '=', line.size());
    return eq ? line.substr(0, static_cast<size_t>(static_cast<const char*>(eq) - line.data()))
              : std::string_view();
}

bool NameIndex::Named(std::string_view line) const {
    return nameless_ == Nameless::AsEmptyName || std::memchr(line.data(), '=', line.size()) != nullptr;
}

uint32_t NameIndex::FirstPresent(uint32_t line, const std::vector<uint32_t>& next) const {
    while (line != kNone && Taken(line)) line = next[line];
    return line;
}

uint32_t NameIndex::Find(std::string_view name) const {
    const Probe p = Find(name, CaseFoldHash(name));
    uint32_t group = p.caseGroup;
    if (p.exact != kNone) {
        const Slot& s = slots_[p.exact];
        const uint32_t line = FirstPresent(s.head, nextExact_);
        if (line != kNone) return line;
        group = s.caseGroup;
    }
    return group == kNone ? kNone : FirstPresent(caseHead_[group], nextCase_);
}

uint32_t NameIndex::Take(std::string_view name) {
    // As Find, but taken lines at the front of a list are stepped over for
    // good, so that each is passed once.
    const Probe p = Find(name, CaseFoldHash(name));
    uint32_t group = p.caseGroup;
    uint32_t line = kNone;
    if (p.exact != kNone) {
        Slot& s = slots_[p.exact];
        group = s.caseGroup;
        s.head = FirstPresent(s.head, nextExact_);
        line = s.head;
    }
    if (line == kNone && group != kNone) {
        uint32_t& head = caseHead_[group];
        head = FirstPresent(head, nextCase_);
        line = head;
    }
    if (line != kNone) state_[line] |= kTaken;
    return line;
}

bool NameIndex::TakeIfAlone(uint32_t line, std::string_view name) {
    if (state_[line] != kUnique || NameOf(Line(line)) != name) return false;
    state_[line] |= kTaken;
    return true;
}

void NameIndex::Set(uint32_t line, std::string_view text) {
    if (current_.empty()) {
        current_.resize(given_.size());
        std::iota(current_.begin(), current_.end(), 0u);
    }
    if (line == Count()) {
        if (line + 1 >= kNone) throw KelvraError("snapshot too large to compare");
        current_.push_back(kNone);
        nextExact_.push_back(kNone);
        nextCase_.push_back(kNone);
        state_.push_back(0);
    } else {
        Unlink(line);
    }
    state_[line] = 0;
    if (text.empty() && nameless_ == Nameless::NeverFound) {
        // An emptied line (the apply's way of removing one) holds no text.
        current_[line] = kNone;
        return;
    }
    if (given_.size() + addedStart_.size() + 1 >= kNone || added_.size() + text.size() >= kNone)
        throw KelvraError("snapshot too large to compare");
    if (text.data() >= added_.data() && text.data() < added_.data() + added_.size()) {
        // A text of this index: copied out first, as the append may move it.
        const std::string copy(text);
        addedStart_.push_back(static_cast<uint32_t>(added_.size()));
        added_ += copy;
    } else {
        addedStart_.push_back(static_cast<uint32_t>(added_.size()));
        added_ += text;
    }
    current_[line] = static_cast<uint32_t>(given_.size() + addedStart_.size() - 1);
    const std::string_view now = Line(line);
    if (!Named(now)) return;
    if ((used_ + 1) * 5 > slots_.size() * 4) Rehash(slots_.size() + slots_.size() / 2);
    Insert(line, CaseFoldHash(NameOf(now)));
}

size_t NameIndex::Home(uint64_t hash) const {
    // The low half of the hash scaled to the table (the high half is the
    // slot's tag).
    return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(hash)) * slots_.size()) >> 32);
}

size_t NameIndex::NextSlot(size_t at) const { return at + 1 == slots_.size() ? 0 : at + 1; }

NameIndex::Probe NameIndex::Find(std::string_view name, uint64_t hash) const {
    Probe p;
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t at = Home(hash);; at = NextSlot(at)) {
        const Slot& s = slots_[at];
        if (s.repr == kNone) {
            p.empty = static_cast<uint32_t>(at);
            return p;
        }
        if (s.tag != tag) continue;
        const std::string_view other = NameOf(Text(s.repr));
        if (other == name) {
            p.exact = static_cast<uint32_t>(at);
            return p;
        }
        if (p.caseGroup == kNone && EqualIgnoringCase(other, name)) p.caseGroup = s.caseGroup;
    }
}

void NameIndex::Insert(uint32_t line, uint64_t hash) {
    const Probe p = Find(NameOf(Line(line)), hash);
    uint32_t slot = p.exact;
    if (slot != kNone && slots_[slot].head != kNone) {
        // A second line of this exact name.
        state_[slots_[slot].head] &= static_cast<uint8_t>(~kUnique);
    } else {
        state_[line] |= kUnique;
    }
    if (slot == kNone) {
        slot = p.empty;
        uint32_t group = p.caseGroup;
        if (group == kNone) {
            group = static_cast<uint32_t>(caseHead_.size());
            caseHead_.push_back(kNone);
        }
        const uint32_t text = current_.empty() ? line : current_[line];
        slots_[slot] = Slot{static_cast<uint32_t>(hash >> 32), text, kNone, group};
        ++used_;
    }
    LinkInOrder(slots_[slot].head, line, nextExact_);
    LinkInOrder(caseHead_[slots_[slot].caseGroup], line, nextCase_);
}

void NameIndex::Unlink(uint32_t line) {
    const std::string_view text = Line(line);
    if (!Named(text)) return;
    const std::string_view name = NameOf(text);
    const Probe p = Find(name, CaseFoldHash(name));
    if (p.exact == kNone) return;
    Slot& s = slots_[p.exact];
    RemoveFromList(s.head, line, nextExact_);
    RemoveFromList(caseHead_[s.caseGroup], line, nextCase_);
}

void NameIndex::Reserve(size_t sets, size_t newLines, size_t textBytes) {
    const size_t lines = Count() + newLines;
    added_.reserve(added_.size() + textBytes);
    addedStart_.reserve(addedStart_.size() + sets);
    current_.reserve(lines);
    nextExact_.reserve(lines);
    nextCase_.reserve(lines);
    state_.reserve(lines);
    caseHead_.reserve(caseHead_.size() + newLines);
    const size_t used = used_ + newLines;
    if (used * 5 > slots_.size() * 4) Rehash(used + used / 2);
}

void NameIndex::Rehash(size_t slots) {
    std::vector<Slot> old(slots);
    old.swap(slots_);
    for (const Slot& s : old) {
        if (s.repr == kNone) continue;
        size_t at = Home(CaseFoldHash(NameOf(Text(s.repr))));
        while (slots_[at].repr != kNone) at = NextSlot(at);
        slots_[at] = s;
    }
}

}  // namespace kelvra
