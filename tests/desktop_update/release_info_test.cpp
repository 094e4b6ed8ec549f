/*
 * Pins down the small pure pieces behind an update: reading and writing release dates, ordering
 * versions, shortening notes and deciding when progress is reported. The first three are tables or
 * single calls that compare input with exact output. The progress tests collect events in a vector
 * and hand the reporter a clock that they move themselves, so the throttling is checked without
 * waiting.
 */
#include "desktop_update/release_info.h"
#include "desktop_update/update_progress.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(ReleaseInfo, DatesAreWrittenInTheStatusForm)
{
    struct Case {
        const char* rfc3339;
        const char* written;  // null: refused
    };
    // The written form drops the hour's leading zero, keeps at least one fraction digit but no
    // trailing zeros (.250 becomes .25, none becomes .0) and adds seconds to the offset. February
    // 29 passes in 2024 and is refused in 2025, which is not a leap year.
    std::vector<Case> cases = {
        {"2026-03-01T09:05:00Z", "2026-03-01 9:05:00.0 +00:00:00"},
        {"2026-03-01T23:59:59.250Z", "2026-03-01 23:59:59.25 +00:00:00"},
        {"2026-12-31t00:00:07.000000001+05:30", "2026-12-31 0:00:07.000000001 +05:30:00"},
        {"2024-02-29T10:00:00-08:00", "2024-02-29 10:00:00.0 -08:00:00"},
        {"2025-02-29T10:00:00Z", nullptr},
        {"2026-03-01", nullptr},
        {"2026-03-01T24:00:00Z", nullptr},
        {"2026-03-01T09:05:00", nullptr},
        {"2026-03-01T09:05:00.Z", nullptr},
        {"2026-03-01T09:05:00Z trailing", nullptr},
    };
    for (const auto& c : cases) {
        auto date = parse_release_date(c.rfc3339);
        if (!c.written) {
            EXPECT_FALSE(date) << c.rfc3339;
            // A refused date has no value to format.
            continue;
        }
        ASSERT_TRUE(date) << c.rfc3339;
        EXPECT_EQ(format_release_date(*date), c.written);
    }
}

TEST(ReleaseInfo, VersionsAreOrderedBySemanticVersioning)
{
    struct Case {
        const char* a;
        const char* b;
        // No value means that the two cannot be compared because one is not a full semantic
        // version.
        std::optional<int> order;
    };
    // Numbers compare as numbers, so 0.10.0 is above 0.9.9 and beta.11 above beta.2. A pre-release
    // comes before its release, a numeric identifier before a word, and build metadata does not
    // count.
    std::vector<Case> cases = {
        {"0.2.0", "0.1.0", 1},
        {"0.1.0", "0.1.0", 0},
        {"0.10.0", "0.9.9", 1},
        {"1.0.0-rc.1", "1.0.0", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-beta.11", "1.0.0-beta.2", 1},
        {"1.0.0-1", "1.0.0-alpha", -1},
        {"1.0.0+build.5", "1.0.0", 0},
        {"1.0", "1.0.0", std::nullopt},
        {"v1.0.0", "1.0.0", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(ReleaseInfo, NotesAreCutAtACharacterBoundary)
{
    EXPECT_EQ(cut_release_notes(std::string(20000, 'n'), 20000).size(), 20000u);
    EXPECT_EQ(cut_release_notes(std::string(20001, 'n'), 20000).size(), 20000u);
    // Byte 20,001 is the middle of "é", which starts at byte 20,000.
    std::string notes = std::string(19999, 'n') + "\xC3\xA9" + "tail";
    // A plain cut at 20,000 would keep the first byte of the pair and leave invalid UTF-8, so the
    // whole character goes.
    EXPECT_EQ(cut_release_notes(notes, 20000), std::string(19999, 'n'));
    // A four-byte character that starts at byte 19,998.
    notes = std::string(19997, 'n') + "\xF0\x9F\x8C\x99";
    // Three of the four bytes would fit within the limit, so the cut moves back by three.
    EXPECT_EQ(cut_release_notes(notes, 20000), std::string(19997, 'n'));
}

TEST(UpdateProgress, EventsAreThrottledButTheEndsAreAlwaysReported)
{
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    std::vector<DesktopUpdateProgress> events;
    // The clock is captured by reference, so each change to `now` below is seen at the next call.
    UpdateProgress progress(
        "0.2.0", [&](const DesktopUpdateProgress& event) { events.push_back(event); }, [&] { return now; });
    progress.started();
    progress.on_chunk(100, 1000);  // the first chunk is always reported
    now += std::chrono::milliseconds(100);
    // No event comes from this chunk, but its bytes still count: the next event shows 100 + 100 +
    // 300 = 500.
    progress.on_chunk(100, 1000);  // too soon
    now += std::chrono::milliseconds(200);
    progress.on_chunk(300, 1000);  // 300 ms after the last event
    now += std::chrono::milliseconds(10);
    // Only 10 ms have passed, yet 500 + 500 reaches 1000, and completion is reported regardless of
    // the interval.
    progress.on_chunk(500, 1000);  // completes the known total
    progress.on_finished();
    ASSERT_EQ(events.size(), 5u);
    auto expect = [](const DesktopUpdateProgress& event, std::uint64_t downloaded, std::optional<double> percent,
                     const char* stage, std::optional<std::uint64_t> total) {
        EXPECT_EQ(event.downloaded_bytes, downloaded);
        EXPECT_EQ(event.percent, percent);
        EXPECT_EQ(event.stage, stage);
        EXPECT_EQ(event.total_bytes, total);
        EXPECT_EQ(event.version, "0.2.0");
    };
    // Before any data the total is unknown, but the percentage is already 0 rather than absent.
    expect(events[0], 0, 0.0, "downloading", std::nullopt);
    expect(events[1], 100, 10.0, "downloading", 1000);
    expect(events[2], 500, 50.0, "downloading", 1000);
    expect(events[3], 1000, 100.0, "downloading", 1000);
    expect(events[4], 1000, 100.0, "installing", 1000);
}

TEST(UpdateProgress, AnUnknownOrZeroTotalHasNoPercentAndCountsSaturate)
{
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    std::vector<DesktopUpdateProgress> events;
    UpdateProgress progress(
        "0.2.0", [&](const DesktopUpdateProgress& event) { events.push_back(event); }, [&] { return now; });
    progress.on_chunk(10, std::nullopt);
    now += std::chrono::seconds(1);
    // A total of zero is passed on as given, but no percentage is worked out from it.
    progress.on_chunk(10, 0);
    now += std::chrono::seconds(1);
    // 20 bytes are already counted, so a plain sum would wrap round to 19. The count stays at the
    // maximum instead.
    progress.on_chunk(std::numeric_limits<std::size_t>::max(), std::nullopt);
    now += std::chrono::seconds(1);
    progress.on_chunk(50, 100);  // over the announced total
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].percent, std::nullopt);
    EXPECT_EQ(events[0].total_bytes, std::nullopt);
    EXPECT_EQ(events[1].percent, std::nullopt);
    EXPECT_EQ(events[1].total_bytes, 0u);
    EXPECT_EQ(events[2].downloaded_bytes, std::numeric_limits<std::uint64_t>::max());
    // The count is far beyond the announced 100 bytes, and the percentage is held at 100.
    EXPECT_EQ(events[3].percent, 100.0);
}

}  // namespace
}  // namespace qm
