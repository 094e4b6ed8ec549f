/*
 * Reduces a dialog's answer to a path text in two steps: a URL choice is first resolved to a local
 * path, then that path, like a plain-path choice, must be absolute before it is decoded. A failure
 * in either step ends as an empty optional in chosen_path_text, so its callers cannot tell a
 * cancelled dialog from a refused choice.
 */
#include "desktop_shell/chosen_path.h"

#include "desktop_shell/shell_errors.h"
#include "process/process.h"

#include <boost/url/parse.hpp>

namespace qm {

Result<std::string, DesktopShellError> absolute_path_text(const std::filesystem::path& path)
{
    const std::string& native = path.native();
    if (native.empty() || native.front() != '/')
        return unexpected(path_unavailable());
    return utf8_lossy(native);
}

std::optional<std::filesystem::path> local_file_path(const std::string& url)
{
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->scheme_id() != boost::urls::scheme::file)
        return std::nullopt;
    if (parsed->has_authority()) {
        auto host = parsed->encoded_host();
        if (!host.empty() && host != "localhost")
            return std::nullopt;
    }
    // path() undoes percent-encoding, so %00 arrives here as a real NUL, which would cut the path
    // short in a C call.
    std::string path = parsed->path();
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    return std::filesystem::path(path);
}

std::optional<std::string> chosen_path_text(const std::optional<desktop::DialogChoice>& choice)
{
    if (!choice)
        return std::nullopt;
    std::filesystem::path path;
    if (choice->kind == desktop::DialogChoice::Kind::url) {
        auto local = local_file_path(choice->text);
        if (!local)
            return std::nullopt;
        path = std::move(*local);
    } else {
        path = choice->text;
    }
    auto text = absolute_path_text(path);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

}  // namespace qm
