// Capability bindings and selections as the owners of skills, tool servers
// and targets write them.
#include "capabilities/capability_store.h"

#include "storage/database.h"
#include "storage/storage_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using Strings = std::vector<std::string>;

// The helpers flatten a whole table into one string, so a single comparison catches a missing row,
// an extra row and a wrong order alike.
class CapabilityStore : public testing::StoreTest {
protected:
    // The store lock is not re-entrant: the tests read through the connection they hold.
    static std::string rows(Connection& connection, const char* sql, int columns)
    {
        auto statement = connection.prepare(sql);
        EXPECT_TRUE(statement);
        std::string text;
        // A failed step ends the loop just as the last row does, so a read error shows up as text
        // that is too short.
        while (statement && statement->step().value_or(false)) {
            // Commas stand between columns and a semicolon ends each row, as in
            // "a,skill,s1,thread,h;". A column that yields no text reads "?".
            for (int column = 0; column < columns; ++column)
                text += (column ? "," : "") + statement->text(column).value_or("?");
            text += ";";
        }
        return text;
    }
    static std::string bindings(Connection& connection)
    {
        return rows(connection,
                    "SELECT id, capability_kind, capability_id, target_kind, target_id "
                    "FROM capability_bindings ORDER BY rowid",
                    5);
    }
    static std::string selections(Connection& connection)
    {
        return rows(connection, "SELECT target_kind, target_id, updated_at FROM capability_selections ORDER BY rowid",
                    3);
    }
};

TEST_F(CapabilityStore, ReplacingOneTargetsCapabilitiesLeavesEveryOtherTargetAlone)
{
    auto guard = lock_storage(*database_);
    ASSERT_TRUE(guard);
    auto& connection = **guard;
    // Binding ids are handed out in order, skills first and then plugins: "a" goes to s1 and "b"
    // to p1.
    ASSERT_TRUE(replace_target_capabilities(connection, "task", "t1", "1", {"s1"}, {"p1"}, {"a", "b"}));
    ASSERT_TRUE(replace_target_capabilities(connection, "task", "t2", "2", {"s1"}, {}, {"c"}));
    ASSERT_TRUE(replace_routine_capabilities(connection, "r1", "3", {"s2"}, {"p2"}, {"d", "e"}));
    // The second choice for t1 replaces its bindings and moves its selection's time.
    ASSERT_TRUE(replace_target_capabilities(connection, "task", "t1", "4", {"s2", "s3"}, {}, {"f", "g"}));

    // "a" and "b" are gone and t1's new rows come last. "c" also binds s1 but survives, because a
    // replacement goes by target and not by capability.
    EXPECT_EQ(bindings(connection), "c,skill,s1,task,t2;d,skill,s2,routine,r1;e,plugin,p2,routine,r1;"
                                    "f,skill,s2,task,t1;g,skill,s3,task,t1;");
    // t1 was written last yet still comes first, so its selection keeps its place and only the
    // time moves from 1 to 4.
    EXPECT_EQ(selections(connection), "task,t1,4;task,t2,2;routine,r1,3;");
    // The result holds the plugin's id, p2, and not the id of the binding row, "e".
    EXPECT_EQ(load_enabled_plugin_binding_ids(connection, "routine", "r1").value(), Strings{"p2"});
    EXPECT_TRUE(load_enabled_plugin_binding_ids(connection, "task", "t1").value().empty());

    auto routine = load_routine_capabilities(connection, "r1");
    ASSERT_TRUE(routine);
    EXPECT_EQ(routine->skill_ids, Strings{"s2"});
    EXPECT_EQ(routine->plugin_ids, Strings{"p2"});

    ASSERT_TRUE(delete_routine_capabilities(connection, "r1"));
    // This delete goes by capability, across targets: it takes "c" from t2, while "d" and "e" went
    // with the routine.
    ASSERT_TRUE(delete_capability_bindings(connection, "skill", "s1"));
    EXPECT_EQ(bindings(connection), "f,skill,s2,task,t1;g,skill,s3,task,t1;");
    EXPECT_FALSE(has_capability_selection(connection, "routine", "r1").value());
    // t2 has no bindings left but still counts as having a selection, since the two tables are
    // kept apart.
    EXPECT_TRUE(has_capability_selection(connection, "task", "t2").value());
}

TEST_F(CapabilityStore, TooFewOrTooManyBindingIdsAreRefusedBeforeAnyWrite)
{
    auto guard = lock_storage(*database_);
    ASSERT_TRUE(guard);
    auto& connection = **guard;
    ASSERT_TRUE(replace_target_capabilities(connection, "thread", "h", "1", {"s1"}, {}, {"a"}));
    // One skill and one plugin need exactly two ids, so none, one and three must all fail.
    for (const auto& ids : {Strings{}, Strings{"x"}, Strings{"x", "y", "z"}}) {
        auto target = replace_target_capabilities(connection, "thread", "h", "2", {"s1"}, {"p1"}, ids);
        ASSERT_FALSE(target);
        EXPECT_EQ(target.error().kind(), StorageError::Kind::Validation);
        auto routine = replace_routine_capabilities(connection, "r", "2", {"s1"}, {"p1"}, ids);
        ASSERT_FALSE(routine);
        EXPECT_EQ(routine.error().kind(), StorageError::Kind::Validation);
    }
    // The old binding and the time 1 are both still there, so the refusal came before the old rows
    // were cleared.
    EXPECT_EQ(bindings(connection), "a,skill,s1,thread,h;");
    EXPECT_EQ(selections(connection), "thread,h,1;");
}

}  // namespace
}  // namespace qm
