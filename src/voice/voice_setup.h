#pragma once
// Installing voice dictation's private runtime into the voice folder: uv
// (from its installer, checked against a pinned SHA-256 before it runs), a
// Python 3.12 virtual environment, the speech packages (installed with
// --require-hashes from a pinned, hashed requirements list) and the model at
// a pinned revision; and the status probe that says what is installed.

#include "common/result.h"
#include "voice/runtime_sources.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace qm::voice {

// Whether a setup runs: the speech worker's operations are refused meanwhile.
class InstallingState {
public:
    bool installing() const;
    void set_installing(bool installing);
    // Sets the flag unless it is set already; false then.
    bool begin_installing();

private:
    mutable std::mutex mutex_;
    bool installing_ = false;
};

// What setup and the status probe use of the voice service.
struct VoiceRuntime {
    std::filesystem::path folder;
    InstallingState& state;
    // Ends the speech worker before its runtime is replaced.
    std::function<void()> stop_worker;
};

// "status": never fails for a broken installation.
boost::json::value voice_status(const VoiceRuntime& runtime);
// "setup": answers {"ready": true} once every step succeeded.
Result<boost::json::value, std::string> voice_setup(const VoiceRuntime& runtime, const RuntimeSources& sources);

}  // namespace qm::voice
