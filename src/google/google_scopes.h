#pragma once
// The Google OAuth scopes of the Gmail and YouTube permission packs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// "read": read-only; "drafts": read-only, then compose. None for another
// pack name.
std::optional<std::vector<std::string>> gmail_pack_scopes(std::string_view pack);

// The pack's scopes in ascending order of the identifiers.
std::optional<std::vector<std::string>> youtube_pack_scopes(std::string_view pack);

// The address of Google's hosted Gmail tool server.
std::string gmail_mcp_endpoint();

}  // namespace qm
