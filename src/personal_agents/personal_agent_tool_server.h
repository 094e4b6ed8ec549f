#pragma once
// The side mode `--quillmarrow-personal-agent-mcp`: personal agents' tools
// over standard input and output, relayed to the running application.

namespace qm {

// Serves until standard input ends or a line breaks the server's rules.
void run_personal_agent_tool_server();

}  // namespace qm
