#pragma once
// phase_twelve_connect_gmail and phase_twelve_connect_youtube: the browser
// sign-in of the two Google connectors, run as blocking work; each answers
// the connectors snapshot or its message as a JSON string.

#include "commands/command_row.h"

namespace qm {

void connect_gmail_command(shell::CommandInvocation& invocation, app::CommandContext& context);
void connect_youtube_command(shell::CommandInvocation& invocation, app::CommandContext& context);

}  // namespace qm
