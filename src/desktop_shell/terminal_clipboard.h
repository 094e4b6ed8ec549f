#pragma once
// Text that a terminal program asks to put on the clipboard (an OSC 52
// write), taken only while the terminal preference allows it.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "desktop_shell/desktop_services.h"

#include <boost/describe/class.hpp>

#include <string>

namespace qm {

struct TerminalClipboardRequest {
    std::string text;
};
BOOST_DESCRIBE_STRUCT(TerminalClipboardRequest, (), (text))

template <>
struct RecordTraits<TerminalClipboardRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
    static constexpr bool plural_element_count = true;
};

Result<bool, CommandError> write_terminal_clipboard(DesktopFileServices& services,
                                                    const TerminalClipboardRequest& request);

}  // namespace qm
