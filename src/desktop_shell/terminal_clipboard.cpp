/*
 * Puts a terminal program's text on the clipboard after two gates: the text's own check, then the
 * user's preference. The preference is loaded on every call, and a refusal by either gate gives
 * the same error, so the caller cannot tell them apart.
 */
#include "desktop_shell/terminal_clipboard.h"

#include "preferences/preferences.h"
#include "workspace_files/file_errors.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <string_view>

namespace qm {

namespace {

constexpr std::size_t MAX_CLIPBOARD_BYTES = 0x10000;

Result<void, CommandError> check_clipboard_text(std::string_view text)
{
    // Exactly 65,536 bytes pass. ESC is refused because it begins terminal control sequences.
    if (text.size() > MAX_CLIPBOARD_BYTES || text.find('\0') != std::string_view::npos ||
        text.find('\x1b') != std::string_view::npos)
        return tl::unexpected(DESKTOP_FILE_INVALID_ARGUMENT);
    return {};
}

}  // namespace

Result<bool, CommandError> write_terminal_clipboard(DesktopFileServices& services,
                                                    const TerminalClipboardRequest& request)
{
    TRY(check_clipboard_text(request.text));
    auto preferences = load_effective_runtime_preferences(*services.database);
    if (!preferences)
        return tl::unexpected(FILE_OPERATION_FAILED);
    const boost::json::value* enabled = nullptr;
    if (const auto* terminal = preferences->is_object() ? preferences->as_object().if_contains("terminal") : nullptr;
        terminal && terminal->is_object())
        enabled = terminal->as_object().if_contains("osc52ClipboardWrite");
    // Only the JSON value true allows the write; a missing member, 1 or the string "true" all
    // refuse it.
    if (!enabled || *enabled != true)
        return tl::unexpected(DESKTOP_FILE_INVALID_ARGUMENT);
    if (!services.platform->write_clipboard_text(request.text))
        return tl::unexpected(FILE_OPERATION_FAILED);
    return true;
}

}  // namespace qm
