#include "git/git_status.h"

#include "git/git.h"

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

// Porcelain v2 writes an unchanged column as ".", v1 as a space.
std::string status_column(char c) { return std::string(1, c == '.' ? ' ' : c); }

// The text after the first `fields` space-separated fields of a record.
std::string_view after_fields(std::string_view record, int fields)
{
    std::size_t at = 0;
    for (int f = 0; f < fields; ++f) {
        at = record.find(' ', at);
        if (at == std::string_view::npos)
            return {};
        ++at;
    }
    return record.substr(at);
}

void read_branch_header(std::string_view header, PorcelainStatus& headers)
{
    auto value_of = [&](std::string_view name) -> std::optional<std::string_view> {
        if (!header.starts_with(name) || header.size() <= name.size() || header[name.size()] != ' ')
            return std::nullopt;
        return header.substr(name.size() + 1);
    };
    if (auto oid = value_of("# branch.oid")) {
        headers.oid = *oid == "(initial)" ? std::string() : std::string(*oid);
    } else if (auto head = value_of("# branch.head")) {
        headers.head = *head == "(detached)" ? std::string() : std::string(*head);
    } else if (auto upstream = value_of("# branch.upstream")) {
        headers.upstream = std::string(*upstream);
    } else if (auto counts = value_of("# branch.ab")) {
        auto pieces = split_white_space(*counts);
        if (pieces.size() == 2) {
            auto ahead = parse_signed(pieces[0]);
            auto behind = parse_signed(pieces[1]);
            if (ahead && behind)
                headers.ahead_behind = std::pair{*ahead, -*behind};
        }
    }
}

// The remotes as `git remote -v` lists them, each with its first fetch URL.
// A remote without a URL is reached by its name, as `git remote get-url`
// answers.
std::vector<std::pair<std::string, std::string>> read_remotes(std::string_view listing)
{
    std::vector<std::pair<std::string, std::string>> remotes;
    for (auto line : split_lines(listing)) {
        auto tab = line.find('\t');
        auto name = line.substr(0, tab);
        if (name.empty() || (!remotes.empty() && remotes.back().first == name))
            continue;
        std::string_view url = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
        constexpr std::string_view FETCH = " (fetch)";
        constexpr std::string_view PUSH = " (push)";
        if (url.ends_with(PUSH))
            continue;
        if (url.ends_with(FETCH))
            url.remove_suffix(FETCH.size());
        remotes.emplace_back(std::string(name), url.empty() ? std::string(name) : std::string(url));
    }
    return remotes;
}

// What a status read asks git, all at once in the workspace folder: the
// top-level folder, the status with its branch headers (paths relative to the
// top whatever folder it runs in) and the remote listing.
std::vector<std::vector<std::string>> status_queries()
{
    // --ahead-behind overrides a status.aheadBehind=false setting, which
    // would print "+? -?" instead of the counts.
    return {git_toplevel_query(),
            {"-c", "core.quotepath=false", "status", "--porcelain=v2", "--branch", "--ahead-behind", "-z",
             "--untracked-files=all"},
            {"remote", "-v"}};
}

struct StatusRead {
    std::optional<std::filesystem::path> top;
    WorkspaceGitStatus status;
};

// The git state of the work tree that holds `folder`; outside of one, the
// fixed record and no top.
StatusRead read_status(const std::string& folder, const CancelFlag& cancel)
{
    auto answers = run_git_texts_together(folder, status_queries(), cancel);
    StatusRead read;
    read.top = git_toplevel_from(answers[0]);
    if (!read.top)
        return read;
    auto& status = read.status;
    auto headers = parse_porcelain_v2_status(answers[1].value_or(""));
    status.files = std::move(headers.files);
    status.branch = headers.head;
    // The short form git prints with --short=12; longer only when 12 digits
    // would be ambiguous, which a status read does not check.
    status.head_commit = headers.oid.substr(0, 12);
    status.has_upstream = headers.ahead_behind.has_value();
    if (headers.ahead_behind) {
        status.ahead = headers.ahead_behind->first;
        status.behind = headers.ahead_behind->second;
    }

    auto remotes = read_remotes(answers[2].value_or(""));
    status.has_remote = !remotes.empty();
    if (status.has_upstream && headers.upstream)
        status.remote_name = headers.upstream->substr(0, headers.upstream->find('/'));
    else if (!remotes.empty())
        status.remote_name = remotes.front().first;
    if (status.remote_name) {
        for (const auto& [name, url] : remotes)
            if (name == *status.remote_name) {
                status.remote_url = url;
                break;
            }
    }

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
    return read;
}

}  // namespace

PorcelainStatus parse_porcelain_v2_status(std::string_view output)
{
    PorcelainStatus parsed;
    auto records = split_nul(output);
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::string_view record = records[i];
        if (record.empty())
            continue;
        switch (record[0]) {
        case '#': read_branch_header(record, parsed); break;
        case '1':
        case '2':
        case 'u': {
            if (record.size() < 4)
                break;
            WorkspaceGitFileStatus file;
            file.index_status = status_column(record[2]);
            file.working_tree_status = status_column(record[3]);
            file.path = std::string(after_fields(record, record[0] == '1' ? 8 : record[0] == '2' ? 9 : 10));
            file.staged = file.index_status != " " && file.index_status != "?";
            parsed.files.push_back(std::move(file));
            if (record[0] == '2')
                ++i;  // the original path of the rename or copy
            break;
        }
        case '?':
            parsed.files.push_back(
                {"?", std::string(record.substr(std::min<std::size_t>(2, record.size()))), "?", false});
            break;
        default: break;
        }
    }
    return parsed;
}

WorkspaceGitStatus read_git_status(const std::string& path, const CancelFlag& cancel)
{
    return read_status(path, cancel).status;
}

GitWorkspace refresh_workspace_git_state(const GitWorkspace& workspace, const CancelFlag& cancel)
{
    auto [top, status] = read_status(workspace.path, cancel);
    auto refreshed = workspace;
    refreshed.branch = status.branch;
    refreshed.head_commit = status.head_commit;
    refreshed.dirty_files = static_cast<std::int64_t>(status.files.size());
    refreshed.is_git_repository = status.is_repository;
    refreshed.repository_path = top ? std::optional<std::string>(top->string()) : std::nullopt;
    return refreshed;
}

}  // namespace qm
