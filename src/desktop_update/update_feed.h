#pragma once
// The update service as the update commands see it: asking the feed for a
// newer release, downloading it with its signature verified, and putting
// it in place of the running executable.
//
// The feed answers GET <endpoint> with 204 when there is nothing newer, or
// with 200 and a manifest:
//   {"version": "0.2.0", "notes": "…", "pub_date": "2026-03-01T09:05:00Z",
//    "url": "https://…/quillmarrow", "signature": "<Base64 of the .minisig text>"}
// `notes` and `pub_date` may be missing or null. The download at `url` is the
// new executable itself.

#include "common/result.h"
#include "desktop_update/release_info.h"
#include "desktop_update/update_settings.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qm {

// The cause of a failed step; for the log only.
struct UpdateError {
    std::string detail;
};

struct UpdateOffer {
    // The running version, as the feed was asked with it.
    std::string current_version;
    std::string version;
    std::optional<std::string> notes;
    std::optional<ReleaseDate> published_at;
    std::string url;
    std::string signature;
};

// Asks the feed; none when it offers no release newer than the running one.
Result<std::optional<UpdateOffer>, UpdateError> check_update_feed(const UpdateSettings& settings);

struct DownloadObserver {
    // Every chunk received, with the total the server announced (if any).
    std::function<void(std::size_t length, std::optional<std::uint64_t> total)> on_chunk;
    // Once the whole download has arrived, before its signature is checked.
    std::function<void()> on_finished;
};

// Downloads the offer and verifies its minisign signature with the
// settings' public key; the bytes are returned only when it verifies.
Result<std::string, UpdateError> download_update(const UpdateSettings& settings, const UpdateOffer& offer,
                                                 const DownloadObserver& observer);

// Replaces the settings' executable with `bytes` in one rename: a reader
// sees the old file or the new one, never a mix. The new file keeps the old
// one's permission bits.
Result<void, UpdateError> install_update(const UpdateSettings& settings, std::string_view bytes);

}  // namespace qm
