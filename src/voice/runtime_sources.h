#pragma once
// Where voice dictation's private runtime comes from, and the pins it is
// checked against. The service keeps them; the setup installs from them.

#include <filesystem>
#include <string>

namespace qm::voice {

// A pin left empty stops "setup" with a message naming its setting, so
// nothing downloaded runs unchecked.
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

}  // namespace qm::voice
