// LocalStamps: the snapshot stamp of a local file time, as LocalFileTime
// gives it, fast: the UTC offset is remembered per day. One cache is shared
// by every listing thread of a walk (its slots are atomic words); nothing
// here fails.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

namespace kelvra {

// The stamp of a file time, by LocalFileTime (the offset in force at the
// file's own moment). localtime is costly per entry (and takes a lock that
// every thread shares), so the UTC offset is remembered per day of UTC time:
// a day whose first, middle and last second have the same offset, and whose
// first and last second convert exactly as LocalFileTime does, is converted
// by adding that offset. Any other day (one holding a change of offset,
// whether on the hour or at half past) goes through LocalFileTime for every
// entry. One cache serves every listing thread of a walk: a slot is one
// atomic word (day, offset, whether uniform), so a reader sees a whole
// slot, and two threads filling one slot store the same word or words of
// different days, which the day check tells apart.
class StampCache {
public:
    // "yyyymmddThhnnss" of t in local time, seconds cut to even.
    std::string Stamp(time_t t);

private:
    static constexpr int64_t kSpan = 86400;
    static constexpr size_t kSlots = 4096;  // eleven years of distinct days
    // A slot's word: the day in the high 32 bits, the offset plus kBias in
    // bits 8 to 31, the flags below.
    static constexpr uint64_t kFilled = 1, kUniform = 2;
    static constexpr long kBias = 1L << 23;  // offsets beyond it are never uniform

    static int64_t DayOf(uint64_t word) { return static_cast<int32_t>(word >> 32); }
    static long OffsetOf(uint64_t word) { return static_cast<long>((word >> 8) & 0xFFFFFF) - kBias; }

    static uint64_t Fill(int64_t day);

    std::array<std::atomic<uint64_t>, kSlots> slots_{};
};

}  // namespace kelvra
