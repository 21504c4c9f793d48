/*
 * Checks the conversion of moments to the compact stamp YYYYMMDDTHHMMSS, of file times to local
 * time, and the reading of the current local time. The tests that depend on a time zone hold a
 * ScopedTZ, which changes the zone of the whole process, so they must not run beside other threads
 * that use local time. Its destructor restores the zone even when a test leaves early.
 */
#include "text/ISODates.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

using namespace kelvra;

namespace {

// Moments are filled as year, month, day, hour, minute, second, millisecond. The stamp has no
// place for the last, and 999 must not carry: 23:59:59.999 stays in the old year.
TEST(ISODates, DateTimeToISO) {
    struct Case {
        const char* text;
        DateTime moment;
        const char* stamp;
    } cases[] = {
        {"plain", {2004, 1, 15, 13, 45, 2, 0}, "20040115T134502"},
        {"fraction dropped, no rounding", {2003, 12, 31, 23, 59, 59, 999}, "20031231T235959"},
        {"half past ten", {2004, 6, 1, 10, 30, 0, 999}, "20040601T103000"},
        {"the zero moment", ZeroMoment(), "18991230T000000"},
        {"leading zeros everywhere", {987, 2, 3, 4, 5, 6, 0}, "09870203T040506"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.stamp, DateTimeToISO(c.moment)) << c.text;
}

// Sets TZ for the life of the object, and puts the old one back.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* tz) {
        // The text is copied because setenv may invalidate the pointer from getenv. had_ tells a
        // TZ that was unset from one that was empty.
        if (const char* old = getenv("TZ")) old_ = old, had_ = true;
        setenv("TZ", tz, 1);
        // Makes the C library take up the new TZ now; not every conversion function is bound to
        // look at it again.
        tzset();
    }
    ~ScopedTZ() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

TEST(ISODates, LocalFileTimeUsesTheOffsetOfTheFilesOwnDate) {
    ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");  // Central European rules, no zone files needed
    struct Case {
        const char* text;
        // Seconds since 1970 in UTC. 1074174303 is 13:45:03 UTC, so 14:45:03 in winter, and the
        // odd second is cut to 14:45:02.
        time_t seconds;
        const char* stamp;
    } cases[] = {
        {"winter: UTC+1", 1074174302, "20040115T144502"},      // 2004-01-15 13:45:02 UTC
        {"summer: UTC+2", 1089899102, "20040715T154502"},      // 2004-07-15 13:45:02 UTC
        {"odd second cut to even", 1074174303, "20040115T144502"},
        {"epoch", 0, "19700101T010000"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.stamp, DateTimeToISO(LocalFileTime(c.seconds))) << c.text;
    EXPECT_EQ(0, LocalFileTime(1074174303).msec);
}

TEST(ISODates, LocalNowIsTheLocalClock) {
    // With no offset, local time equals UTC, so timegm below can turn the fields back into
    // seconds.
    ScopedTZ tz("UTC0");
    // The fine clock, as LocalNow reads it: time() reads a coarse one that
    // may lag a tick behind it.
    const auto seconds = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    // LocalNow is read between two readings of the same clock, so its second must lie within them,
    // however slow the machine.
    const time_t before = seconds();
    const DateTime now = LocalNow();
    const time_t after = seconds();
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year = now.year - 1900;
    tm.tm_mon = now.month - 1;
    tm.tm_mday = now.day;
    tm.tm_hour = now.hour;
    tm.tm_min = now.minute;
    tm.tm_sec = now.second;
    const time_t back = timegm(&tm);
    EXPECT_LE(before, back);
    EXPECT_GE(after, back);
    EXPECT_LT(now.msec, 1000);
}

}  // namespace
