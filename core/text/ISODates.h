// Dates and times as the snapshots write them: the DateTime value, the
// 15-character stamp of DateTimeToISO, and the local conversion of file
// times. Pure functions, safe from any thread; nothing here fails.
#pragma once

#include <ctime>
#include <string>

namespace kelvra {

// A calendar date with a time of day, in whatever clock the caller means.
struct DateTime {
    int year = 1899;
    int month = 12;  // 1..12
    int day = 30;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int msec = 0;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// The date-time origin, 30 December 1899 00:00:00: the moment of a listing
// entry whose date can't be read.
inline DateTime ZeroMoment() { return DateTime{}; }

// "yyyymmddThhnnss"; fractions of a second are dropped.
std::string DateTimeToISO(const DateTime& moment);

// A file time in local time, with the time-zone offset in force at that
// moment (not at the time of the call), cut to an even second. A time the
// C library can't convert gives ZeroMoment().
DateTime LocalFileTime(time_t seconds);

// The local clock now, with milliseconds; ZeroMoment() if it can't be read.
DateTime LocalNow();

}  // namespace kelvra
