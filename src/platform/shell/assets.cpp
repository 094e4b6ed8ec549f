/*
 * Answers a web view's request for an embedded file by turning the URL into a table key, unpacking
 * the matching brotli record and choosing headers for it. Control runs through resolve_asset: the
 * path is cut out and percent-decoded, a few candidate keys are tried in order, and the first
 * record that decompresses becomes the body. An HTML body is then rewritten when a policy is
 * configured, so that the nonces put into the document and those in its Content-Security-Policy
 * header are the same. The helpers keep no state between calls, and both key lookups depend on the
 * table's sort order.
 */
#include "platform/shell/assets.h"

#include "common/text.h"

#include <brotli/decode.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <random>

namespace qm::shell {

// The binary search yields the first key not less than the wanted one, which for a missing key is
// merely its neighbour, so the equality test decides. The pointer refers into the table's own
// records.
const AssetRecord* AssetTable::find(std::string_view key) const
{
    auto it = std::lower_bound(records.begin(), records.end(), key,
                               [](const AssetRecord& record, std::string_view k) { return record.key < k; });
    if (it == records.end() || it->key != key)
        return nullptr;
    return &*it;
}

// A document without an entry gives an empty span, which callers can loop over without a special
// case.
std::span<const CspHash> AssetTable::document_hashes_of(std::string_view key) const
{
    auto it = std::lower_bound(document_hashes.begin(), document_hashes.end(), key,
                               [](const DocumentHashes& entry, std::string_view k) { return entry.key < k; });
    if (it == document_hashes.end() || it->key != key)
        return {};
    return it->hashes;
}

// Names are compared with exact case, and the first match wins if a name occurs twice. The view
// points into this response's headers, so it must not outlive them or a change to them.
std::optional<std::string_view> AssetResponse::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (key == name)
            return std::string_view(value);
    return std::nullopt;
}

// Unpacks through a fixed 16 KiB chunk because the record does not state its unpacked size. An
// output of 20000 bytes, for instance, could arrive as 16384 and then 3616 bytes.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed)
{
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder)
        return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 16384> chunk;
    size_t available_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    for (;;) {
        // The output window is reset on each pass, while available_in and next_in carry on from
        // where the decoder stopped.
        size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out,
                                                    nullptr);
        // The decoder lowers available_out by what it wrote, so the difference is the filled part
        // of the chunk. It is appended before the result is looked at, since the last pass can
        // also carry output.
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            // Bytes after the end of the stream mean the record is not one stream.
            return available_in == 0 ? std::optional<std::string>(std::move(out)) : std::nullopt;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            continue;
        return std::nullopt;  // error, or the input ended inside the stream
    }
}

