// The request records whose members may be left out but not given as null.

#include "desktop_shell/notification_command.h"
#include "desktop_shell/path_commands.h"
#include "desktop_shell/terminal_clipboard.h"
#include "desktop_shell/workspace_folder.h"
#include "desktop_update/update_commands.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

template <class T>
std::string refusal(const char* json)
{
    auto result = record::read<T>(boost::json::parse(json));
    return result ? std::string("<accepted>") : result.error();
}

TEST(RequestRecords, OptionalMembersWithDefaultsRefuseNull)
{
    struct Case {
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {refusal<SaveDialogRequest>(R"({"title":"Save"})"), "<accepted>"},
        {refusal<SaveDialogRequest>(R"({"title":"Save","filters":null})"),
         "invalid type: null, expected a sequence at field `filters`"},
        {refusal<CheckDesktopUpdateRequest>("{}"), "<accepted>"},
        {refusal<CheckDesktopUpdateRequest>("[]"), "<accepted>"},
        {refusal<CheckDesktopUpdateRequest>("[true]"), "<accepted>"},
        {refusal<CheckDesktopUpdateRequest>(R"({"force":null})"),
         "invalid type: null, expected a boolean at field `force`"},
        {refusal<CheckDesktopUpdateRequest>("[true,false]"), "invalid length 2, expected fewer elements in array"},
        {refusal<NotificationNavigation>(R"(["workspace"])"), "<accepted>"},
        {refusal<NotificationNavigation>(R"(["workspace","r","t","w","th","te"])"), "<accepted>"},
        {refusal<NotificationNavigation>("[]"),
         "invalid length 0, expected struct NotificationNavigation with 6 elements"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);

    auto navigation = record::read<NotificationNavigation>(boost::json::parse(R"(["workspace","run-1"])"));
    ASSERT_TRUE(navigation);
    EXPECT_EQ(navigation->view, "workspace");
    EXPECT_EQ(navigation->run_id, std::optional<std::string>("run-1"));
    EXPECT_FALSE(navigation->terminal_id.has_value());
}

TEST(RequestRecords, ShortArraysAreRefusedWithTheTextsCallersMatch)
{
    auto refusal = [](auto read) { return read ? std::string("<accepted>") : read.error(); };
    const auto empty = boost::json::parse("[]");
    EXPECT_EQ(refusal(record::read<TerminalClipboardRequest>(empty)),
              "invalid length 0, expected struct TerminalClipboardRequest with 1 elements");
    EXPECT_EQ(refusal(record::read<DesktopWorkspaceIdRequest>(empty)),
              "invalid length 0, expected struct WorkspaceIdRequest with 1 element");
    EXPECT_EQ(refusal(record::read<DesktopWorkspaceIdRequest>(boost::json::parse("true"))),
              "invalid type: boolean `true`, expected struct WorkspaceIdRequest");
}

}  // namespace
}  // namespace qm
