/*
 * Checks formatting and parsing of RFC 3339 times at nanosecond resolution. Expected times are
 * built by at() from calendar fields in UTC, so that both directions are compared with the same
 * values. The last test joins the two and shows what the millisecond form loses.
 */
#include "common/time.h"

#include <date/date.h>
#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace std::chrono;

// Builds a UTC time; nanos is the fraction of the second, so 120'000'000 stands for .12.
SystemTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss, long long nanos = 0)
{
    return date::sys_days(date::year(y) / m / d) + hours(hh) + minutes(mm) + seconds(ss) + nanoseconds(nanos);
}

TEST(Rfc3339, FormatsTheForms)
{
    struct Case {
        SystemTime time;
        FractionDigits digits;
        UtcSuffix suffix;
        const char* expected;
    };
    // Digits are cut and not rounded: 123'999'999 ns gives .123. AsNeeded writes no fraction or 3,
    // 6 or 9 digits, the fewest that lose nothing, so 120'400'000 ns gives .120400. The 1969 time
    // is half a second before the epoch and must be floored to 23:59:59 with .500; rounding toward
    // zero would give the wrong second.
    const Case cases[] = {
        {at(2026, 12, 13, 13, 40, 8, 123'456'789), FractionDigits::None, UtcSuffix::Z, "2026-12-13T13:40:08Z"},
        {at(2026, 12, 13, 13, 40, 8, 123'999'999), FractionDigits::Milliseconds, UtcSuffix::Z,
         "2026-12-13T13:40:08.123Z"},
        {at(2026, 1, 2, 3, 4, 5), FractionDigits::Milliseconds, UtcSuffix::Z, "2026-01-02T03:04:05.000Z"},
        {at(2026, 1, 2, 3, 4, 5), FractionDigits::AsNeeded, UtcSuffix::Offset, "2026-01-02T03:04:05+00:00"},
        {at(2026, 1, 2, 3, 4, 5, 120'000'000), FractionDigits::AsNeeded, UtcSuffix::Offset,
         "2026-01-02T03:04:05.120+00:00"},
        {at(2026, 1, 2, 3, 4, 5, 120'400'000), FractionDigits::AsNeeded, UtcSuffix::Offset,
         "2026-01-02T03:04:05.120400+00:00"},
        {at(2026, 1, 2, 3, 4, 5, 1), FractionDigits::AsNeeded, UtcSuffix::Z, "2026-01-02T03:04:05.000000001Z"},
        {at(1969, 12, 31, 23, 59, 59, 500'000'000), FractionDigits::Milliseconds, UtcSuffix::Z,
         "1969-12-31T23:59:59.500Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_rfc3339(c.time, c.digits, c.suffix), c.expected);
}

TEST(Rfc3339, FormatsWithAnOffset)
{
    // The offset is in minutes and is added to the UTC time for display: 09:30 plus 120 minutes
    // shows 11:30.
    EXPECT_EQ(format_rfc3339_with_offset(at(2026, 3, 1, 9, 30, 0), 120), "2026-03-01T11:30:00+02:00");
    // Minus 330 minutes takes 00:30 on 1 March back across the month's end to 19:00 on 28
    // February.
    EXPECT_EQ(format_rfc3339_with_offset(at(2026, 3, 1, 0, 30, 0, 5'000'000), -330), "2026-02-28T19:00:00.005-05:30");
}

TEST(Rfc3339, ParsesAndKeepsTheOffset)
{
    struct Case {
        const char* text;
        SystemTime utc;
        int offset;
    };
    // Parsing takes the offset away: 11:30+02:00 is 09:30 UTC, and the 120 is returned beside it.
    // Lower-case t and z and a space as separator are accepted. Fraction digits past the ninth are
    // cut, so 13 digits give 123'456'789 ns.
    const Case cases[] = {
        {"2026-12-13T13:40:08Z", at(2026, 12, 13, 13, 40, 8), 0},
        {"2026-12-13T13:40:08.123Z", at(2026, 12, 13, 13, 40, 8, 123'000'000), 0},
        {"2026-12-13t13:40:08.1z", at(2026, 12, 13, 13, 40, 8, 100'000'000), 0},
        {"2026-12-13 13:40:08+00:00", at(2026, 12, 13, 13, 40, 8), 0},
        {"2026-03-01T11:30:00+02:00", at(2026, 3, 1, 9, 30, 0), 120},
        {"2026-02-28T19:00:00.005-05:30", at(2026, 3, 1, 0, 30, 0, 5'000'000), -330},
        {"2024-02-29T00:00:00.1234567891234Z", at(2024, 2, 29, 0, 0, 0, 123'456'789), 0},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        // The assertion stops the test on a failed parse, before the result is dereferenced.
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(parsed->time, c.utc) << c.text;
        EXPECT_EQ(parsed->offset_minutes, c.offset) << c.text;
    }
}

TEST(Rfc3339, RefusesMalformedTimesWithAReason)
{
    // Signed 64-bit nanoseconds around 1970 reach roughly from 1677 to 2262, so years 9999 and 1
    // are well formed but cannot be represented. The last text begins with a full-width digit,
    // which is not an ASCII digit.
    const char* refused[] = {
        "",
        "2026-12-13",
        "2026-12-13T13:40:08",  // no offset
        "2026-12-13T13:40Z",
        "2026-12-13X13:40:08Z",
        "2026-13-01T00:00:00Z",  // month 13
        "2025-02-29T00:00:00Z",  // not a leap year
        "2026-12-13T24:00:00Z",
        "2026-12-13T23:59:60Z",   // leap second
        "2026-12-13T13:40:08.Z",  // fraction without digits
        "2026-12-13T13:40:08+2:00",
        "2026-12-13T13:40:08+24:00",
        "2026-12-13T13:40:08Zjunk",
        "9999-12-31T23:59:59Z",  // beyond what nanoseconds can hold
        "0001-01-01T00:00:00Z",
        "２026-12-13T13:40:08Z",
    };
    for (const char* text : refused) {
        auto parsed = parse_rfc3339(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_FALSE(parsed.error().empty());
    }
}

TEST(Rfc3339, RoundTripsTheStoredForm)
{
    SystemTime now = time_point_cast<nanoseconds>(system_clock::now());
    std::string text = format_rfc3339(now, FractionDigits::Milliseconds);
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed);
    // The text keeps milliseconds, so the time read back equals the original floored, not the
    // original itself.
    EXPECT_EQ(parsed->time, floor<milliseconds>(now));
}

}  // namespace
}  // namespace qm
