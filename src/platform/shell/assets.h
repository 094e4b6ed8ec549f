#pragma once
// The embedded user interface: the asset table that the build step makes
// from ui/, and the rules by which a web view's request is answered from it.

#include "common/text.h"
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::shell {

struct AssetRecord {
    std::string_view key;                      // "/relative/path"
    std::span<const std::uint8_t> compressed;  // one brotli stream
};

enum class CspHashKind { Script, Style };

struct CspHash {
    CspHashKind kind;
    std::string_view source;  // "'sha256-…'"
};

struct DocumentHashes {
    std::string_view key;
    std::span<const CspHash> hashes;
};

// Static data; the records and the document entries are sorted by key.
struct AssetTable {
    std::span<const AssetRecord> records;
    std::span<const CspHash> global_hashes;
    std::span<const DocumentHashes> document_hashes;
    // Written by the build step into the HTML documents' script and style tags.
    std::string_view script_nonce_token;
    std::string_view style_nonce_token;

    // Exact match of the key, or null.
    const AssetRecord* find(std::string_view key) const;
    std::span<const CspHash> document_hashes_of(std::string_view key) const;
};

// The table of this build, generated from ui/.
const AssetTable& embedded_assets();

using CspDirectives = std::map<std::string, std::string, std::less<>>;

// What asset answers need of the configuration.
struct AssetPolicy {
    const CspDirectives* csp = nullptr;  // null: HTML is sent unchanged
    const std::vector<std::string>* csp_modification_exempt = nullptr;
    const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
};

struct AssetResponse {
    int status = 200;
    std::string body;
    // In order: the configured security headers, Access-Control-Allow-Origin,
    // Content-Type, and Content-Security-Policy for a rewritten document.
    std::vector<std::pair<std::string, std::string>> headers;

    std::optional<std::string_view> header(std::string_view name) const;
};

// Answers one request URL (a full URL or just its path) from the table.
// `window_origin` is the requesting window's origin. Fails as status 500 with
// the plain text "asset not found: NAME".
AssetResponse resolve_asset(std::string_view url, const AssetTable& table, const AssetPolicy& policy,
                            std::string_view window_origin);

// Decodes %XX escapes (a malformed escape stays as it is) and replaces byte
// sequences that are not UTF-8 by U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The content type that the leading bytes show, or empty when none does.
std::string_view sniff_content_type(std::string_view body);

// The content type by the text after the last "." of `name`.
std::string_view content_type_for_name(std::string_view name);

// Brotli-decompresses one whole stream; nullopt when it is not one.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace qm::shell
