// How the feature commands read their requests: every member, in the order
// the refusals name them, and the refusal texts themselves.

#include "lsp/lsp_commands.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace qm::lsp {
namespace {

namespace json = boost::json;

template <class Request>
std::string refusal(const char* text)
{
    // A successful read gives "<read>", which no expected refusal equals, so a request that is
    // accepted by mistake fails the comparison with a readable value.
    auto read = record::read<Request>(json::parse(text));
    return read ? "<read>" : read.error();
}

// The seven keys that the request types below share, in the order they are checked. The expected
// messages append a type's own keys after them.
constexpr const char* CONTEXT_KEYS =
    "`workspaceId`, `sessionId`, `language`, `relativePath`, `documentVersion`, `generation`, `requestId`";

TEST(LspCommandsTest, FeatureRequestsRefuseInTheirMembersOrder)
{
    struct Case {
        std::function<std::string(const char*)> refusal;
        std::string extra_keys;
        std::string name;
        int members;
    };
    // members is the seven shared keys plus the type's own: 7 + 1 = 8 for a bare position and 7 +
    // 2 = 9 for the others. A new member changes both the key list and this number.
    const std::vector<Case> cases = {
        {refusal<LspFeaturePositionRequest>, ", `position`", "LspFeaturePositionRequest", 8},
        {refusal<LspReferencesRequest>, ", `position`, `includeDeclaration`", "LspReferencesRequest", 9},
        {refusal<LspRenameRequest>, ", `position`, `newName`", "LspRenameRequest", 9},
        {refusal<LspFormattingRequest>, ", `tabSize`, `insertSpaces`", "LspFormattingRequest", 9},
        {refusal<LspCodeActionsRequest>, ", `range`, `contextCodes`", "LspCodeActionsRequest", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The object also lacks workspaceId, yet the unknown key is what gets reported.
        EXPECT_EQ(c.refusal(R"({"bogus":1})"),
                  "unknown field `bogus`, expected one of " + std::string(CONTEXT_KEYS) + c.extra_keys);
        EXPECT_EQ(c.refusal("{}"), "missing field `workspaceId`");
        // Three of the first four members are present, so the refusal names the fourth and not a
        // later one that is missing too.
        EXPECT_EQ(c.refusal(R"({"workspaceId":"w","sessionId":"s","language":"typescript"})"),
                  "missing field `relativePath`");
        // The wrong type of sessionId is reported although language and the members after it are
        // missing: the first member in order that fails decides the text.
        EXPECT_EQ(c.refusal(R"({"workspaceId":"w","sessionId":7})"),
                  "invalid type: integer `7`, expected a string at field `sessionId`");
        // An array is taken as a list of member values by position, so an empty one is refused for
        // its length and not as a wrong type.
        EXPECT_EQ(c.refusal("[]"),
                  "invalid length 0, expected struct " + c.name + " with " + std::to_string(c.members) + " elements");
    }
}

TEST(LspCommandsTest, FeatureRequestsReadTheDocumentContextAndTheirOwnMembers)
{
    auto request = record::read<LspRenameRequest>(json::parse(R"({
        "workspaceId": "w", "sessionId": "s", "language": "python", "relativePath": "a.py",
        "documentVersion": 3, "generation": 4, "requestId": "r",
        "position": {"line": 1, "character": 2}, "newName": "renamed"})"));
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->workspace_id, "w");
    EXPECT_EQ(request->session_id, "s");
    EXPECT_EQ(request->language, LspLanguage::python);
    EXPECT_EQ(request->relative_path, "a.py");
    EXPECT_EQ(request->document_version, 3u);
    EXPECT_EQ(request->generation, 4u);
    EXPECT_EQ(request->request_id, "r");
    EXPECT_EQ(request->position.line, 1u);
    EXPECT_EQ(request->position.character, 2u);
    EXPECT_EQ(request->new_name, "renamed");
}

}  // namespace
}  // namespace qm::lsp