// Decoding goes to raw bytes first and UTF-8 repair comes last, because one character may be
// spread over several escapes: "%C3%A9" is two bytes that only together form a letter.
std::string percent_decode_lossy(std::string_view text)
{
    if (text.find('%') == std::string_view::npos)
        return utf8_lossy(text);
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the percent sign. In "a%4" the sign is at index 1 and 1 + 2
        // is not below 3, so the text is kept as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            unsigned char value = 0;
            const char* end = text.data() + i + 3;
            // Parsing must stop exactly after the second digit. "%2G" stops one character early,
            // so its percent sign is copied literally and the scan goes on with the "2".
            if (std::from_chars(text.data() + i + 1, end, value, 16).ptr == end) {
                bytes.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return utf8_lossy(bytes);
}

// Tests run in order and the first match wins, so a narrower signature must stand before a wider
// one. The returned views refer to string literals and stay valid after the body is moved or
// freed.
std::string_view sniff_content_type(std::string_view body)
{
    // The size test comes first because compare throws when the offset lies beyond the end of the
    // body. The sv suffix on the prefixes keeps their embedded zero bytes, at which a plain C
    // string would end.
    auto starts = [&](std::string_view prefix, std::size_t at = 0) {
        return body.size() >= at + prefix.size() && body.compare(at, prefix.size(), prefix) == 0;
    };
    using namespace std::string_view_literals;
    if (starts("\x89PNG\r\n\x1A\n"sv))
        return "image/png";
    if (starts("\xFF\xD8\xFF"sv))
        return "image/jpeg";
    if (starts("GIF87a"sv) || starts("GIF89a"sv))
        return "image/gif";
    // A RIFF file has its size in bytes 4 to 7, so the format name that tells WEBP from WAVE is at
    // offset 8.
    if (starts("RIFF"sv) && starts("WEBP"sv, 8))
        return "image/webp";
    if (starts("RIFF"sv) && starts("WAVE"sv, 8))
        return "audio/x-wav";
    // "BM" alone is too weak a signature for text; the DIB header size must
    // also be one of the known ones.
    if (starts("BM"sv) && body.size() >= 18) {
        auto b = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
        // Assembles the little-endian 32-bit header size from bytes 14 to 17, which the length
        // test of 18 covers: 28 00 00 00 gives 40. The top byte is made unsigned before the shift
        // so that it cannot overflow a signed int.
        unsigned dib = b(14) | b(15) << 8 | b(16) << 16 | static_cast<unsigned>(b(17)) << 24;
        if (dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 108 || dib == 124)
            return "image/bmp";
    }
    if (starts("\x00\x00\x01\x00"sv))
        return "image/vnd.microsoft.icon";
    if (starts("II*\x00"sv) || starts("MM\x00*"sv))
        return "image/tiff";
    // Has to precede the plain "ftyp" test, which would also match AVIF and report it as video.
    if (starts("ftypavif"sv, 4))
        return "image/avif";
    if (starts("ftyp"sv, 4))
        return "video/mp4";
    if (starts("\x1A\x45\xDF\xA3"sv))
        return "video/webm";
    if (starts("ID3"sv))
        return "audio/mpeg";
    if (starts("OggS"sv))
        return "audio/ogg";
    if (starts("fLaC"sv))
        return "audio/x-flac";
    if (starts("%PDF"sv))
        return "application/pdf";
    if (starts("PK\x03\x04"sv))
        return "application/zip";
    if (starts("\x1F\x8B\x08"sv))
        return "application/gzip";
    // The literal is split because "a" is a hex digit and would otherwise be read as part of the
    // \x00 escape.
    if (starts("\x00"
               "asm"sv))
        return "application/wasm";
    if (starts("\x00\x01\x00\x00\x00"sv) || starts("OTTO"sv))
        return "application/font-sfnt";
    if (starts("wOFF"sv) || starts("wOF2"sv))
        return "application/font-woff";
    return {};
}

// The comparison is case-sensitive, and anything unlisted becomes text/html. "app.min.js" is
// looked up as "js", while a name without a dot, such as "docs", is looked up whole and gets the
// default.
std::string_view content_type_for_name(std::string_view name)
{
    auto dot = name.rfind('.');
    std::string_view extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
    struct Entry {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Entry table[] = {
        {"bin", "application/octet-stream"},
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    };
    for (const auto& entry : table)
        if (entry.extension == extension)
            return entry.type;
    return "text/html";
}

namespace {

std::uint64_t fresh_nonce()
{
    std::uint64_t value = 0;
    // RAND_bytes reports success only with 1. Otherwise two 32-bit draws from the system's random
    // device fill the upper and lower halves.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
        std::random_device device;
        value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
    return value;
}

// Replaces each occurrence of `token` by a fresh nonce; returns the nonces in
// document order.
std::vector<std::uint64_t> replace_nonce_tokens(std::string& document, std::string_view token)
{
    std::vector<std::uint64_t> nonces;
    // An empty token would match at every position, and the loop below would insert nonces without
    // end.
    if (token.empty())
        return nonces;
    std::size_t at = 0;
    while ((at = document.find(token, at)) != std::string::npos) {
        auto nonce = fresh_nonce();
        auto text = std::to_string(nonce);
        document.replace(at, token.size(), text);
        // Continues behind the inserted digits, so replaced text is not searched again.
        at += text.size();
        nonces.push_back(nonce);
    }
    return nonces;
}

// Splits at runs of blanks, tabs and line breaks. Leading, trailing and repeated whitespace
// produces no empty source.
std::vector<std::string> split_sources(std::string_view text)
{
    std::vector<std::string> sources;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
            ++i;
        std::size_t start = i;
        while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
            ++i;
        if (i > start)
            sources.emplace_back(text.substr(start, i - start));
    }
    return sources;
}

using Directives = std::map<std::string, std::vector<std::string>, std::less<>>;

// Replaces the token in the document and adds the matching nonces and the given hashes to one
// directive. An exempt directive returns before either is touched, so document and policy stay in
// step.
void extend_directive(Directives& directives, std::string_view name, std::string& document, std::string_view token,
                      const std::vector<std::string_view>& hashes, const std::vector<std::string>* exempt)
{
    if (exempt && std::find(exempt->begin(), exempt->end(), name) != exempt->end())
        return;
    auto nonces = replace_nonce_tokens(document, token);
    // With nothing to add, the directive is not even created. An explicit script-src or style-src
    // takes the place of default-src for its kind, so an empty new one would change what the page
    // may load.
    if (nonces.empty() && hashes.empty())
        return;
    auto& sources = directives[std::string(name)];
    // Adds 'self' once, whether the directive was configured without it or has just been created
    // by the lookup above.
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end())
        sources.emplace_back("'self'");
    for (auto nonce : nonces)
        sources.push_back("'nonce-" + std::to_string(nonce) + "'");
    for (auto hash : hashes)
        sources.emplace_back(hash);
}

// Rewrites `document` in place and returns its policy text.
std::string rewrite_document(std::string& document, std::string_view key, const AssetTable& table,
                             const AssetPolicy& policy)
{
    Directives directives;
    for (const auto& [name, sources] : *policy.csp)
        directives.emplace(name, split_sources(sources));

    std::vector<std::string_view> script_hashes, style_hashes;
    auto collect = [&](std::span<const CspHash> hashes) {
        for (const auto& hash : hashes)
            (hash.kind == CspHashKind::Script ? script_hashes : style_hashes).push_back(hash.source);
    };
    // Hashes that apply to all documents come first, then those listed for this key. The collected
    // views point into the table, which must outlive this call.
    collect(table.global_hashes);
    collect(table.document_hashes_of(key));

    extend_directive(directives, "script-src", document, table.script_nonce_token, script_hashes,
                     policy.csp_modification_exempt);
    extend_directive(directives, "style-src", document, table.style_nonce_token, style_hashes,
                     policy.csp_modification_exempt);

    std::string text;
    // Joins the directives in the map's name order, for example "default-src 'self'; script-src
    // 'self' 'nonce-5'". A directive without sources is written as its bare name.
    for (const auto& [name, sources] : directives) {
        if (!text.empty())
            text += "; ";
        text += name;
        for (const auto& source : sources) {
            text += ' ';
            text += source;
        }
    }
    return text;
}

// The request's path: query and fragment cut off, the origin removed.
std::string_view request_path(std::string_view url)
{
    // The query goes first, so that a "://" inside it cannot be taken for the end of a scheme.
    url = url.substr(0, url.find_first_of("?#"));
    auto scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos && url.substr(0, scheme_end).find('/') == std::string_view::npos) {
        auto path_start = url.find('/', scheme_end + 3);
        return path_start == std::string_view::npos ? std::string_view{} : url.substr(path_start);
    }
    return url;
}

