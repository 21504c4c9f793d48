/*
 * Turns file times into local stamps while asking for the time zone's offset as rarely as it can.
 * Stamp picks a slot by UTC day, has Fill probe the day if the slot doesn't hold it, then adds the
 * kept offset and does plain calendar arithmetic. Days whose offset Fill can't confirm go through
 * LocalFileTime for each entry.
 */
#include "tree/LocalStamps.h"

#include <limits>

#include "text/ISODates.h"

namespace kelvra {

namespace {

// Rounds down, also below zero: FloorDiv(-1, 86400) is -1, so a time before 1970 falls in the day
// that holds it.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Seconds since 1970-01-01 00:00 of a clock (no zone) to its calendar date
// and time, seconds cut to even as LocalFileTime does.
DateTime CivilFromSeconds(int64_t s) {
    int64_t days = FloorDiv(s, 86400);
    int64_t secs = s - days * 86400;
    // Days to civil date (proleptic Gregorian), after H. Hinnant.
    int64_t z = days + 719468;
    int64_t era = FloorDiv(z, 146097);
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // Years are counted from March here, so January and February belong to the next one: second 0
    // gives yoe 369, era 4 and m 1, hence 1970.
    int64_t y = yoe + era * 400 + (m <= 2);
    DateTime dt;
    dt.year = static_cast<int>(y);
    dt.month = static_cast<int>(m);
    dt.day = static_cast<int>(d);
    dt.hour = static_cast<int>(secs / 3600);
    dt.minute = static_cast<int>(secs / 60 % 60);
    dt.second = static_cast<int>(secs % 60) & ~1;
    dt.msec = 0;
    return dt;
}

bool OffsetAt(int64_t t, long& offset) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    if (!localtime_r(&tt, &tmv)) return false;
    offset = tmv.tm_gmtoff;
    return true;
}

}  // namespace

std::string StampCache::Stamp(time_t t) {
    int64_t day = FloorDiv(static_cast<int64_t>(t), kSpan);
    if (day < std::numeric_limits<int32_t>::min() || day > std::numeric_limits<int32_t>::max())
        return DateTimeToISO(LocalFileTime(t));
    // The mask works for negative days too, as kSlots is a power of two: day -1 goes to slot 4095.
    std::atomic<uint64_t>& slot = slots_[static_cast<size_t>(day) & (kSlots - 1)];
    uint64_t word = slot.load(std::memory_order_relaxed);
    // Without the kFilled test a zeroed slot would pass for day 0.
    if (!(word & kFilled) || DayOf(word) != day) {
        word = Fill(day);
        slot.store(word, std::memory_order_relaxed);
    }
    if (!(word & kUniform)) return DateTimeToISO(LocalFileTime(t));
    return DateTimeToISO(CivilFromSeconds(static_cast<int64_t>(t) + OffsetOf(word)));
}

uint64_t StampCache::Fill(int64_t day) {
    const uint64_t notUniform =
        (static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(day))) << 32) | kFilled;
    int64_t first = day * kSpan, middle = first + kSpan / 2, last = first + kSpan - 1;
    long a = 0, m = 0, b = 0;
    if (!OffsetAt(first, a) || !OffsetAt(middle, m) || !OffsetAt(last, b) || a != m || a != b)
        return notUniform;
    // Keeps a + kBias within the word's 24 offset bits: 3600 is stored as 8392208.
    if (a <= -kBias || a >= kBias) return notUniform;
    if (!(CivilFromSeconds(first + a) == LocalFileTime(static_cast<time_t>(first)))) return notUniform;
    if (!(CivilFromSeconds(last + a) == LocalFileTime(static_cast<time_t>(last)))) return notUniform;
    return notUniform | kUniform | (static_cast<uint64_t>(a + kBias) << 8);
}

}  // namespace kelvra
