// Build step: packs the user interface folder into a C++ source holding the
// asset table (brotli-compressed files under "/relative/path" keys, sorted for
// exact-match lookup), the script hashes of the content security policy, the
// per-document hash lists, and the nonce placeholder tokens that it writes
// into the HTML documents' script and style tags.
//
//   qm_asset_pack UI_DIR OUTPUT.cpp

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The runtime reads the tokens from the generated table, so these two
// strings are the only place they are spelled.
constexpr std::string_view SCRIPT_NONCE_TOKEN = "__QUILLMARROW_SCRIPT_NONCE__";
constexpr std::string_view STYLE_NONCE_TOKEN = "__QUILLMARROW_STYLE_NONCE__";

struct Asset {
    std::string key;
    std::string contents;
};

bool read_all(const fs::path& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = buffer.str();
    return !in.bad();
}

bool iequals_at(std::string_view text, std::size_t at, std::string_view word)
{
    if (at + word.size() > text.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i])
            return false;
    return true;
}

// Adds ` nonce="TOKEN"` to every `<tag` start tag that has no nonce yet.
std::string add_nonce_attributes(std::string document, std::string_view tag, std::string_view token)
{
    std::string opening = "<" + std::string(tag);
    std::string attribute = " nonce=\"" + std::string(token) + "\"";
    std::size_t at = 0;
    while (at < document.size()) {
        if (document[at] != '<' || !iequals_at(document, at, opening)) {
            ++at;
            continue;
        }
        std::size_t after = at + opening.size();
        char next = after < document.size() ? document[after] : '\0';
        bool is_tag = next == '>' || next == '/' || std::isspace(static_cast<unsigned char>(next));
        auto tag_end = document.find('>', after);
        bool has_nonce = tag_end != std::string::npos &&
                         std::string_view(document).substr(after, tag_end - after).find("nonce=") != std::string::npos;
        if (is_tag && !has_nonce) {
            document.insert(after, attribute);
            at = after + attribute.size();
        } else {
            at = after;
        }
    }
    return document;
}

bool compress(const std::string& input, std::string& out)
{
    size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0)
        size = input.size() + 1024;
    out.resize(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                               reinterpret_cast<const uint8_t*>(input.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return false;
    out.resize(size);
    return true;
}

std::string sha256_source(const std::string& contents)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(contents.data()), contents.size(), digest);
    unsigned char base64[64];
    int length = EVP_EncodeBlock(base64, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(length)) + "'";
}

// A C++ string literal whose every byte outside plain ASCII letters, digits
// and a few safe marks is an octal escape (octal escapes stop after three
// digits, so the next byte can never extend them).
std::string literal(std::string_view bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == ' ' || c == '\'' || c == '+' ||
            c == '=') {
            out.push_back(static_cast<char>(c));
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        }
    }
    return out + "\"";
}

bool has_extension(std::string_view key, std::string_view extension)
{
    return key.size() > extension.size() && key.substr(key.size() - extension.size()) == extension;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: qm_asset_pack UI_DIR OUTPUT.cpp\n";
        return 2;
    }
    fs::path root = argv[1];
    fs::path output = argv[2];

    std::vector<Asset> assets;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file())
            continue;
        Asset asset;
        asset.key = "/" + it->path().lexically_relative(root).generic_string();
        if (!read_all(it->path(), asset.contents)) {
            std::cerr << "qm_asset_pack: cannot read " << it->path() << "\n";
            return 1;
        }
        assets.push_back(std::move(asset));
    }
    if (error) {
        std::cerr << "qm_asset_pack: cannot walk " << root << ": " << error.message() << "\n";
        return 1;
    }
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });

    std::ostringstream source;
    source << "// Generated by qm_asset_pack from the user interface folder; do not edit.\n"
              "#include \"platform/shell/assets.h\"\n\n"
              "namespace qm::shell {\n\nnamespace {\n\n";

    std::vector<std::string> script_hashes;
    std::vector<std::string> documents;
    for (std::size_t i = 0; i < assets.size(); ++i) {
        auto& asset = assets[i];
        if (has_extension(asset.key, ".html")) {
            asset.contents = add_nonce_attributes(std::move(asset.contents), "script", SCRIPT_NONCE_TOKEN);
            asset.contents = add_nonce_attributes(std::move(asset.contents), "style", STYLE_NONCE_TOKEN);
            documents.push_back(asset.key);
        }
        if (has_extension(asset.key, ".js") || has_extension(asset.key, ".mjs"))
            script_hashes.push_back(sha256_source(asset.contents));
        std::string compressed;
        if (!compress(asset.contents, compressed)) {
            std::cerr << "qm_asset_pack: cannot compress " << asset.key << "\n";
            return 1;
        }
        source << "constexpr std::uint8_t asset_" << i << "[] = {";
        for (std::size_t b = 0; b < compressed.size(); ++b)
            source << (b % 24 == 0 ? "\n    " : "") << static_cast<unsigned>(static_cast<unsigned char>(compressed[b]))
                   << ",";
        source << "\n};\n";
    }

    source << "\nconstexpr AssetRecord records[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i)
        source << "    {" << literal(assets[i].key) << ", asset_" << i << "},\n";
    source << "};\n";

    if (!script_hashes.empty()) {
        source << "\nconstexpr CspHash global_hashes[] = {\n";
        for (const auto& hash : script_hashes)
            source << "    {CspHashKind::Script, " << literal(hash) << "},\n";
        source << "};\n";
    }
    // Inline scripts and styles carry the nonce placeholders, so no document
    // needs hashes of its own.
    if (!documents.empty()) {
        source << "\nconstexpr DocumentHashes document_hashes[] = {\n";
        for (const auto& key : documents)
            source << "    {" << literal(key) << ", {}},\n";
        source << "};\n";
    }

    source << "\nconstexpr AssetTable table{\n"
           << "    " << (assets.empty() ? "{}" : "records") << ",\n"
           << "    " << (script_hashes.empty() ? "{}" : "global_hashes") << ",\n"
           << "    " << (documents.empty() ? "{}" : "document_hashes") << ",\n"
           << "    " << literal(SCRIPT_NONCE_TOKEN) << ",\n"
           << "    " << literal(STYLE_NONCE_TOKEN) << ",\n"
           << "};\n\n}  // namespace\n\n"
              "const AssetTable& embedded_assets()\n{\n    return table;\n}\n\n}  // namespace qm::shell\n";

    // Written beside the target and renamed, so an interrupted build never
    // leaves a half-written source behind.
    fs::create_directories(output.parent_path(), error);
    fs::path temporary = output;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << source.str();
        if (!out.flush()) {
            std::cerr << "qm_asset_pack: cannot write " << temporary << "\n";
            return 1;
        }
    }
    fs::rename(temporary, output, error);
    if (error) {
        std::cerr << "qm_asset_pack: cannot write " << output << ": " << error.message() << "\n";
        return 1;
    }
    return 0;
}
