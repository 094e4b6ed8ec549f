/*
 * Parses and formats release dates, orders version strings and shortens release notes. The date
 * parser consumes its text from the front through digits and take, checking each range as it goes,
 * and accepts only if nothing is left over. Versions are split into three numbers and a list of
 * pre-release identifiers, then compared part by part. Malformed input yields an empty optional
 * rather than an exception.
 */
#include "desktop_update/release_info.h"

#include "common/text_characters.h"

#include <fmt/format.h>

#include <vector>

namespace qm {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits.
std::optional<unsigned> digits(std::string_view& text, std::size_t count)
{
    if (text.size() < count)
        return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!is_digit(text[i]))
            return std::nullopt;
        value = value * 10 + unsigned(text[i] - '0');
    }
    // The text shrinks only on success; a failed read leaves it as it was.
    text.remove_prefix(count);
    return value;
}

// Consumes the character only if it matches, so callers can try alternatives one after another.
bool take(std::string_view& text, char expected)
{
    if (text.empty() || text.front() != expected)
        return false;
    text.remove_prefix(1);
    return true;
}

// 2024 and 2000 are leap years, 1900 is not.
bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; parse_release_date checks that first.
unsigned days_in_month(std::int64_t year, unsigned month)
{
    static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// The pre-release identifiers are views into the parsed text, which must outlive this object.
struct Version {
    std::vector<std::uint64_t> core;
    std::vector<std::string_view> prerelease;
};

// Empty text is not a number, which makes parse_version refuse "1..2".
bool all_digits(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!is_digit(c))
            return false;
    return true;
}

// Splits "1.2.3-rc.1+5" into the core 1, 2, 3 and the identifiers "rc" and "1". Build metadata is
// cut off first, so a dash inside it, as in "1.2.3+a-b", starts no pre-release.
std::optional<Version> parse_version(std::string_view text)
{
    if (auto plus = text.find('+'); plus != std::string_view::npos)
        text = text.substr(0, plus);
    Version version;
    auto dash = text.find('-');
    auto core = text.substr(0, dash);
    while (true) {
        auto dot = core.find('.');
        auto part = core.substr(0, dot);
        // Eighteen digits always fit 64 bits, so stoull below cannot throw.
        if (!all_digits(part) || part.size() > 18)
            return std::nullopt;
        version.core.push_back(std::stoull(std::string(part)));
        if (dot == std::string_view::npos)
            break;
        core.remove_prefix(dot + 1);
    }
    if (version.core.size() != 3)
        return std::nullopt;
    if (dash != std::string_view::npos) {
        auto rest = text.substr(dash + 1);
        while (true) {
            auto dot = rest.find('.');
            auto part = rest.substr(0, dot);
            if (part.empty())
                return std::nullopt;
            version.prerelease.push_back(part);
            if (dot == std::string_view::npos)
                break;
            rest.remove_prefix(dot + 1);
        }
    }
    return version;
}

