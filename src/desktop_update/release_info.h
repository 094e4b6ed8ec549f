#pragma once
// The parts of an update offer that need reading rules: release dates,
// version order and release notes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct ReleaseDate {
    std::int64_t year = 0;
    unsigned month = 1;
    unsigned day = 1;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    std::uint32_t nanosecond = 0;
    // East of UTC is positive.
    std::int32_t offset_seconds = 0;
};

// An RFC 3339 date and time ("2026-03-01T09:05:00Z", "…+02:00", with an
// optional fraction of up to nine digits); none when malformed.
std::optional<ReleaseDate> parse_release_date(std::string_view text);

// "2026-03-01 9:05:00.0 +00:00:00": the hour without a leading zero, the
// fraction without trailing zeros but at least one digit, the offset with
// hours, minutes and seconds.
std::string format_release_date(const ReleaseDate& date);

// Semantic-version order of `a` and `b` (-1, 0, 1); build metadata is
// ignored. None when either is not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// `notes` cut to at most `limit` bytes, at the start of a UTF-8 character.
std::string cut_release_notes(std::string notes, std::size_t limit);

}  // namespace qm