std::string as_key(std::string_view candidate)
{
    return candidate.starts_with('/') ? std::string(candidate) : "/" + std::string(candidate);
}

}  // namespace

AssetResponse resolve_asset(std::string_view url, const AssetTable& table, const AssetPolicy& policy,
                            std::string_view window_origin)
{
    auto path = request_path(url);
    // Drops one trailing slash, so "/docs/" and "/docs" ask for the same name and "/" becomes
    // empty, which means index.html below.
    if (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    auto decoded = percent_decode_lossy(path);
    std::string name = decoded.empty() ? std::string("index.html")
                                       : (decoded.front() == '/' ? decoded.substr(1) : decoded);

    AssetResponse response;
    if (policy.headers)
        response.headers = *policy.headers;
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(window_origin));

    std::optional<std::string> body;
    std::string resolved_key;
    // For "docs" the order is docs, docs.html, docs/index.html and finally the root index.html,
    // which also answers paths that exist only inside the user interface.
    const std::array<std::string, 4> candidates{name, name + ".html", name + "/index.html", "index.html"};
    for (const auto& candidate : candidates) {
        auto key = as_key(candidate);
        if (const auto* record = table.find(key)) {
            body = brotli_decompress(record->compressed);
            // A record that fails to decompress counts as missing, and the next candidate is
            // tried.
            if (body) {
                resolved_key = std::move(key);
                break;
            }
        }
    }
    if (!body) {
        response.status = 500;
        response.body = "asset not found: " + name;
        response.headers.emplace_back("Content-Type", "text/plain");
        return response;
    }

    std::optional<std::string> csp;
    // The resolved key decides here, not the requested name, so "docs" answered from "/docs.html"
    // is rewritten too.
    if (resolved_key.ends_with(".html") && policy.csp) {
        *body = utf8_lossy(*body);
        csp = rewrite_document(*body, resolved_key, table, policy);
    }

    std::string_view content_type;
    // SVG is text without a signature in the sniffer, so its type comes straight from the
    // extension.
    if (!name.ends_with(".svg"))
        content_type = sniff_content_type(*body);
    if (content_type.empty())
        content_type = content_type_for_name(name);

    // The body is moved only after sniffing has read it.
    response.body = std::move(*body);
    response.headers.emplace_back("Content-Type", std::string(content_type));
    if (csp)
        response.headers.emplace_back("Content-Security-Policy", std::move(*csp));
    return response;
}

}  // namespace qm::shell