int compare_identifiers(std::string_view a, std::string_view b)
{
    bool a_numeric = all_digits(a);
    bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        // For numbers without leading zeros the longer one is larger, so "9" comes before "10"
        // with no conversion and no overflow. Equal lengths are settled by the text comparison
        // below.
        if (a.size() != b.size())
            return a.size() < b.size() ? -1 : 1;
    } else if (a_numeric != b_numeric) {
        // A numeric identifier ranks below one with other characters, so "1" comes before "rc".
        return a_numeric ? -1 : 1;
    }
    return a < b ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::optional<ReleaseDate> parse_release_date(std::string_view text)
{
    ReleaseDate date;
    auto year = digits(text, 4);
    if (!year || !take(text, '-'))
        return std::nullopt;
    date.year = *year;
    auto month = digits(text, 2);
    if (!month || *month < 1 || *month > 12 || !take(text, '-'))
        return std::nullopt;
    date.month = *month;
    auto day = digits(text, 2);
    // Checked against the month's real length: 2023-02-29 is refused, 2024-02-29 accepted.
    if (!day || *day < 1 || *day > days_in_month(date.year, date.month))
        return std::nullopt;
    date.day = *day;
    if (!take(text, 'T') && !take(text, 't') && !take(text, ' '))
        return std::nullopt;
    auto hour = digits(text, 2);
    if (!hour || *hour > 23 || !take(text, ':'))
        return std::nullopt;
    auto minute = digits(text, 2);
    if (!minute || *minute > 59 || !take(text, ':'))
        return std::nullopt;
    auto second = digits(text, 2);
    // A leap second, written as 60, is refused.
    if (!second || *second > 59)
        return std::nullopt;
    date.hour = *hour, date.minute = *minute, date.second = *second;
    if (take(text, '.')) {
        std::size_t count = 0;
        std::uint32_t fraction = 0;
        while (!text.empty() && is_digit(text.front())) {
            // Nine digits reach nanoseconds and still fit 32 bits; a longer fraction is refused,
            // not rounded.
            if (++count > 9)
                return std::nullopt;
            fraction = fraction * 10 + std::uint32_t(text.front() - '0');
            text.remove_prefix(1);
        }
        if (count == 0)
            return std::nullopt;
        // Scales the fraction to nanoseconds: ".5" is read as 5 and multiplied by ten eight times,
        // giving 500000000.
        for (; count < 9; ++count)
            fraction *= 10;
        date.nanosecond = fraction;
    }
    if (take(text, 'Z') || take(text, 'z'))
        return text.empty() ? std::optional(date) : std::nullopt;
    // A zone is required: without Z or a signed offset the date is refused.
    int sign = take(text, '+') ? 1 : (take(text, '-') ? -1 : 0);
    if (sign == 0)
        return std::nullopt;
    auto offset_hours = digits(text, 2);
    if (!offset_hours || *offset_hours > 23 || !take(text, ':'))
        return std::nullopt;
    auto offset_minutes = digits(text, 2);
    if (!offset_minutes || *offset_minutes > 59 || !text.empty())
        return std::nullopt;
    // "-05:30" gives -(18000 + 1800) = -19800 seconds.
    date.offset_seconds = sign * std::int32_t(*offset_hours * 3600 + *offset_minutes * 60);
    return date;
}

std::string format_release_date(const ReleaseDate& date)
{
    // Trailing zeros are dropped but one digit stays: 500000000 is written as "5" and 0 as "0".
    std::string fraction = fmt::format("{:09}", date.nanosecond);
    while (fraction.size() > 1 && fraction.back() == '0')
        fraction.pop_back();
    // The sign is written separately, so hours, minutes and seconds are taken from the absolute
    // value: -19800 becomes "-05:30:00".
    std::int32_t offset = date.offset_seconds < 0 ? -date.offset_seconds : date.offset_seconds;
    std::string year = date.year < 0 ? fmt::format("-{:04}", -date.year) : fmt::format("{:04}", date.year);
    return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", year, date.month, date.day, date.hour,
                       date.minute, date.second, fraction, date.offset_seconds < 0 ? '-' : '+', offset / 3600,
                       offset / 60 % 60, offset % 60);
}

std::optional<int> compare_versions(std::string_view a, std::string_view b)
{
    auto left = parse_version(a);
    auto right = parse_version(b);
    if (!left || !right)
        return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i)
        if (left->core[i] != right->core[i])
            return left->core[i] < right->core[i] ? -1 : 1;
    // A release ranks above its pre-releases.
    if (left->prerelease.empty() || right->prerelease.empty()) {
        // The three numbers are equal here. Two plain releases tie; otherwise the one without a
        // pre-release is higher.
        if (left->prerelease.empty() == right->prerelease.empty())
            return 0;
        return left->prerelease.empty() ? 1 : -1;
    }
    for (std::size_t i = 0; i < left->prerelease.size() && i < right->prerelease.size(); ++i)
        if (int order = compare_identifiers(left->prerelease[i], right->prerelease[i]))
            return order;
    // When all shared identifiers are equal the longer list ranks higher: "rc.1" comes before
    // "rc.1.1".
    if (left->prerelease.size() == right->prerelease.size())
        return 0;
    return left->prerelease.size() < right->prerelease.size() ? -1 : 1;
}

std::string cut_release_notes(std::string notes, std::size_t limit)
{
    // Only the prefix's length is used, and it is taken before the string changes. A prefix is no
    // longer than the notes, so resize never pads.
    notes.resize(utf8_prefix(notes, limit).size());
    return notes;
}

}  // namespace qm
