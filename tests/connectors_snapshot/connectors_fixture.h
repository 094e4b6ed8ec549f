#pragma once
// A real store and keychain folder for the commands that answer with the
// connectors snapshot: plugins, bindings, skills and routines.

#include "app_state/application_state.h"
#include "connectors_snapshot/connectors_snapshot.h"
#include "platform/keychain/keychain.h"
#include "storage/storage_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

class SmallDisk;

class ConnectorsTest : public ::testing::Test {
protected:
    void SetUp() override;

    Keychain keychain() const;

    // "ok", or the failure's message.
    static std::string error_of(const ConnectorReply& reply);
    // The snapshot as it travels; null for a failure.
    static boost::json::value written(const ConnectorReply& reply);

    // A skill written straight to the store, and the skills bound to a
    // target, for the commands that read them.
    void add_skill(const std::string& id, const std::string& slug, const std::string& markdown);
    void bind_skills(const std::string& target_kind, const std::string& target_id,
                     const std::vector<std::string>& skill_ids);

    // A state of its own on `disk`, which is then filled to its last byte.
    static std::optional<ApplicationState> state_on_full_disk(SmallDisk& disk);

    TempDir temp_;
    std::optional<ApplicationState> state_;
    std::unique_ptr<SqliteFile> sqlite_;
};

}  // namespace qm::testing
