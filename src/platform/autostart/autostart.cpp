/*
 * Turns launch at login on and off by writing or removing one desktop entry in the user's XDG
 * autostart folder. Enabling, disabling and the status query all take their path from the same
 * function, so they agree on the file as long as the environment stays the same. The file's
 * presence is the only state: nothing else records the choice.
 */
#include "platform/autostart/autostart.h"

#include "common/atomic_file.h"

#include <system_error>

namespace qm {

namespace {

constexpr const char* ENTRY_NAME = "com.quillmarrow.desktop.desktop";

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path(const xdg::XdgEnvironment& environment)
{
    std::filesystem::path config;
    // The XDG rules ignore a relative XDG_CONFIG_HOME, so an empty or relative value falls through
    // to HOME. With HOME=/home/u the entry lies in /home/u/.config/autostart.
    if (environment.xdg_config_home && !environment.xdg_config_home->empty() &&
        environment.xdg_config_home->front() == '/')
        config = *environment.xdg_config_home;
    else if (environment.data.home && !environment.data.home->empty() && environment.data.home->front() == '/')
        config = std::filesystem::path(*environment.data.home) / ".config";
    else
        return std::nullopt;
    return config / "autostart" / ENTRY_NAME;
}

// Encodes one argument for an Exec line in two passes, first the Exec quoting and then the
// escaping of string values. "/opt/a b/qm" only gains surrounding quotes.
std::string desktop_exec_argument(std::string_view argument)
{
    static constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = argument.empty() || argument.find_first_of(RESERVED) != std::string_view::npos;
    std::string quoted;
    if (quote)
        quoted += '"';
    for (char c : argument) {
        // Inside double quotes these four characters need a backslash.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            quoted += '\\';
        // A single percent sign would start a field code such as %f, so "100%" becomes "100%%",
        // quoted or not.
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    if (quote)
        quoted += '"';
    // The Exec value is a string value too, whose own escape is the backslash.
    std::string escaped;
    // Must run after the quoting, as it also doubles the backslashes added there: a$b becomes
    // "a\$b" and then "a\\$b".
    for (char c : quoted) {
        if (c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string autostart_entry_text(const std::filesystem::path& executable)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillmarrow\n"
           "Comment=Runs Quillmarrow's routines in the background\n"
           "Exec=" +
           desktop_exec_argument(executable.string()) + " " + std::string(AUTOSTART_ARGUMENT) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Result<void, std::string> enable_launch_at_login(const xdg::XdgEnvironment& environment)
{
    auto path = autostart_entry_path(environment);
    if (!path)
        return tl::unexpected(std::string("neither XDG_CONFIG_HOME nor HOME names a folder"));
    if (!environment.executable)
        return tl::unexpected(std::string("the running executable is unknown"));
    // A line break would end the Exec line early and let the rest of the path be read as further
    // lines of the entry.
    if (environment.executable->string().find_first_of("\r\n") != std::string::npos)
        return tl::unexpected(std::string("the executable path holds a line break"));
    auto text = autostart_entry_text(*environment.executable);
    std::error_code error;
    // An existing folder is no error here, so enabling again simply rewrites the entry with the
    // current executable path.
    std::filesystem::create_directories(path->parent_path(), error);
    if (error)
        return tl::unexpected("the autostart folder could not be created: " + error.message());
    auto written = write_file_atomically(*path, text, 0644);
    if (!written)
        return tl::unexpected("the autostart entry could not be written: " + written.error().message());
    return {};
}

Result<void, std::string> disable_launch_at_login(const xdg::XdgEnvironment& environment)
{
    auto path = autostart_entry_path(environment);
    if (!path)
        return tl::unexpected(std::string("neither XDG_CONFIG_HOME nor HOME names a folder"));
    std::error_code error;
    // Removing a file that is not there sets no error, so disabling twice succeeds.
    std::filesystem::remove(*path, error);
    if (error)
        return tl::unexpected("the autostart entry could not be removed: " + error.message());
    return {};
}

bool launch_at_login_enabled(const xdg::XdgEnvironment& environment)
{
    auto path = autostart_entry_path(environment);
    std::error_code error;
    // The error code overload makes an unreadable or missing path answer false instead of
    // throwing. The entry's contents are not read.
    return path && std::filesystem::is_regular_file(*path, error);
}

}  // namespace qm
