#pragma once
// Launch at login on Linux: an XDG autostart entry,
// `<config>/autostart/com.quillmarrow.desktop.desktop`, whose Exec line
// starts this executable with `--background`.

#include "common/result.h"
#include "platform/xdg/application_directories.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view AUTOSTART_ARGUMENT = "--background";

// $XDG_CONFIG_HOME/autostart/com.quillmarrow.desktop.desktop, else the same
// under <home>/.config; none without either.
std::optional<std::filesystem::path> autostart_entry_path(const xdg::XdgEnvironment& environment);

// One argument quoted by the Desktop Entry rules for an Exec key, then
// escaped as the key's string value: arguments holding reserved characters
// go in double quotes with `"`, `` ` ``, `$` and `\` escaped, `%` becomes
// `%%`, and every backslash of the result is doubled.
std::string desktop_exec_argument(std::string_view argument);

// The whole entry for `executable`.
std::string autostart_entry_text(const std::filesystem::path& executable);

// Writes the entry (atomically, 0644) for the running executable; an error
// text for the log.
Result<void, std::string> enable_launch_at_login(const xdg::XdgEnvironment& environment);
// Removes the entry; an absent entry is success.
Result<void, std::string> disable_launch_at_login(const xdg::XdgEnvironment& environment);
bool launch_at_login_enabled(const xdg::XdgEnvironment& environment);

}  // namespace qm
