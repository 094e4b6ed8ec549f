/*
 * Resolves the application's directories, keeps the first-run marker, and carries the save, folder
 * and open-path requests to the desktop platform. Requests that carry input are checked before the
 * platform is called, and a failed lookup or platform call becomes one of the shared shell errors,
 * so its own cause is not passed on. first_run_status and complete_first_run find the marker
 * through the same helper and so agree on its place. save_dialog and select_folder both end in
 * ask_for_path.
 */
#include "desktop_shell/path_commands.h"

#include "common/text.h"
#include "desktop_shell/chosen_path.h"
#include "desktop_shell/in_place_write.h"
#include "desktop_shell/shell_errors.h"
#include "storage/store_notice.h"

#include <sys/stat.h>

namespace qm {

namespace {

// first_run_status does not read this text; the marker counts by its presence and file type alone.
constexpr std::string_view MARKER_CONTENT = "complete\n";

// Folds a failed lookup into path_unavailable and drops the PathError. A path that was found can
// still be refused by absolute_path_text.
Result<std::string, DesktopShellError> directory_text(Result<std::filesystem::path, PathError> resolved)
{
    if (!resolved)
        return unexpected(path_unavailable());
    return absolute_path_text(*resolved);
}

// Gives the directory that application_paths reports as app_data_dir, which need not be the one
// reported as data_dir.
Result<std::filesystem::path, DesktopShellError> data_directory(DesktopServices& services)
{
    auto resolved = application_data_directory(services.environment().data);
    if (!resolved)
        return unexpected(path_unavailable());
    return *resolved;
}

// Empty text passes, so callers must test for it themselves. The bytes of a non-ASCII UTF-8
// character lie outside the three ranges and fail.
bool is_ascii_alphanumeric(std::string_view text)
{
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Returns the first failure, or none when the request may be shown. Lengths are counted in bytes,
// so a title of 120 bytes passes and one of 121 does not.
std::optional<DesktopShellError> check_save_dialog(const SaveDialogRequest& request)
{
    if (request.title.empty() || request.title.size() > 120 || !has_no_control_characters(request.title))
        return invalid_argument("Save-dialog title is empty, unsafe, or too long.");
    // A missing name is fine, but a present one must be a single file name: "report.txt" passes,
    // while "a/report.txt", "a\report.txt" and ".." are refused.
    if (const auto& name = request.default_name) {
        if (name->empty() || name->size() > 255 || !has_no_control_characters(*name) || *name == "." || *name == ".." ||
            name->find_first_of("/\\") != std::string::npos)
            return invalid_argument("The save-dialog default name is invalid.");
    }
    if (request.filters.size() > 8)
        return invalid_argument("Save-dialog filters exceed the eight-filter limit.");
    for (const auto& filter : request.filters) {
        // A filter without extensions is refused, unlike a request without filters.
        if (filter.name.empty() || filter.name.size() > 80 || !has_no_control_characters(filter.name) ||
            filter.extensions.empty())
            return invalid_argument("Save-dialog filter metadata is invalid.");
        // Extensions come without a dot or wildcard: "json" passes, "tar.gz" and "*" do not.
        for (const auto& extension : filter.extensions)
            if (extension.empty() || extension.size() > 16 || !is_ascii_alphanumeric(extension))
                return invalid_argument("Save-dialog extensions contain unsupported characters.");
    }
    return std::nullopt;
}

Result<std::optional<std::string>, DesktopShellError> ask_for_path(DesktopServices& services, desktop::DialogKind kind,
                                                                   const desktop::FileDialogOptions& options)
{
    // The answer has two levels: a failed dialog is an error here, while a cancelled one is a
    // successful answer that goes on to chosen_path_text.
    auto answer = services.platform->show_file_dialog(kind, options);
    if (!answer)
        return unexpected(os_operation_failed());
    return chosen_path_text(*answer);
}

}  // namespace

Result<ApplicationPaths, DesktopShellError> application_paths(DesktopServices& services, const EmptyRequest&)
{
    auto environment = services.environment();
    ApplicationPaths paths;
    // The first directory that cannot be resolved ends the whole request, so no partly filled
    // record is returned.
    paths.app_data_dir = TRY(directory_text(application_data_directory(environment.data)));
    paths.app_config_dir = TRY(directory_text(xdg::application_config_directory(environment)));
    paths.app_cache_dir = TRY(directory_text(xdg::application_cache_directory(environment)));
    paths.app_log_dir = TRY(directory_text(xdg::application_log_directory(environment)));
    paths.resource_dir = TRY(directory_text(xdg::application_resource_directory(environment)));
    paths.temp_dir = TRY(absolute_path_text(xdg::temporary_directory(environment)));
    paths.data_dir = TRY(directory_text(choose_data_directory(environment.data)));
    return paths;
}

Result<FirstRunStatus, DesktopShellError> first_run_status(DesktopServices& services, const EmptyRequest&)
{
    auto marker = TRY(data_directory(services)) / FIRST_RUN_MARKER;
    struct stat status {};
    // A failing stat, whatever its reason, reads as not completed, and so does a directory at the
    // marker's name. stat follows links, so a link to a regular file counts.
    FirstRunStatus answer{::stat(marker.c_str(), &status) == 0 && S_ISREG(status.st_mode), {}};
    // Both the notice source and its text may be absent; store_damaged then stays unset.
    if (services.store_notice)
        if (auto notice = services.store_notice->text())
            answer.store_damaged = std::move(*notice);
    return answer;
}

Result<std::monostate, DesktopShellError> complete_first_run(DesktopServices& services, const EmptyRequest&)
{
    auto directory = TRY(data_directory(services));
    // The data directory also holds the database and secrets: private.
    if (create_private_directories(directory))
        return unexpected(os_operation_failed());
    // The marker is written before the window is touched, so a later window failure returns an
    // error but leaves the first run recorded.
    if (!write_file_in_place(directory / FIRST_RUN_MARKER, MARKER_CONTENT))
        return unexpected(os_operation_failed());

    auto& platform = *services.platform;
    // Without a main window there is nothing to maximize, and the request still succeeds.
    if (!platform.has_window(MAIN_WINDOW_LABEL))
        return std::monostate{};
    if (!platform.set_maximizable(MAIN_WINDOW_LABEL, true))
        return unexpected(os_operation_failed());
    // A failed query and a window that is not maximized are different answers, hence the separate
    // tests of the result and of its value.
    auto maximized = platform.is_maximized(MAIN_WINDOW_LABEL);
    if (!maximized)
        return unexpected(os_operation_failed());
    if (!*maximized && !platform.maximize(MAIN_WINDOW_LABEL))
        return unexpected(os_operation_failed());
    return std::monostate{};
}

Result<std::optional<std::string>, DesktopShellError> save_dialog(DesktopServices& services,
                                                                  const SaveDialogRequest& request)
{
    if (auto refusal = check_save_dialog(request))
        return unexpected(std::move(*refusal));
    desktop::FileDialogOptions options;
    options.title = request.title;
    options.default_name = request.default_name;
    for (const auto& filter : request.filters)
        options.filters.push_back(desktop::FileFilter{filter.name, filter.extensions});
    return ask_for_path(services, desktop::DialogKind::save_file, options);
}

Result<std::optional<std::string>, DesktopShellError> select_folder(DesktopServices& services, const EmptyRequest&)
{
    return ask_for_path(services, desktop::DialogKind::pick_folder, {});
}

Result<std::monostate, DesktopShellError> open_path_command(DesktopServices& services, const PathRequest& request)
{
    // The empty test must come first, because front() below is undefined on an empty string.
    if (request.path.empty() || request.path.size() > 32767 || !has_no_control_characters(request.path))
        return unexpected(invalid_argument("The path is invalid or exceeds the 32,767-byte limit."));
    if (request.path.front() != '/')
        return unexpected(invalid_argument("Only absolute paths can be opened."));
    std::error_code error;
    // Resolves links and ".." and fails when the path does not exist, so the opener gets the real
    // location and not the text as sent.
    auto canonical = std::filesystem::canonical(request.path, error);
    if (error)
        return unexpected(path_unavailable());
    auto text = TRY(absolute_path_text(canonical));
    if (!services.platform->open_path(text))
        return unexpected(os_operation_failed());
    return std::monostate{};
}

}  // namespace qm
