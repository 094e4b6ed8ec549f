#pragma once
// Skills with their versions, as stored.
//
// Readers outside this area (task creation, thread turns, personal agents,
// team planning) use `load_skills`; the bindings of skills to targets live in
// capabilities/capability_store.h (included here for them).

#include "capabilities/capability_store.h"
#include "common/result.h"
#include "storage/storage_error.h"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Database;

struct Skill {
    std::string id;
    std::string slug;
    std::string name;
    std::string description;
    std::string source_kind;
    std::optional<std::string> source_path;
    // The current version's number; 0 without a current version.
    std::int64_t version = 0;
    std::string content_digest;
    std::string skill_markdown;
    bool enabled = true;
    // Enabled bindings of the skill, whatever their target.
    std::int64_t assignment_count = 0;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(Skill, (),
                      (id, slug, name, description, source_kind, source_path, version, content_digest, skill_markdown,
                       enabled, assignment_count, created_at, updated_at))

// Every skill with its current version, by name without regard to case.
Result<std::vector<Skill>, StorageError> load_skills(Database& database);

// A skill bound to a target, as an agent launch hands it over.
struct AssignedSkillBlock {
    std::string slug;
    std::int64_t version = 0;
    std::string markdown;
    std::string name;
    std::string description;
};

// The enabled skills bound to the target ("task", "thread", "terminal", …)
// by an enabled binding, by name ignoring case.
Result<std::vector<AssignedSkillBlock>, StorageError> load_assigned_skills(Database& database,
                                                                           std::string_view target_kind,
                                                                           const std::string& target_id);

// The skill as the user saves it; the caller has validated it.
struct SkillText {
    // None creates a skill with a new id; a given id is stored as received.
    std::optional<std::string> id;
    std::string slug;
    std::string name;
    std::string description;
    std::string markdown;
};

// Upserts the skill and, when its Markdown's SHA-256 differs from the
// current version's (or it has none), adds the next version and makes it
// current, all in one transaction. A slug taken by another skill fails with
// a Sqlite error and changes nothing.
Result<void, StorageError> write_skill(Database& database, const SkillText& skill);

// Whether a skill other than `id` (any skill when none) has the slug.
Result<bool, StorageError> skill_slug_taken(Database& database, std::string_view slug,
                                            const std::optional<std::string>& id);

// Deletes the skill's bindings and the skill (its versions follow), in one
// transaction; selections stay. An unknown id changes nothing.
Result<void, StorageError> delete_skill(Database& database, const std::string& skill_id);

// The lower-case hexadecimal SHA-256 of the Markdown as received.
std::string skill_content_digest(const std::string& markdown);

}  // namespace qm
