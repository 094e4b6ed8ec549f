/*
 * Opens a real store under a temporary folder for each test and gives the tests short ways to seed
 * it and to read a reply. SetUp has to succeed first, because add_skill and bind_skills
 * dereference state_ without looking. A second handle, sqlite_, reaches the same database file for
 * rows the helpers don't cover.
 */
#include "connectors_snapshot/connectors_fixture.h"

#include "runs/run_records.h"
#include "skills/skill_store.h"
#include "support/small_disk.h"

namespace qm::testing {

void ConnectorsTest::SetUp()
{
    auto opened = open_application_state(temp_ / "data");
    ASSERT_TRUE(opened) << opened.error().debug_string();
    state_.emplace(std::move(*opened));
    sqlite_ = std::make_unique<SqliteFile>(temp_ / "data" / "quillmarrow.sqlite");
}

std::optional<ApplicationState> ConnectorsTest::state_on_full_disk(SmallDisk& disk)
{
    // The state is opened before the disk is filled, so opening has room and later writes meet the
    // full disk. EXPECT is used because ASSERT cannot return from a function with a result.
    auto state = open_application_state(disk.path() / "data");
    EXPECT_TRUE(state) << (state ? std::string() : state.error().debug_string());
    disk.fill();
    return state ? std::optional<ApplicationState>(std::move(*state)) : std::nullopt;
}

Keychain ConnectorsTest::keychain() const { return keychain_in(temp_ / "data"); }

std::string ConnectorsTest::error_of(const ConnectorReply& reply) { return reply ? std::string("ok") : reply.error(); }

boost::json::value ConnectorsTest::written(const ConnectorReply& reply)
{
    return reply ? record::write(*reply) : boost::json::value(nullptr);
}

void ConnectorsTest::add_skill(const std::string& id, const std::string& slug, const std::string& markdown)
{
    auto written = write_skill(state_->database(), SkillText{id, slug, slug, "", markdown});
    ASSERT_TRUE(written) << written.error().debug_string();
}

void ConnectorsTest::bind_skills(const std::string& target_kind, const std::string& target_id,
                                 const std::vector<std::string>& skill_ids)
{
    auto saved = save_capability_bindings(state_->database(), target_kind, target_id, skill_ids, {});
    ASSERT_TRUE(saved) << saved.error().debug_string();
}

}  // namespace qm::testing
