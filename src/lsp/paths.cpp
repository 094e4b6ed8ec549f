/*
 * Checks workspace IDs and relative document paths, and converts between paths and file URIs. The
 * relative path rule guards both directions: resolve_lsp_document_path applies it before touching
 * the disk, and workspace_relative_path_from_uri applies it to the path it is about to return.
 * Both also test containment on the canonical path rather than on the text they were given.
 * Nothing is kept between calls; a failure comes back as a short text or, for a URI, as no value.
 */
#include "lsp/paths.h"

#include "common/ascii.h"
#include "common/folders.h"
#include "common/text.h"

#include <cctype>
#include <iterator>
#include <system_error>

namespace qm::lsp {

namespace fs = std::filesystem;

namespace {

// The ranges are spelled out in ASCII, so the answer does not change with the process locale as
// isalnum's could.
bool unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

Result<void, std::string> validate_lsp_workspace_id(std::string_view workspace_id)
{
    if (workspace_id.empty() || workspace_id.size() > 256 ||
        workspace_id.find_first_of("/\\") != std::string_view::npos)
        return tl::unexpected(std::string("workspace ID is invalid"));
    return {};
}

Result<void, std::string> validate_lsp_relative_path(std::string_view path)
{
    auto invalid = [] { return tl::unexpected(std::string("workspace file path is invalid")); };
    if (path.find('\\') != std::string_view::npos || path.empty() || path.size() > 4096 || path.front() == '/')
        return invalid();
    // A colon in second place reads as a drive prefix, so `C:/a` is refused and so is `a:b`, while
    // `ab:c` passes.
    if (path.size() >= 2 && path[1] == ':')
        return invalid();
    std::string_view rest = path;
    while (true) {
        auto slash = rest.find('/');
        auto segment = rest.substr(0, slash);
        // An empty segment comes from `a//b` and also from a trailing slash: `src/` leaves an
        // empty rest for its last round.
        if (segment.empty() || segment == "." || segment == "..")
            return invalid();
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return {};
}

Result<fs::path, std::string> resolve_lsp_document_path(const fs::path& workspace_root, std::string_view relative_path)
{
    TRY(validate_lsp_relative_path(relative_path));
    auto root = canonical_path(workspace_root);
    if (!root)
        return tl::unexpected(std::string("workspace path could not be canonicalized"));
    auto resolved = canonical_path(*root / fs::path(std::string(relative_path)));
    if (!resolved)
        return tl::unexpected(std::string("workspace document was not found"));
    std::error_code error;
    // A directory inside the workspace gets the same answer as a file outside it. The overload
    // with an error code reports a failed lookup as false instead of throwing.
    if (!path_is_strictly_within(*resolved, *root) || !fs::is_regular_file(*resolved, error))
        return tl::unexpected(std::string("workspace document is outside the selected workspace"));
    return *resolved;
}

Result<std::string, std::string> lsp_document_uri(const fs::path& path)
{
    auto resolved = canonical_path(path);
    if (!resolved)
        return tl::unexpected(std::string("workspace path could not be canonicalized"));
    auto text = resolved->string();
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos)
        return tl::unexpected(std::string("workspace path could not be encoded"));
    static const char* digits = "0123456789ABCDEF";
    std::string uri = "file://";
    // Works byte by byte, unsigned so that the shift gives an index from 0 to 15: a space becomes
    // %20, and a two-byte UTF-8 character becomes two escapes.
    for (unsigned char c : text) {
        if (c == '/' || unreserved(c)) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(digits[c >> 4]);
            uri.push_back(digits[c & 0xF]);
        }
    }
    return uri;
}

std::optional<std::string> workspace_relative_path_from_uri(const fs::path& workspace_root, std::string_view uri)
{
    constexpr std::string_view scheme = "file://";
    if (!starts_with_ignoring_ascii_case(uri, scheme))
        return std::nullopt;
    auto rest = uri.substr(scheme.size());
    // Nine characters go and the slash stays, since it begins the path. Any other host leaves no
    // leading slash and is refused below.
    if (rest.starts_with("localhost/"))
        rest.remove_prefix(9);
    if (!rest.starts_with('/'))
        return std::nullopt;
    // The query and fragment are cut before decoding, so an escaped %23 or %3F stays part of the
    // file name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%') {
            if (i + 2 >= rest.size())
                return std::nullopt;
            int high = hex_digit_value(rest[i + 1]);
            int low = hex_digit_value(rest[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            decoded.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            decoded.push_back(rest[i]);
        }
    }
    // A NUL can come from %00 and would end the name early in system calls.
    if (decoded.find('\0') != std::string::npos)
        return std::nullopt;
    auto resolved = canonical_path(fs::path(decoded));
    if (!resolved || !path_is_strictly_within(*resolved, workspace_root))
        return std::nullopt;
    // The rule is applied again because a name on disk can break it, for example by containing a
    // backslash.
    auto relative = resolved->lexically_relative(workspace_root).generic_string();
    if (!validate_lsp_relative_path(relative))
        return std::nullopt;
    return relative;
}

}  // namespace qm::lsp
