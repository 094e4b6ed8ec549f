/*
 * Turns download callbacks into progress events. The byte count and the time of the last event
 * share one lock, which on_chunk holds while it emits.
 */
#include "desktop_update/update_progress.h"

#include <cmath>
#include <limits>

namespace qm {

namespace {

constexpr std::chrono::milliseconds EVENT_INTERVAL{250};

}  // namespace

UpdateProgress::UpdateProgress(std::string version, Emit emit, Clock clock)
    : version_(std::move(version)), emit_(std::move(emit)), clock_(std::move(clock))
{
    // One interval back, so that the first chunk is always reported.
    state_.lock()->last_event = clock_() - std::chrono::seconds(1);
}

void UpdateProgress::started() { emit_(DesktopUpdateProgress{0, 0.0, "downloading", std::nullopt, version_}); }

void UpdateProgress::on_chunk(std::size_t length, std::optional<std::uint64_t> total)
{
    auto state = state_.lock();
    if (state.poisoned())
        return;
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    // Compares before adding, so the sum cannot wrap: 5 more bytes at MAX - 3 give MAX.
    state->received = length > MAX - state->received ? MAX : state->received + length;
    auto now = clock_();
    bool complete = total && state->received >= *total;
    // A chunk held back here is already counted, so the next event includes it.
    if (now - state->last_event < EVENT_INTERVAL && !complete)
        return;
    std::optional<double> percent;
    // A total of zero leaves the percentage empty, avoiding a division by zero; 50 of 200 bytes
    // give 25.
    if (total && *total != 0) {
        double value = std::min(100.0, static_cast<double>(state->received) / static_cast<double>(*total) * 100.0);
        if (std::isfinite(value))
            percent = value;
    }
    emit_(DesktopUpdateProgress{state->received, percent, "downloading", total, version_});
    state->last_event = now;
}

void UpdateProgress::on_finished()
{
    // Copied out in a block of its own, so the lock is released before the callback runs.
    std::uint64_t received = 0;
    {
        auto state = state_.lock();
        if (!state.poisoned())
            received = state->received;
    }
    emit_(DesktopUpdateProgress{received, 100.0, "installing", received, version_});
}

}  // namespace qm
