/*
 * Lists the skills and plugin connections a personal agent can be given, and checks a chosen
 * selection against that list. The stored catalogue reads both kinds from the database, and
 * agent_capabilities turns them into JSON entries with a ready flag. check_capability_selection
 * builds that JSON afresh on each call and looks up the ids that read_capability_ids extracts from
 * the draft. Storage error details go to the log, while the caller receives a fixed sentence.
 */
#include "personal_agents/agent_capabilities.h"

#include "common/log.h"
#include "personal_agents/agent_environment.h"
#include "plugins/plugin_servers.h"
#include "plugins/plugin_store.h"
#include "storage/database.h"

#include <algorithm>

namespace qm {

namespace json = boost::json;

namespace {

const std::string SKILLS_UNAVAILABLE = "Skills could not be loaded.";
const std::string PLUGINS_UNAVAILABLE = "Plugins could not be loaded.";

class StoredCapabilityCatalog final : public CapabilityCatalog {
public:
    explicit StoredCapabilityCatalog(std::shared_ptr<Database> database) : database_(std::move(database)) {}

    Result<std::vector<AgentSkill>, std::string> load_skills() override
    {
        // The inner lambda gives TRY a StorageError result to return early with; the code after it
        // turns that error into text. The storage guard lives until the lambda returns, so it
        // covers the reading of every row.
        auto loaded = [&]() -> Result<std::vector<AgentSkill>, StorageError> {
            auto guard = TRY(lock_storage(*database_));
            // The left join keeps a skill that has no matching current version, which then loads
            // with version 0 and empty markdown. The id breaks ties between names that differ only
            // in case, so the order is stable.
            auto rows = TRY(guard->prepare_cached(
                "SELECT s.id, s.name, s.description, COALESCE(v.version, 0), COALESCE(v.skill_markdown, ''), "
                "s.enabled FROM skills s LEFT JOIN skill_versions v ON v.id = s.current_version_id "
                "ORDER BY lower(s.name), s.id"));
            std::vector<AgentSkill> skills;
            while (TRY(rows.step()))
                skills.push_back(AgentSkill{TRY(rows.text(0)), TRY(rows.text(1)), TRY(rows.text(2)), TRY(rows.int64(3)),
                                            TRY(rows.text(4)), TRY(rows.int64(5)) != 0});
            return skills;
        }();
        if (!loaded)
            return tl::unexpected(loaded.error().debug_string());
        return std::move(*loaded);
    }

    Result<std::vector<PluginConnection>, std::string> load_plugin_connections() override
    {
        auto loaded = qm::load_plugin_connections(*database_);
        if (!loaded)
            return tl::unexpected(loaded.error().debug_string());
        return std::move(*loaded);
    }

private:
    std::shared_ptr<Database> database_;
};

// Expects entries built by agent_capabilities, which sets both "id" and "ready" on each one; at()
// throws on a missing key. An unknown id gives false, just like one that is not ready.
bool listed_ready(const json::array& entries, const std::string& id)
{
    return std::any_of(entries.begin(), entries.end(), [&](const json::value& entry) {
        return entry.at("id") == id.c_str() && entry.at("ready") == true;
    });
}

}  // namespace

std::shared_ptr<CapabilityCatalog> stored_capability_catalog(std::shared_ptr<Database> database)
{
    return std::make_shared<StoredCapabilityCatalog>(std::move(database));
}

bool plugin_ready_for_agent(const PluginConnection& connection)
{
    if (!connection.connected || !connection.enabled || connection.tool_policy == "deny")
        return false;
    // The plugin_id test applies to the "builtin" transport alone. With any other transport, a
    // connected, enabled connection whose policy is not "deny" is ready whatever its plugin_id.
    if (connection.transport != "builtin")
        return true;
    return connection.plugin_id == "gmail" || connection.plugin_id == "youtube";
}

Result<json::object, std::string> agent_capabilities(CapabilityCatalog& catalog)
{
    auto skills = catalog.load_skills();
    if (!skills) {
        log::error("personal agent capabilities", skills.error());
        return tl::unexpected(SKILLS_UNAVAILABLE);
    }
    auto plugins = catalog.load_plugin_connections();
    if (!plugins) {
        log::error("personal agent capabilities", plugins.error());
        return tl::unexpected(PLUGINS_UNAVAILABLE);
    }
    json::array skill_entries;
    for (const auto& skill : *skills)
        skill_entries.push_back(json::object{
            {"description", skill.description}, {"id", skill.id}, {"name", skill.name}, {"ready", skill.enabled}});
    json::array plugin_entries;
    for (const auto& plugin : *plugins) {
        // Stays empty when the configuration has no description or holds something other than
        // text, so the entry still carries the key.
        std::string description;
        if (const auto* text = plugin.configuration.if_contains("description"); text && text->is_string())
            description = text->as_string();
        plugin_entries.push_back(json::object{{"description", description},
                                              {"id", plugin.id},
                                              {"name", plugin.name},
                                              {"policy", plugin.tool_policy},
                                              {"ready", plugin_ready_for_agent(plugin)},
                                              {"transport", plugin.transport}});
    }
    return json::object{{"plugins", std::move(plugin_entries)}, {"skills", std::move(skill_entries)}};
}

Result<std::vector<std::string>, std::string> read_capability_ids(const json::object& settings, std::string_view key)
{
    const auto* value = settings.if_contains(key);
    if (!value || value->is_null())
        return std::vector<std::string>{};
    // The limit counts entries as stored, duplicates included: 32 pass and 33 are refused, even if
    // some repeat.
    if (!value->is_array() || value->as_array().size() > 32)
        return tl::unexpected(std::string("Choose up to 32 capabilities in each category."));
    std::vector<std::string> ids;
    for (const auto& entry : value->as_array()) {
        // One bad entry rejects the whole list instead of being skipped. The length is in bytes,
        // so accented text reaches 200 with fewer characters.
        if (!entry.is_string() || entry.as_string().empty() || entry.as_string().size() > 200)
            return tl::unexpected(std::string("A selected capability is invalid."));
        ids.emplace_back(entry.as_string());
    }
    return ids;
}

// Returns nothing when the selection is acceptable, otherwise the sentence explaining the refusal.
// The catalogue is loaded first, so a load failure refuses even a draft that selects nothing.
std::optional<std::string> check_capability_selection(CapabilityCatalog& catalog, const json::object& draft,
                                                      const json::object* previous)
{
    auto catalogue = agent_capabilities(catalog);
    if (!catalogue)
        return catalogue.error();
    for (auto [key, list] :
         {std::pair<std::string_view, std::string_view>{"skillIds", "skills"}, {"pluginIds", "plugins"}}) {
        auto ids = read_capability_ids(draft, key);
        if (!ids)
            return ids.error();
        // Stays empty without previous settings or when their list cannot be read; every drafted
        // id must then be ready.
        std::vector<std::string> kept;
        if (previous)
            if (auto earlier = read_capability_ids(*previous, key))
                kept = std::move(*earlier);
        for (const auto& id : *ids) {
            // With earlier pluginIds ["a"] and a draft of ["a", "b"], "a" passes here even if it
            // is now disconnected, and only "b" has to be listed as ready. Dropping "a" and saving
            // loses that exemption, since the next check compares against the settings passed as
            // previous.
            if (std::find(kept.begin(), kept.end(), id) != kept.end())
                continue;
            if (!listed_ready(catalogue->at(list).as_array(), id))
                return std::string(
                    "A selected skill or connection needs setup. Refresh the list and choose an available capability.");
        }
    }
    return std::nullopt;
}

}  // namespace qm
