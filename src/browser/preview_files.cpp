/*
 * Takes a preview request from address to open descriptor. parse_preview_target splits the
 * address, resolve_preview_file turns its relative part into a path inside the root, and
 * open_preview_file opens that path and checks what it got. Secret names are refused on the
 * requested path and again on the resolved one. The token is checked here for its form only;
 * comparing it with the session's own is left to the caller.
 */
#include "browser/preview_files.h"

#include "browser/browser_url_policy.h"
#include "common/ascii.h"
#include "common/folders.h"
#include "common/text.h"
#include "common/text_pieces.h"
#include "common/web_url.h"

#include <array>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace qm {

namespace fs = std::filesystem;

namespace {

// Expects a name already put through reduced_component, since the comparisons are case-sensitive
// and the lists are in lower case.
bool is_sensitive_component(std::string_view component)
{
    static constexpr std::array<std::string_view, 18> NAMES = {
        ".env",
        ".git",
        ".svn",
        ".hg",
        ".ssh",
        ".aws",
        ".azure",
        ".npmrc",
        ".netrc",
        "_netrc",
        ".pypirc",
        ".git-credentials",
        "credentials.json",
        "id_rsa",
        "id_dsa",
        "id_ecdsa",
        "id_ed25519",
        ".yarnrc.yml",
    };
    static constexpr std::array<std::string_view, 6> SUFFIXES = {".pem", ".key", ".p12", ".pfx", ".jks", ".keystore"};
    for (auto name : NAMES)
        if (component == name)
            return true;
    // Catches the variants of the environment file, such as ".env.local".
    if (component.size() > 4 && component.starts_with(".env."))
        return true;
    for (auto suffix : SUFFIXES)
        if (component.ends_with(suffix))
            return true;
    return false;
}

// Brings different spellings of one name together: Windows file systems ignore case and trailing
// dots or spaces and read ":" as the start of a stream name. ".ENV. " and ".env:x" both become
// ".env".
std::string reduced_component(std::string_view component)
{
    component = component.substr(0, component.find(':'));
    while (!component.empty() && (component.back() == '.' || component.back() == ' '))
        component.remove_suffix(1);
    return ascii_lower(component);
}

bool is_hex_text(std::string_view text)
{
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

}  // namespace

bool is_sensitive_preview_path(std::string_view path)
{
    std::string unified(path);
    for (auto& c : unified)
        if (c == '\\')
            c = '/';
    // Remembers the reduced parent name, so "config.json" is refused under ".docker" but served
    // from other folders.
    std::string previous;
    for (auto component : split_text(unified, '/')) {
        std::string reduced = reduced_component(component);
        if (is_sensitive_component(reduced))
            return true;
        // Registry and cluster credentials live under names that are
        // harmless elsewhere.
        if ((previous == ".docker" && reduced == "config.json") || (previous == ".kube" && reduced == "config"))
            return true;
        previous = std::move(reduced);
    }
    return false;
}

std::string_view preview_content_type(const fs::path& file)
{
    // Only the last extension counts, and a name such as ".html" has none because its only dot
    // leads it; it is served as application/octet-stream.
    std::string extension = ascii_lower(file.extension().native());
    if (!extension.empty())
        extension.erase(0, 1);
    struct Type {
        std::string_view extension;
        std::string_view content_type;
    };
    static constexpr std::array<Type, 20> TYPES = {{
        {"htm", "text/html; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"map", "application/json; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"md", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"wasm", "application/wasm"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"", "application/octet-stream"},
    }};
    for (const auto& type : TYPES)
        if (!type.extension.empty() && type.extension == extension)
            return type.content_type;
    return "application/octet-stream";
}

std::optional<PreviewTarget> parse_preview_target(std::string_view target)
{
    // A request target is only a path, so a fixed origin is put in front to let the URL parser
    // read it; nothing but the resulting path is used.
    auto url = parse_absolute_url("http://localhost" + std::string(target));
    if (!url || !url->path.starts_with('/'))
        return std::nullopt;
    auto segments = split_text(std::string_view(url->path).substr(1), '/');
    if (segments.size() < 3 || segments[0] != "preview")
        return std::nullopt;
    auto session = parse_uuid(segments[1]);
    if (!session || session->version() != 4 || !session->is_standard_variant())
        return std::nullopt;
    // is_hex_text accepts empty text, so emptiness has to be tested here.
    if (segments[2].empty() || segments[2].size() > 64 || !is_hex_text(segments[2]))
        return std::nullopt;
    PreviewTarget parsed{*session, std::string(segments[2]), {}};
    // "/preview/<session>/ab12/css/a%20b.css" gives "css/a b.css"; with nothing after the token
    // the relative path is empty. Decoding follows the split, so a segment "..%2Fx" becomes "../x"
    // here and is refused later by resolve_worktree_path.
    for (std::size_t i = 3; i < segments.size(); ++i) {
        auto decoded = percent_decode(segments[i], true);
        if (!decoded)
            return std::nullopt;
        if (i > 3)
            parsed.relative_path += "/";
        parsed.relative_path += *decoded;
    }
    return parsed;
}

std::optional<fs::path> resolve_preview_file(const fs::path& root, std::string_view relative)
{
    if (is_sensitive_preview_path(relative))
        return std::nullopt;
    // An empty relative path is refused here as well, so a caller that wants a default page must
    // choose its name first.
    auto path = resolve_worktree_path(root, relative);
    if (!path)
        return std::nullopt;
    std::error_code error;
    fs::path canonical_root = fs::canonical(root, error);
    if (error || !path_is_within(*path, canonical_root))
        return std::nullopt;
    // A link called "notes.txt" may lead to ".env", which only the canonical path reveals. The
    // path is taken relative to the root, so that folders above the root do not count.
    if (is_sensitive_preview_path(path->lexically_relative(canonical_root).native()))
        return std::nullopt;
    return *path;
}

Result<OpenedPreviewFile, PreviewOpenError> open_preview_file(const fs::path& root, const fs::path& file)
{
    const auto missing = tl::unexpected(PreviewOpenError::not_found);
    // The result is empty or begins with ".." when the file does not lie under the root. It is "."
    // for the root itself, which the test on the last part refuses.
    fs::path relative = file.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..")
        return missing;
    UniqueFd directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory)
        return missing;
    std::vector<fs::path> parts(relative.begin(), relative.end());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "." || parts[i] == ".." || parts[i].empty())
            return missing;
        // O_NOFOLLOW guards only the last component of a path, so each folder is opened by its
        // single name relative to the one before it.
        UniqueFd next(::openat(directory.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return missing;
        directory = std::move(next);
    }
    if (parts.back() == "." || parts.back() == "..")
        return missing;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Both kinds are then turned away by the
    // regular-file test.
    UniqueFd opened(
        ::openat(directory.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened)
        return missing;
    struct stat status {};
    // Asking the descriptor and not the path means the answer describes the very file that was
    // opened.
    if (::fstat(opened.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return missing;
    // A file of exactly 16777216 bytes still passes. The size is the one at opening time and does
    // not follow later writes.
    if (static_cast<std::uint64_t>(status.st_size) > MAX_PREVIEW_FILE_BYTES)
        return tl::unexpected(PreviewOpenError::too_large);
    return OpenedPreviewFile{std::move(opened), static_cast<std::uint64_t>(status.st_size)};
}

}  // namespace qm
