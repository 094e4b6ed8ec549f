#include "git/git_status.h"

#include "git/git.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <charconv>

namespace qm {

namespace {

std::optional<std::int64_t> parse_signed(std::string_view piece)
{
    if (piece.starts_with('+'))
        piece.remove_prefix(1);
    if (piece.empty() || (piece.size() == 1 && piece[0] == '-'))
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size())
        return std::nullopt;
    return value;
}

bool names_rename_or_copy(const WorkspaceGitFileStatus& entry)
{
    auto is_move = [](const std::string& column) { return column == "R" || column == "C"; };
    return is_move(entry.index_status) || is_move(entry.working_tree_status);
}

}  // namespace

WorkspaceGitFileStatus parse_porcelain_status_line(std::string_view entry)
{
    WorkspaceGitFileStatus status;
    status.index_status = std::string(1, entry[0]);
    status.working_tree_status = entry.size() > 1 ? std::string(1, entry[1]) : " ";
    if (entry.size() > 3 && (static_cast<unsigned char>(entry[3]) & 0xC0) != 0x80)
        status.path = std::string(entry.substr(3));
    status.staged = status.index_status != " " && status.index_status != "?";
    return status;
}

std::vector<WorkspaceGitFileStatus> parse_porcelain_status(std::string_view output)
{
    std::vector<WorkspaceGitFileStatus> files;
    auto entries = split_nul(output);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].empty())
            continue;
        files.push_back(parse_porcelain_status_line(entries[i]));
        if (names_rename_or_copy(files.back()))
            ++i;
    }
    return files;
}

WorkspaceGitStatus read_git_status(const std::string& path, const CancelFlag& cancel)
{
    WorkspaceGitStatus status;
    auto top = git_toplevel(path, cancel);
    if (!top)
        return status;

    auto query = [&](std::vector<std::string> arguments) { return run_git_text(*top, arguments, cancel); };
    status.branch = query({"branch", "--show-current"}).value_or("");
    status.head_commit = query({"rev-parse", "--verify", "--short=12", "HEAD"}).value_or("");
    auto porcelain = query({"-c", "core.quotepath=false", "status", "--porcelain=v1", "-z", "--untracked-files=all"})
                         .value_or("");
    auto upstream = query({"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
    status.has_upstream = upstream.has_value();

    std::vector<std::string> remotes;
    if (auto listed = query({"remote"})) {
        for (auto line : split_lines(*listed))
            if (!line.empty())
                remotes.emplace_back(line);
    }
    status.has_remote = !remotes.empty();

    if (upstream)
        status.remote_name = upstream->substr(0, upstream->find('/'));
    else if (!remotes.empty())
        status.remote_name = remotes.front();
    if (status.remote_name)
        status.remote_url = query({"remote", "get-url", *status.remote_name});

    if (upstream) {
        if (auto counts = query({"rev-list", "--left-right", "--count", "HEAD...@{upstream}"})) {
            std::vector<std::int64_t> numbers;
            for (auto piece : split_white_space(*counts))
                if (auto number = parse_signed(piece))
                    numbers.push_back(*number);
            status.ahead = numbers.size() > 0 ? numbers[0] : 0;
            status.behind = numbers.size() > 1 ? numbers[1] : 0;
        }
    }

    status.files = parse_porcelain_status(porcelain);
    if (status.branch.empty())
        status.branch = NO_COMMITS;
    if (status.head_commit.empty())
        status.head_commit = NO_COMMITS;
    for (const auto& file : status.files) {
        status.staged_count += file.staged ? 1 : 0;
        status.unstaged_count += file.working_tree_status != " " ? 1 : 0;
        status.untracked_count += file.index_status == "?" && file.working_tree_status == "?" ? 1 : 0;
    }
    status.is_repository = true;
    return status;
}

GitWorkspace refresh_workspace_git_state(const GitWorkspace& workspace, const CancelFlag& cancel)
{
    auto status = read_git_status(workspace.path, cancel);
    auto refreshed = workspace;
    refreshed.branch = status.branch;
    refreshed.head_commit = status.head_commit;
    refreshed.dirty_files = static_cast<std::int64_t>(status.files.size());
    refreshed.is_git_repository = status.is_repository;
    auto top = git_toplevel(workspace.path, cancel);
    refreshed.repository_path = top ? std::optional<std::string>(top->string()) : std::nullopt;
    return refreshed;
}

boost::json::value git_status_to_json(const WorkspaceGitStatus& status)
{
    auto optional_text = [](const std::optional<std::string>& text) -> boost::json::value {
        return text ? boost::json::value(*text) : boost::json::value(nullptr);
    };
    boost::json::array files;
    for (const auto& file : status.files) {
        boost::json::object entry;
        entry.emplace("indexStatus", file.index_status);
        entry.emplace("path", file.path);
        entry.emplace("staged", file.staged);
        entry.emplace("workingTreeStatus", file.working_tree_status);
        files.push_back(std::move(entry));
    }
    boost::json::object object;
    object.emplace("ahead", status.ahead);
    object.emplace("behind", status.behind);
    object.emplace("branch", status.branch);
    object.emplace("files", std::move(files));
    object.emplace("hasRemote", status.has_remote);
    object.emplace("hasUpstream", status.has_upstream);
    object.emplace("headCommit", status.head_commit);
    object.emplace("isRepository", status.is_repository);
    object.emplace("remoteName", optional_text(status.remote_name));
    object.emplace("remoteUrl", optional_text(status.remote_url));
    object.emplace("stagedCount", status.staged_count);
    object.emplace("unstagedCount", status.unstaged_count);
    object.emplace("untrackedCount", status.untracked_count);
    return object;
}

}  // namespace qm
