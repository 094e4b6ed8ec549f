/*
 * Keeps skills and their numbered text versions in the database, and reads them back for lists and
 * for agents. A skill's row holds its slug, name and description and points to its current
 * version, whose row holds the markdown and its digest. write_skill updates the first and adds a
 * version only when the digest differs. Each public function that takes a database locks the
 * storage itself before preparing statements, and the two that write do so inside a transaction,
 * so a skill and its version or bindings change together.
 */
#include "skills/skill_store.h"

#include "capabilities/capability_store.h"
#include "common/time.h"
#include "common/uuid.h"
#include "storage/database.h"
#include "storage/statement_rows.h"
#include "workspace_files/workspace_files.h"

#include <chrono>

namespace qm {

namespace {

std::string now_text()
{
    return format_rfc3339(std::chrono::system_clock::now(), FractionDigits::AsNeeded, UtcSuffix::Offset);
}

Result<std::string, StorageError> fresh_id()
{
    auto id = new_uuid_v4();
    if (!id)
        return tl::unexpected(storage_access_error("no random id: " + id.error()));
    return id->hyphenated();
}

}  // namespace

std::string skill_content_digest(const std::string& markdown) { return sha256_hex(markdown); }

// Returns only skills that are enabled themselves and bound to the target by an enabled binding.
// The left join keeps a skill that has no current version, which then comes back as version 0 with
// empty text.
Result<std::vector<AssignedSkillBlock>, StorageError> load_assigned_skills(Database& database,
                                                                           std::string_view target_kind,
                                                                           const std::string& target_id)
{
    auto guard = TRY(lock_storage(database));
    auto rows = TRY(guard->prepare_cached(
        "SELECT s.slug, COALESCE(v.version, 0), COALESCE(v.skill_markdown, ''), s.name, s.description FROM "
        "capability_bindings b JOIN skills s ON s.id = b.capability_id LEFT JOIN skill_versions v ON v.id = "
        "s.current_version_id WHERE b.capability_kind = 'skill' AND b.enabled = 1 AND s.enabled = 1 AND "
        "b.target_kind = ? AND b.target_id = ? ORDER BY lower(s.name), s.id"));
    rows.bind(1, target_kind).bind(2, target_id);
    std::vector<AssignedSkillBlock> skills;
    while (TRY(rows.step()))
        skills.push_back(
            {TRY(rows.text(0)), TRY(rows.int64(1)), TRY(rows.text(2)), TRY(rows.text(3)), TRY(rows.text(4))});
    return skills;
}

namespace {

// Reads columns by position, so the order here must match the SELECT list in load_skills; a column
// added in the middle there shifts all the later indexes.
Result<Skill, StorageError> read_skill(const Statement& rows)
{
    Skill skill;
    skill.id = TRY(rows.text(0));
    skill.slug = TRY(rows.text(1));
    skill.name = TRY(rows.text(2));
    skill.description = TRY(rows.text(3));
    skill.source_kind = TRY(rows.text(4));
    skill.source_path = TRY(rows.optional_text(5));
    skill.version = TRY(rows.int64(6));
    skill.content_digest = TRY(rows.text(7));
    skill.skill_markdown = TRY(rows.text(8));
    skill.enabled = TRY(rows.int64(9)) != 0;
    skill.assignment_count = TRY(rows.int64(10));
    skill.created_at = TRY(rows.text(11));
    skill.updated_at = TRY(rows.text(12));
    return skill;
}

}  // namespace

Result<std::vector<Skill>, StorageError> load_skills(Database& database)
{
    auto guard = TRY(lock_storage(database));
    // The count covers enabled bindings of every target kind, while disabled skills are still
    // listed. The id breaks ties between names that differ only in case, which keeps the order
    // stable.
    auto rows = TRY(guard->prepare_cached(
        "SELECT s.id, s.slug, s.name, s.description, s.source_kind, s.source_path, COALESCE(v.version, 0), "
        "COALESCE(v.content_digest, ''), COALESCE(v.skill_markdown, ''), s.enabled, (SELECT COUNT(*) FROM "
        "capability_bindings b WHERE b.capability_kind='skill' AND b.capability_id=s.id AND b.enabled=1), "
        "s.created_at, s.updated_at FROM skills s LEFT JOIN skill_versions v ON v.id=s.current_version_id "
        "ORDER BY s.name COLLATE NOCASE, s.id"));
    return read_all_rows(rows, read_skill);
}

Result<bool, StorageError> skill_slug_taken(Database& database, std::string_view slug,
                                            const std::optional<std::string>& id)
{
    auto guard = TRY(lock_storage(database));
    // Leaving out the skill's own id lets it be saved again under the slug it already has.
    auto rows = TRY(guard->prepare_cached("SELECT 1 FROM skills WHERE slug=? AND id<>?"));
    rows.bind(1, slug).bind(2, id.value_or(""));
    auto found = rows.step();
    // The cached statement is reset before the result is returned, whether the step found a row,
    // found none or failed.
    rows.reset();
    return found;
}

Result<void, StorageError> write_skill(Database& database, const SkillText& skill)
{
    // Ids, time and digest are made before the lock is taken, so a failure to get a random id
    // touches no rows. The version id goes unused when the text turns out to be unchanged.
    const auto id = skill.id ? *skill.id : TRY(fresh_id());
    const auto version_id = TRY(fresh_id());
    const auto now = now_text();
    const auto digest = skill_content_digest(skill.markdown);
    auto guard = TRY(lock_storage(database));
    return with_transaction(*guard, [&](Connection& connection) -> Result<void, StorageError> {
        auto existing = TRY(connection.prepare_cached(
            "SELECT COALESCE(current_version_id, ''), COALESCE((SELECT version FROM skill_versions WHERE "
            "id=current_version_id), 0), created_at FROM skills WHERE id=?"));
        existing.bind(1, id);
        const bool found = TRY(existing.step());
        std::string current_version;
        // Stays 0 for a new skill or one without a current version, so the first stored text
        // becomes version 1; a skill at version 3 with changed text gets version 4.
        std::int64_t version = 0;
        std::string created_at = now;
        if (found) {
            current_version = TRY(existing.text(0));
            version = TRY(existing.int64(1));
            created_at = TRY(existing.text(2));
        }
        existing.reset();

        // On a conflict only the slug, name, description and update time change. The source kind,
        // the enabled flag and the creation time keep their stored values, so editing a disabled
        // skill does not enable it.
        auto upsert = TRY(connection.prepare_cached(
            "INSERT INTO skills (id, slug, name, description, source_kind, enabled, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, 'created', 1, ?, ?) ON CONFLICT(id) DO UPDATE SET slug=excluded.slug, "
            "name=excluded.name, description=excluded.description, updated_at=excluded.updated_at"));
        upsert.bind(1, id).bind(2, skill.slug).bind(3, skill.name).bind(4, skill.description);
        upsert.bind(5, created_at).bind(6, now);
        TRY(upsert.run());

        // Equal digests mean the same markdown, so the function ends with success after the
        // upsert: a new name or description is stored without a new version.
        if (found && !current_version.empty()) {
            auto stored = TRY(connection.prepare_cached("SELECT content_digest FROM skill_versions WHERE id=?"));
            stored.bind(1, current_version);
            auto has_row = stored.step();
            bool same = has_row && *has_row && stored.text(0).value_or("") == digest;
            stored.reset();
            if (same)
                return {};
        }
        auto insert = TRY(connection.prepare_cached(
            "INSERT INTO skill_versions (id, skill_id, version, content_digest, skill_markdown, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?)"));
        insert.bind(1, version_id).bind(2, id).bind(3, version + 1).bind(4, digest).bind(5, skill.markdown);
        insert.bind(6, now);
        TRY(insert.run());
        // The pointer moves last, once the version row it names exists.
        auto current = TRY(connection.prepare_cached("UPDATE skills SET current_version_id=? WHERE id=?"));
        current.bind(1, version_id).bind(2, id);
        return current.run();
    });
}

Result<void, StorageError> delete_skill(Database& database, const std::string& skill_id)
{
    auto guard = TRY(lock_storage(database));
    return with_transaction(*guard, [&](Connection& connection) -> Result<void, StorageError> {
        // Bindings refer to the skill by kind and id, so they are removed in the same transaction
        // as its row; otherwise targets could keep bindings to a skill that is gone.
        TRY(delete_capability_bindings(connection, "skill", skill_id));
        auto row = TRY(connection.prepare_cached("DELETE FROM skills WHERE id=?"));
        row.bind(1, skill_id);
        return row.run();
    });
}

}  // namespace qm
