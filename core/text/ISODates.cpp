#include "text/ISODates.h"

#include <time.h>

namespace kelvra {

namespace {

inline char* Put2(char* p, int v) {
    p[0] = static_cast<char>('0' + (v / 10) % 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

DateTime FromTm(const struct tm& tm) {
    DateTime d;
    d.year = tm.tm_year + 1900;
    d.month = tm.tm_mon + 1;
    d.day = tm.tm_mday;
    d.hour = tm.tm_hour;
    d.minute = tm.tm_min;
    d.second = tm.tm_sec;
    d.msec = 0;
    return d;
}

}  // namespace

std::string DateTimeToISO(const DateTime& moment) {
    // Called once per entry by the walkers: digits by hand, no formatting
    // machinery. Years outside 0..9999 keep all their digits.
    char buf[32];
    char* p = buf;
    int year = moment.year;
    if (year < 0) {
        *p++ = '-';
        year = -year;
    }
    if (year > 9999) {
        char tmp[12];
        int n = 0;
        while (year > 0) {
            tmp[n++] = static_cast<char>('0' + year % 10);
            year /= 10;
        }
        while (n > 0) *p++ = tmp[--n];
    } else {
        p = Put2(p, year / 100);
        p = Put2(p, year % 100);
    }
    p = Put2(p, moment.month);
    p = Put2(p, moment.day);
    *p++ = 'T';
    p = Put2(p, moment.hour);
    p = Put2(p, moment.minute);
    p = Put2(p, moment.second);
    return std::string(buf, p);
}

DateTime LocalFileTime(time_t seconds) {
    // localtime_r applies the offset in force at that moment (summer or
    // winter time of the file's own date).
    struct tm tm {};
    if (!localtime_r(&seconds, &tm)) return ZeroMoment();
    DateTime d = FromTm(tm);
    d.second &= ~1;  // the 2-second resolution of the snapshot stamps
    return d;
}

DateTime LocalNow() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    if (!localtime_r(&ts.tv_sec, &tm)) return ZeroMoment();
    DateTime d = FromTm(tm);
    d.msec = static_cast<int>(ts.tv_nsec / 1000000);
    return d;
}

}  // namespace kelvra
