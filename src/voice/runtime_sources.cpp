#include "voice/runtime_sources.h"

#include "common/folders.h"
#include "common/log.h"
#include "common/small_file.h"

#include <cstdlib>

namespace qm::voice {

namespace {

// A hashed requirements list of a few dozen packages is a few kilobytes.
constexpr std::size_t REQUIREMENTS_LIMIT = 4 * 1024 * 1024;

}  // namespace

RuntimeSources runtime_sources_from_environment()
{
    RuntimeSources sources;
    if (const char* sha = std::getenv("QUILLMARROW_VOICE_UV_INSTALLER_SHA256"))
        sources.uv_installer_sha256 = sha;
    if (const char* file = std::getenv("QUILLMARROW_VOICE_REQUIREMENTS")) {
        // The setting may name a link; what it leads to must be a regular
        // file (a FIFO there would hold up the start).
        auto path = canonical_path(file);
        auto text = path ? read_small_file(*path, REQUIREMENTS_LIMIT)
                         : Result<std::string, std::error_code>(
                               tl::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)));
        if (text)
            sources.requirements = std::move(*text);
        else
            log::warnf("voice: QUILLMARROW_VOICE_REQUIREMENTS cannot be read: {}", text.error().message());
    }
    if (const char* revision = std::getenv("QUILLMARROW_VOICE_MODEL_REVISION"))
        sources.model_revision = revision;
    return sources;
}

}  // namespace qm::voice
