// Schedule fire times in real time zones, checked against Python's zoneinfo.
#include "routines/schedule_fire.h"

#include "process/process.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm::testing {
namespace {

// The text must be a valid RFC 3339 time: the result is unwrapped without a check.
SystemTime at(const char* text) { return parse_rfc3339(text).value().time; }

// Flattens the three outcomes into one string: an error gets the prefix "error: ", a schedule that
// does not fire gives "none", and a fire gives its time. The reference's answers are put into the
// same form below, so a plain string comparison covers all three.
std::string outcome(const Result<std::optional<std::string>, std::string>& fire)
{
    if (!fire)
        return "error: " + fire.error();
    return fire->value_or("none");
}

// One call of `next_schedule_fire`: its kind, value, zone and current time, in that order.
struct Case {
    const char* kind;
    const char* value;
    const char* timezone;
    const char* now;
    // Checked by hand as well; empty: only against the reference.
    const char* expected = "";
};

// A fire is strictly later than `now`: 09:00 in London in June is 08:00 UTC, so 07:59 gives the
// same day and 08:00 the next. Manual and interval rows ignore the zone, even an unknown one. The
// hourly rows show that a bad zone or time is reported before an unsupported kind. A local time
// that is skipped moves to the next day that has it; a repeated one fires at its first occurrence
// only, so Berlin's 02:30 on 2026-10-25 fires at 00:30 UTC and next at 01:30 UTC on the 26th.
const Case CASES[] = {
    {"manual", "anything", "Not/AZone", "2026-06-01T10:00:00Z", "none"},
    {"interval", "+60", "Not/AZone", "2026-06-01T10:00:00.123456Z", "2026-06-01T11:00:00.123456+00:00"},
    {"interval", "525600", "UTC", "2026-06-01T10:00:00Z", "2027-06-01T10:00:00+00:00"},
    {"interval", "5", "UTC", "2026-06-01T10:00:00.5Z"},
    {"interval", "4", "UTC", "2026-06-01T10:00:00Z", "error: Interval must be between 5 minutes and one year."},
    {"interval", "-60", "UTC", "2026-06-01T10:00:00Z"},
    {"interval", "525601", "UTC", "2026-06-01T10:00:00Z"},
    {"interval", " 60", "UTC", "2026-06-01T10:00:00Z", "error: Interval must be a number of minutes."},
    {"interval", "5.0", "UTC", "2026-06-01T10:00:00Z"},
    {"interval", "1e3", "UTC", "2026-06-01T10:00:00Z"},
    {"interval", "+", "UTC", "2026-06-01T10:00:00Z"},
    {"interval", "99999999999999999999", "UTC", "2026-06-01T10:00:00Z"},
    {"hourly", "09:00", "UTC", "2026-06-01T10:00:00Z", "error: The schedule kind is unsupported."},
    {"hourly", "09:00", "Mars/Base", "2026-06-01T10:00:00Z",
     "error: Use a valid IANA timezone, such as Europe/London."},
    {"hourly", "9am", "UTC", "2026-06-01T10:00:00Z", "error: Time must use HH:MM."},
    {"daily", "09:00", "europe/london", "2026-06-01T10:00:00Z"},
    {"daily", "09:00", "Europe/London", "2026-06-01T07:59:00Z", "2026-06-01T08:00:00+00:00"},
    {"daily", "09:00", "Europe/London", "2026-06-01T08:00:00Z", "2026-06-02T08:00:00+00:00"},
    {"daily", "9:5", "Europe/London", "2026-06-01T07:00:00Z", "2026-06-01T08:05:00+00:00"},
    {"daily", "+09:+05", "Europe/London", "2026-06-01T07:00:00Z"},
    {"daily", "09:00:00", "UTC", "2026-06-01T07:00:00Z", "error: Time must use HH:MM."},
    {"daily", "24:00", "UTC", "2026-06-01T07:00:00Z"},
    {"daily", "09:60", "UTC", "2026-06-01T07:00:00Z"},
    {"daily", "", "UTC", "2026-06-01T07:00:00Z"},
    {"daily", "mon@09:00", "UTC", "2026-06-01T07:00:00Z", "error: Daily schedules must use HH:MM."},
    {"weekly", "Mon@09:00", "UTC", "2026-06-01T07:00:00Z",
     "error: Weekly schedules must use values such as mon@09:00."},
    {"weekly", "monday@09:00", "UTC", "2026-06-01T07:00:00Z"},
    {"weekly", "mon@09:00@x", "UTC", "2026-06-01T07:00:00Z"},
    // 2026-06-01 is a Monday.
    {"weekly", "mon@09:00", "UTC", "2026-06-01T08:00:00Z", "2026-06-01T09:00:00+00:00"},
    {"weekly", "mon@09:00", "UTC", "2026-06-01T10:00:00Z", "2026-06-08T09:00:00+00:00"},
    {"weekly", "mon@09:00", "UTC", "2026-06-02T10:00:00Z", "2026-06-08T09:00:00+00:00"},
    // A zone at UTC+02:00 all year.
    {"daily", "09:00", "Africa/Johannesburg", "2026-06-01T00:00:00Z", "2026-06-01T07:00:00+00:00"},
    // Europe/Berlin: 02:00-03:00 skipped on 2026-03-29, 02:00-03:00 repeated on 2026-10-25.
    {"daily", "02:30", "Europe/Berlin", "2026-03-29T00:00:00Z", "2026-03-30T00:30:00+00:00"},
    {"daily", "02:30", "Europe/Berlin", "2026-03-28T12:00:00Z", "2026-03-30T00:30:00+00:00"},
    {"daily", "02:30", "Europe/Berlin", "2026-10-24T12:00:00Z", "2026-10-25T00:30:00+00:00"},
    {"daily", "02:30", "Europe/Berlin", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00+00:00"},
    {"weekly", "sun@02:30", "Europe/Berlin", "2026-03-23T12:00:00Z"},
    // America/New_York: 02:00-03:00 skipped on 2026-03-08, 01:00-02:00 repeated on 2026-11-01.
    {"daily", "02:30", "America/New_York", "2026-03-07T12:00:00Z", "2026-03-09T06:30:00+00:00"},
    {"daily", "01:30", "America/New_York", "2026-10-31T12:00:00Z", "2026-11-01T05:30:00+00:00"},
    {"daily", "01:30", "America/New_York", "2026-11-01T05:45:00Z"},
    {"weekly", "sun@01:30", "America/New_York", "2026-10-27T12:00:00Z"},
    // Australia/Lord_Howe moves by half an hour: 01:30-02:00 repeated on
    // 2026-04-05, 02:00-02:30 skipped on 2026-10-04.
    {"daily", "01:45", "Australia/Lord_Howe", "2026-04-04T00:00:00Z"},
    {"daily", "02:15", "Australia/Lord_Howe", "2026-10-03T00:00:00Z"},
    {"daily", "02:15", "Australia/Lord_Howe", "2026-10-02T00:00:00Z"},
    // Weekly rules across year ends.
    {"weekly", "sun@23:30", "UTC", "2026-12-31T12:00:00Z", "2027-01-03T23:30:00+00:00"},
    {"weekly", "thu@00:15", "Pacific/Auckland", "2026-12-31T12:00:00Z"},
    {"weekly", "fri@08:00", "America/New_York", "2027-12-31T14:00:00Z"},
    {"weekly", "wed@23:59", "Asia/Kolkata", "2025-12-31T18:30:00Z"},
};

// Sends the whole table to one Python process and compares the answers row by row. Rows with a
// hand-checked time are compared twice, so an error shared by both implementations would still
// show there.
TEST(ScheduleFire, AgreesWithPythonsZoneinfoAndTheHandCheckedTimes)
{
    TempDir temp;
    // The array keeps the order of `CASES`; answers carry no key that is checked here and are
    // matched by index alone.
    boost::json::array list;
    for (const auto& c : CASES)
        list.emplace_back(
            boost::json::object{{"kind", c.kind}, {"value", c.value}, {"timezone", c.timezone}, {"now", c.now}});
    write_file(temp / "cases.json", boost::json::serialize(list));
    // The script takes the path of the case file as its argument and prints a JSON array to
    // standard output. The test needs `python3` to be found on the machine.
    auto ran = run_process("python3", {QM_SCHEDULE_REFERENCE, (temp / "cases.json").string()},
                           process_request_new(temp.path()), new_cancel_flag());
    // Failing to run the process and a script that exits with an error are told apart; the second
    // prints the script's own error text.
    ASSERT_TRUE(ran);
    ASSERT_EQ(ran->exit_code, 0) << ran->stderr_text;
    auto reference = boost::json::parse(ran->stdout_text).as_array();
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(reference.size(), std::size(CASES));
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const auto& c = CASES[i];
        // Only this call is under test; the expected side comes from the script's output.
        auto ours = outcome(next_schedule_fire(c.kind, c.value, c.timezone, at(c.now)));
        const auto& expected = reference[i].as_object();
        // An answer holds either "error" or "fire", and "fire" may be null. "error" is looked for
        // first because `at` throws on a key that is absent.
        std::string theirs = expected.contains("error")
                                 ? "error: " + std::string(expected.at("error").as_string())
                                 : (expected.at("fire").is_null() ? "none"
                                                                  : std::string(expected.at("fire").as_string()));
        // A mismatch does not end the loop, so one run reports every row that differs, each with
        // its inputs.
        EXPECT_EQ(ours, theirs) << c.kind << " " << c.value << " " << c.timezone << " " << c.now;
        // An empty string starts with the terminating zero, which skips this check for rows that
        // rely on the reference alone.
        if (*c.expected) {
            EXPECT_EQ(ours, c.expected) << c.kind << " " << c.value << " " << c.timezone << " " << c.now;
        }
    }
}

}  // namespace
}  // namespace qm::testing
