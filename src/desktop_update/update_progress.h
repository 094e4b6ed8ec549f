#pragma once
// The progress events of one installation, throttled to one per 250 ms
// while downloading; the chunk that completes a download of known size and
// the end of the download are always reported.

#include "common/guarded.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qm {

inline constexpr const char* DESKTOP_UPDATE_PROGRESS_EVENT = "quillmarrow://desktop-update-progress";

struct DesktopUpdateProgress {
    std::uint64_t downloaded_bytes = 0;
    std::optional<double> percent;
    std::string stage;
    std::optional<std::uint64_t> total_bytes;
    std::string version;
};
BOOST_DESCRIBE_STRUCT(DesktopUpdateProgress, (), (downloaded_bytes, percent, stage, total_bytes, version))

class UpdateProgress {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Emit = std::function<void(const DesktopUpdateProgress&)>;

    UpdateProgress(std::string version, Emit emit, Clock clock = &std::chrono::steady_clock::now);

    // The event before the download: nothing received, 0 %.
    void started();
    void on_chunk(std::size_t length, std::optional<std::uint64_t> total);
    // The "installing" event: 100 %, the total being what was received.
    void on_finished();

private:
    struct State {
        // Saturates at its maximum.
        std::uint64_t received = 0;
        std::chrono::steady_clock::time_point last_event{};
    };

    std::string version_;
    Emit emit_;
    Clock clock_;
    Guarded<State> state_;
};

}  // namespace qm
