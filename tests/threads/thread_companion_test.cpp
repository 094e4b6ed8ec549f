/*
 * Checks what a phone is shown of a thread and what happens when it sends a message. The first
 * test writes events straight to the database and reads them back through companion_thread_detail,
 * which cuts, hashes or drops fields. The second sends a message, then looks at both the returned
 * detail and the turns recorded by the dispatcher.
 */
#include "threads/thread_companion.h"

#include "thread_fixture.h"
#include "workspace_files/workspace_files.h"

namespace qm::testing {
namespace {

using ThreadCompanionTest = ThreadTest;

TEST_F(ThreadCompanionTest, TheDetailHidesWhatThePhoneMustNotSee)
{
    auto thread = create_thread();
    for (int i = 0; i < 250; ++i) {
        auto event = *new_thread_event(thread.id, CanonicalEventKind::assistant_delta);
        event.turn_id = "turn-1";
        // Only the last event, sequence 250, has text, so it falls inside the returned window and
        // is the one events.back() reads.
        if (i == 249)
            event.text = std::string(20'000, 'x');
        ASSERT_TRUE(append_workspace_thread_event(database(), event));
    }
    auto detail = companion_thread_detail(*services_, thread.id);
    ASSERT_TRUE(detail) << detail.error();
    const auto& events = detail->at("events").as_array();
    ASSERT_EQ(events.size(), 200u);
    // Of 250 events the newest 200 are kept, oldest first: 250 - 200 + 1 = 51.
    EXPECT_EQ(events.front().at("sequence"), 51);
    EXPECT_EQ(events.back().at("text").as_string().size(), 16'000u);
    // A turn id leaves as its hash, while an absent item id stays null.
    EXPECT_EQ(events.front().at("turnId"), sha256_hex("turn-1").c_str());
    EXPECT_TRUE(events.front().at("itemId").is_null());
    EXPECT_FALSE(events.front().as_object().contains("payload"));
    const auto& summary = detail->at("thread").as_object();
    EXPECT_EQ(summary.at("workspaceName"), "Work");
    EXPECT_FALSE(summary.contains("worktreePath"));
    EXPECT_FALSE(summary.contains("baseCommit"));

    // The thread row remains, so its detail must still load, with a placeholder for the workspace
    // name.
    exec(database(), "UPDATE workspaces SET is_visible = 0");
    EXPECT_EQ(companion_thread_detail(*services_, thread.id)->at("thread").at("workspaceName"), "Removed workspace");
    EXPECT_EQ(companion_thread_detail(*services_, "nope").error(), "The workspace thread request is invalid.");
}

TEST_F(ThreadCompanionTest, AMessageFromThePhoneIsATurn)
{
    auto thread = create_thread();
    auto detail = send_companion_thread_message(*services_, thread.id, "From the phone");
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(detail->at("events").at(0).at("text"), "From the phone");
    EXPECT_EQ(dispatcher_->turns.size(), 1u);
    // Setting the status by hand makes the refusal independent of how the first turn ended.
    ASSERT_TRUE(set_workspace_thread_status(database(), thread.id, WorkspaceThreadStatus::running));
    EXPECT_EQ(send_companion_thread_message(*services_, thread.id, "Again").error(),
              "Wait for the active thread turn to finish or stop it first.");
}

}  // namespace
}  // namespace qm::testing
