#include "git/git_diff.h"

#include "git/git.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace qm {

namespace {

namespace errors = workspace_file_errors;

constexpr std::size_t PATH_TEXT_LIMIT = 4096;
constexpr std::uintmax_t TEXT_LIMIT = 8 * 1024 * 1024;
constexpr std::uintmax_t IMAGE_LIMIT = 24 * 1024 * 1024;
constexpr std::uintmax_t PDF_LIMIT = 32 * 1024 * 1024;
constexpr std::size_t BINARY_PROBE = 8000;

CommandError io_error(int error) { return error == ENOENT || error == ENOTDIR ? errors::FILE_NOT_FOUND : errors::WORKSPACE_FILE_IO; }

Result<std::filesystem::path, CommandError> real_path(const std::filesystem::path& path)
{
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return tl::unexpected(io_error(errno));
    return std::filesystem::path(resolved);
}

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root)
{
    auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end();
}

struct ResolvedFile {
    std::filesystem::path absolute_path;
    std::string relative_path;
};

// The workspace-relative path checked and turned into the real file inside
// the root: "\" becomes "/", and absolute paths, ".." pieces, drive letters
// and links that leave the root are refused.
Result<ResolvedFile, CommandError> resolve_file(const std::filesystem::path& root, std::string_view text)
{
    std::string path(text);
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty() || path.size() > PATH_TEXT_LIMIT || path.front() == '/')
        return tl::unexpected(errors::INVALID_WORKSPACE_PATH);
    for (std::size_t start = 0; start <= path.size();) {
        auto end = std::min(path.find('/', start), path.size());
        if (path.compare(start, end - start, "..") == 0)
            return tl::unexpected(errors::INVALID_WORKSPACE_PATH);
        start = end + 1;
    }
    if (path.size() >= 2 && path[1] == ':')
        return tl::unexpected(errors::INVALID_WORKSPACE_PATH);
    auto first = path.find_first_not_of('/');
    auto last = path.find_last_not_of('/');
    auto relative = first == std::string::npos ? std::string() : path.substr(first, last - first + 1);
    if (relative.empty())
        return tl::unexpected(errors::INVALID_WORKSPACE_PATH);
    if (relative.find('\0') != std::string::npos)
        return tl::unexpected(errors::WORKSPACE_FILE_IO);
    auto absolute = TRY(real_path(root / relative));
    if (!lies_under(absolute, root))
        return tl::unexpected(errors::WORKSPACE_PATH_ESCAPE);
    return ResolvedFile{std::move(absolute), std::move(relative)};
}

struct FileForDiff {
    // "text", "image" or "binary".
    std::string kind;
    std::string text;
};

std::string lower_extension(const std::filesystem::path& path)
{
    auto name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {};
    auto extension = name.substr(dot + 1);
    for (auto& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

// Reads the file the way the editor classifies it: images and PDF by their
// extension, other files as text unless a NUL byte shows up early.
Result<FileForDiff, CommandError> read_file_for_diff(const std::filesystem::path& absolute)
{
    struct stat info {};
    if (::stat(absolute.c_str(), &info) != 0)
        return tl::unexpected(io_error(errno));
    if (!S_ISREG(info.st_mode))
        return tl::unexpected(errors::WORKSPACE_FILE_NOT_REGULAR);
    static const std::string_view images[] = {"avif", "bmp", "gif", "ico", "jpeg", "jpg", "png", "svg", "webp"};
    auto extension = lower_extension(absolute);
    bool image = std::find(std::begin(images), std::end(images), extension) != std::end(images);
    bool pdf = extension == "pdf";
    auto limit = image ? IMAGE_LIMIT : pdf ? PDF_LIMIT : TEXT_LIMIT;
    if (static_cast<std::uintmax_t>(info.st_size) > limit)
        return tl::unexpected(errors::WORKSPACE_FILE_TOO_LARGE);
    std::ifstream in(absolute, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return tl::unexpected(errors::WORKSPACE_FILE_IO);
    if (image)
        return FileForDiff{"image", {}};
    if (pdf || bytes.find('\0') < std::min(bytes.size(), BINARY_PROBE))
        return FileForDiff{"binary", {}};
    return FileForDiff{"text", utf8_lossy(bytes)};
}

}  // namespace

Result<std::filesystem::path, CommandError> canonical_workspace_root(const std::string& folder)
{
    auto root = TRY(real_path(folder));
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0)
        return tl::unexpected(io_error(errno));
    if (!S_ISDIR(info.st_mode))
        return tl::unexpected(errors::INVALID_WORKSPACE_PATH);
    return root;
}

Result<WorkspaceFileDiff, CommandError> get_workspace_file_diff(const std::filesystem::path& root,
                                                                std::string_view relative_path)
{
    auto file = TRY(resolve_file(root, relative_path));
    auto content = TRY(read_file_for_diff(file.absolute_path));

    // The path is a literal pathspec: "*", "?" or a leading ":" in a name
    // never widen what git looks at.
    auto request = process_request_new(root);
    auto cancel = new_cancel_flag();
    auto status = run_process("git",
                              {"--literal-pathspecs", "-c", "core.quotepath=false", "status", "--porcelain=v1", "-z",
                               "--untracked-files=all", "--", file.relative_path},
                              request, cancel);
    if (!status)
        return WorkspaceFileDiff{"", "unavailable"};
    auto reported = trim_end(status->stdout_text);
    if (reported.empty())
        return WorkspaceFileDiff{"", "clean"};
    if (reported.starts_with("??")) {
        if (content.kind != "text")
            return WorkspaceFileDiff{"Binary untracked file", "untracked"};
        return WorkspaceFileDiff{new_file_diff(file.relative_path, content.text), "untracked"};
    }
    auto diff = run_process("git", {"--literal-pathspecs", "diff", "HEAD", "--no-ext-diff", "--", file.relative_path},
                            request, cancel);
    return WorkspaceFileDiff{diff ? std::move(diff->stdout_text) : std::string(), "modified"};
}

std::string new_file_diff(std::string_view path, std::string_view text)
{
    auto lines = split_lines(text);
    std::string p(path);
    std::string diff = "diff --git a/" + p + " b/" + p + "\nnew file mode 100644\n--- /dev/null\n+++ b/" + p +
                       "\n@@ -0,0 +1," + std::to_string(lines.size()) + " @@";
    if (lines.empty())
        return diff + "\n";
    for (auto line : lines) {
        diff += "\n+";
        diff += line;
    }
    return diff;
}

boost::json::value workspace_file_diff_to_json(const WorkspaceFileDiff& diff)
{
    boost::json::object object;
    object.emplace("diff", diff.diff);
    object.emplace("status", diff.status);
    return object;
}

}  // namespace qm
