#pragma once
// The one way the back end runs an outside program to completion: a deadline,
// a cancellation flag, capped capture of both output streams (read to the end
// so that a chatty child never blocks on a full pipe), and the child's whole
// process group killed when the run is left.

#include "common/result.h"
#include "common/text.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qm {

// Shared between a run and whoever may cancel it; the runner only reads it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A fresh flag that stays false unless someone sets it.
CancelFlag new_cancel_flag();

// Whether the flag exists and has been raised.
inline bool is_cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

inline constexpr std::size_t DEFAULT_CAPTURE_LIMIT = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds DEFAULT_PROCESS_TIMEOUT{30};

struct ProcessRequest {
    std::filesystem::path working_directory;
    // Set on top of the inherited environment, in order; a later pair wins.
    std::vector<std::pair<std::string, std::string>> environment;
    std::chrono::nanoseconds timeout = DEFAULT_PROCESS_TIMEOUT;
    // Most bytes kept of each output stream.
    std::size_t capture_limit = DEFAULT_CAPTURE_LIMIT;
};

ProcessRequest process_request_new(std::filesystem::path working_directory);

struct ProcessOutput {
    // Kept bytes, decoded as UTF-8 with invalid sequences replaced by U+FFFD.
    std::string stdout_text;
    std::string stderr_text;
    // Ended by exiting rather than by a signal.
    bool exited = false;
    // The exit status when `exited`; 0 after a signal.
    std::uint8_t exit_code = 0;
    bool timed_out = false;
    bool cancelled = false;
    // A stream produced more than the capture limit or was not read to its end.
    bool truncated = false;

    bool succeeded() const { return exited && exit_code == 0 && !timed_out && !cancelled; }
};

struct ProcessFailure {
    enum class Kind {
        // The run finished but did not succeed; `output` is complete.
        unsuccessful,
        // The child could not be started or bound to its process group.
        spawn_failed,
        // An output pipe was missing ("stdout unavailable", "stderr unavailable").
        pipe_unavailable,
        // Polling the child for its exit status failed.
        wait_failed,
    };
    Kind kind = Kind::unsuccessful;
    ProcessOutput output;
    std::error_code error;
    std::string message;
};

enum class OutputStream { standard_output, standard_error };

// Called from the reader threads (both at once) with the kept part of each
// read; an empty part once the capture limit is reached.
using OutputObserver = std::shared_ptr<std::function<void(OutputStream, std::string_view)>>;

// Runs `program` (a name looked up on PATH, or a path) with `arguments`, no
// shell involved, and blocks until the run is over.
Result<ProcessOutput, ProcessFailure> run_process(const std::string& program, const std::vector<std::string>& arguments,
                                                  const ProcessRequest& request, const CancelFlag& cancel,
                                                  const OutputObserver& observer = nullptr);

// The same runner for a program given by name.
Result<ProcessOutput, ProcessFailure> run_process_by_name(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          const ProcessRequest& request, const CancelFlag& cancel);

}  // namespace qm
