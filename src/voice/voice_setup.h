#pragma once
// Installing voice dictation's private runtime into the voice folder: uv
// (from its installer, checked against a pinned SHA-256 before it runs), a
// Python 3.12 virtual environment, the speech packages (installed with
// --require-hashes from a pinned, hashed requirements list) and the model at
// a pinned revision; and the status probe that says what is installed.

#include "common/result.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <string>

namespace qm::voice {

class VoiceService;

// Where the runtime's parts come from, and the pins they are checked
// against. A pin left empty stops "setup" with a message naming its setting,
// so nothing downloaded runs unchecked.
struct RuntimeSources {
    std::string uv_installer_url = "https://astral.sh/uv/0.8.22/install.sh";
    // 64 hexadecimal characters.
    std::string uv_installer_sha256;
    // The requirements list in pip's format, every line pinned with --hash.
    std::string requirements;
    // The model repository's commit.
    std::string model_revision;
    std::filesystem::path curl = "/usr/bin/curl";
};

// The built-in sources with the pins of QUILLMARROW_VOICE_UV_INSTALLER_SHA256,
// QUILLMARROW_VOICE_REQUIREMENTS (a file) and QUILLMARROW_VOICE_MODEL_REVISION
// where those are set.
RuntimeSources runtime_sources_from_environment();

// "status": never fails for a broken installation.
boost::json::value voice_status(VoiceService& service);
// "setup": answers {"ready": true} once every step succeeded.
Result<boost::json::value, std::string> voice_setup(VoiceService& service, const RuntimeSources& sources);

}  // namespace qm::voice
