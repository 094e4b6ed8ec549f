/*
 * Validates, stores and lists personal agents, each with its own folder under `agents` named by
 * its canonical id and a `settings.json` inside. Ids go through one parser before they become a
 * path, and settings go through one reader and one writer that share a size limit. Saving and
 * archiving hold the store lock from before the record is read until it is written back, while
 * listing reads without that lock and adds the live turn state to each record. Failures come back
 * as text, which `TRY` passes straight up to the caller.
 */
#include "personal_agents/agent_store.h"

#include "agent_launch/config_json.h"
#include "common/atomic_file.h"
#include "common/descriptor_read.h"
#include "common/folders.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "personal_agents/agent_capabilities.h"
#include "personal_agents/agent_environment.h"
#include "personal_agents/agent_runtimes.h"
#include "personal_agents/agent_service.h"
#include "personal_agents/agent_time.h"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

namespace qm {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::size_t MAX_LISTED_ENTRIES = 1'000;
constexpr std::array<std::string_view, 8> HERMES_EFFORTS = {"none", "minimal", "low", "medium",
                                                            "high", "xhigh",   "max", "ultra"};
constexpr std::array<std::string_view, 11> FACE_SHAPES = {"auto",    "round", "square",  "bean",  "pill",    "cloud",
                                                          "diamond", "drop",  "hexagon", "spark", "triangle"};
constexpr std::array<std::string_view, 4> FACE_EYES = {"auto", "lines", "dots", "happy"};

// The match is exact and case-sensitive: "high" is found among the efforts, "High" is not.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, std::string_view text)
{
    return std::find(values.begin(), values.end(), text) != values.end();
}

// `title`, `description`, `model`: a string longer than its limit or with a
// NUL is refused; other types pass.
std::optional<std::string> check_optional_text(const json::object& draft, std::string_view key, std::size_t max)
{
    const auto* value = draft.if_contains(key);
    if (!value || !value->is_string())
        return std::nullopt;
    // The limit counts bytes, not letters, so a two-byte UTF-8 letter such as "é" uses up two of
    // them.
    std::string_view text = value->as_string();
    if (text.size() > max || text.find('\0') != std::string_view::npos)
        return "The " + std::string(key) + " is invalid.";
    return std::nullopt;
}

// `locked`, `shape` and `eyes` must be present with the right type, while `seed` and `color` are
// checked only when they are strings. An empty result means that the face is accepted.
std::optional<std::string> check_face(const json::object& draft)
{
    const std::string invalid = "The face settings are invalid.";
    const auto* face_value = draft.if_contains("face");
    if (!face_value || !face_value->is_object())
        return invalid;
    const auto& face = face_value->as_object();
    const auto* locked = face.if_contains("locked");
    if (!locked || !locked->is_bool())
        return invalid;
    if (const auto* seed = face.if_contains("seed"); seed && seed->is_string() && seed->as_string().size() > 256)
        return invalid;
    const auto* shape = face.if_contains("shape");
    if (!shape || !shape->is_string() || !one_of(FACE_SHAPES, shape->as_string()))
        return invalid;
    const auto* eyes = face.if_contains("eyes");
    if (!eyes || !eyes->is_string() || !one_of(FACE_EYES, eyes->as_string()))
        return invalid;
    if (const auto* color = face.if_contains("color"); color && color->is_string()) {
        std::string_view text = color->as_string();
        if (!text.empty()) {
            // "#1a2b3c" has seven characters and passes; the short form "#fff" has four and is
            // refused. An empty color was let through above and counts as none chosen.
            bool valid = text.size() == 7 && text[0] == '#' &&
                         std::all_of(text.begin() + 1, text.end(), [](char c) { return hex_digit_value(c) >= 0; });
            if (!valid)
                return std::string("The face color is invalid.");
        }
    }
    return std::nullopt;
}

// A missing key becomes null and not an untouched field, so an edit whose draft leaves out `title`
// clears the saved title.
json::value copy_or_null(const json::object& draft, std::string_view key)
{
    const auto* value = draft.if_contains(key);
    return value ? *value : json::value(nullptr);
}

// Anything but an array is stored as an empty one, so the saved record has an array under this key
// whatever the draft held.
json::value array_or_empty(const json::object& draft, std::string_view key)
{
    const auto* value = draft.if_contains(key);
    return value && value->is_array() ? *value : json::value(json::array());
}

}  // namespace

// Accepts only version 4 UUIDs and returns the re-rendered hyphenated form. Folder names and
// registry keys use that form, so different spellings of one id lead to the same agent, and the
// caller's own text never reaches a path.
Result<std::string, std::string> parse_agent_id(std::string_view text)
{
    auto uuid = parse_uuid(text);
    if (!uuid || uuid->version() != 4)
        return tl::unexpected(std::string(AGENT_ID_INVALID));
    return uuid->hyphenated();
}

// A missing or non-string value is treated like an empty one and refused. The limit applies after
// trimming, so 80 characters with spaces around them still fit a limit of 80.
Result<std::string, std::string> read_text_field(const json::object& object, std::string_view key, std::size_t max)
{
    std::string_view text;
    if (const auto* value = object.if_contains(key); value && value->is_string())
        text = value->as_string();
    auto trimmed = trim(text);
    if (trimmed.empty() || trimmed.size() > max || trimmed.find('\0') != std::string_view::npos)
        return tl::unexpected("Enter a valid " + std::string(key) + " (up to " + std::to_string(max) + " characters).");
    return std::string(trimmed);
}

std::string agent_timestamp()
{
    return format_rfc3339(std::chrono::system_clock::now(), FractionDigits::AsNeeded, UtcSuffix::Offset);
}

// Creates missing parents first by calling itself on the parent path. Folders made here get mode
// 0700 at most; those that already exist keep the mode they have.
bool make_private_folders(const fs::path& folder)
{
    std::error_code error;
    if (fs::is_directory(folder, error))
        return true;
    // The root is its own parent, so comparing the two ends the recursion there.
    if (folder.has_parent_path() && folder.parent_path() != folder && !make_private_folders(folder.parent_path()))
        return false;
    // Another thread or process may create the folder between the check and this call, so EEXIST
    // is not a failure by itself. The second check then tells a folder from a plain file of the
    // same name.
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
        return fs::is_directory(folder, error);
    return false;
}

Result<json::value, std::string> read_settings_file(const fs::path& path)
{
    const std::string unreadable = "The saved agent could not be read.";
    // O_NOFOLLOW makes the open fail when `settings.json` itself is a symbolic link; links in the
    // folders above it are still followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return tl::unexpected(unreadable);
    // One byte more than the limit is asked for, so that a file exactly at the limit can be told
    // from one that exceeds it.
    auto read = read_descriptor(fd.get(), MAX_SETTINGS_BYTES + 1);
    if (!read)
        return tl::unexpected(unreadable);
    auto& bytes = *read;
    if (bytes.size() > MAX_SETTINGS_BYTES)
        return tl::unexpected(std::string("The saved settings are too large."));
    json::error_code error;
    auto value = json::parse(bytes, error);
    if (error)
        return tl::unexpected(std::string("The saved settings are invalid."));
    return value;
}

Result<void, std::string> write_settings_atomically(const fs::path& path, const json::value& value)
{
    std::string text;
    try {
        // An exception from the encoder is turned into an error result here, so callers have only
        // one kind of failure to handle.
        text = pretty_config_json(value);
    } catch (...) {
        return tl::unexpected(std::string("The settings could not be encoded."));
    }
    // The same limit as in `read_settings_file`, checked before the old file is touched: a record
    // that is too large is refused now and not when it is next loaded.
    if (text.size() > MAX_SETTINGS_BYTES)
        return tl::unexpected(
            std::string("The saved settings limit has been reached. Shorten the content or remove unused schedules."));
    if (auto written = write_file_atomically(path, text, 0600); !written) {
        log::error("personal agent settings", "writing " + path_text(path) + ": " + written.error().message());
        return tl::unexpected(std::string("The settings could not be saved."));
    }
    return {};
}

Result<void, std::string> append_json_line(const fs::path& path, const json::value& value)
{
    const std::string unsaved = "The conversation could not be saved.";
    // With O_APPEND each write lands at the current end of the file, so existing lines are not
    // overwritten. The file is created on the first message.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return tl::unexpected(unsaved);
    // The whole line is encoded before the first byte is written, so an encoding failure leaves no
    // partial line behind.
    auto encoded = bounded_json_text(value, std::numeric_limits<std::size_t>::max(), JsonKeyOrder::sorted);
    if (!encoded)
        return tl::unexpected(std::string("The message could not be encoded."));
    std::string line = std::move(*encoded);
    line.push_back('\n');
    // A write may take fewer bytes than it was given: if 60 of 100 are taken, the next round sends
    // the other 40. A call interrupted by a signal is simply repeated.
    std::string_view rest = line;
    while (!rest.empty()) {
        auto count = ::write(fd.get(), rest.data(), rest.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            log::error("personal agent chat",
                       "appending to " + path_text(path) + " failed, errno " + std::to_string(errno));
            return tl::unexpected(unsaved);
        }
        rest.remove_prefix(static_cast<std::size_t>(count));
    }
    // Success is reported only after the kernel has been asked to flush the line to storage, not
    // merely once it is in the cache.
    if (::fsync(fd.get()) != 0)
        return tl::unexpected(unsaved);
    return {};
}

// Without an author both author fields are set to null and not left out, so every record has the
// same keys. If no UUID can be made, the id is an empty string.
json::object new_chat_message(std::string_view role, std::string_view text, const json::object* author)
{
    json::object record;
    auto id = new_uuid_v4();
    record["id"] = id ? id->hyphenated() : std::string();
    record["role"] = role;
    record["text"] = text;
    record["createdAt"] = agent_timestamp();
    if (author) {
        record["authorId"] = string_member_text(*author, "id");
        record["authorName"] = string_member_text(*author, "name");
    } else {
        record["authorId"] = nullptr;
        record["authorName"] = nullptr;
    }
    return record;
}

Result<fs::path, std::string> agent_folder_path(const fs::path& data_directory, std::string_view id)
{
    return data_directory / "agents" / TRY(parse_agent_id(id));
}

Result<json::value, std::string> load_agent_settings(const fs::path& data_directory, std::string_view id)
{
    auto folder = TRY(agent_folder_path(data_directory, id));
    auto record = TRY(read_settings_file(folder / "settings.json"));
    // Only a boolean true counts as archived. A record that is not an object is returned as it is,
    // which is why the callers here check `is_object` themselves.
    if (const auto* object = record.if_object()) {
        const auto* archived = object->if_contains("archived");
        if (archived && archived->is_bool() && archived->as_bool())
            return tl::unexpected(std::string("This agent is archived."));
    }
    return record;
}

// Replaces whatever `status` and `progress` the record carried with what the turn registry holds
// now. An agent without a running turn, or a poisoned registry, gives "idle" and null. A record
// that is not an object comes back unchanged.
json::value agent_list_entry(AgentService& service, json::value record)
{
    auto* object = record.if_object();
    if (!object)
        return record;
    std::string id = string_member_text(*object, "id");
    json::value progress = nullptr;
    {
        auto turns = service.turns.lock();
        if (!turns.poisoned())
            if (auto it = turns->find(id); it != turns->end() && !it->second.progress.empty()) {
                // Copied so that `turnId` is added to the listed entry only and the registry's own
                // progress object stays as it was.
                auto copy = it->second.progress;
                copy["turnId"] = it->second.turn_id;
                progress = std::move(copy);
            }
    }
    std::string status = "idle";
    {
        auto turns = service.turns.lock();
        if (!turns.poisoned())
            if (auto it = turns->find(id); it != turns->end())
                status = it->second.pending_approval ? "waiting" : "working";
    }
    (*object)["progress"] = std::move(progress);
    (*object)["status"] = status;
    return record;
}

// A missing `agents` folder means that there are no agents yet and gives an empty list. One
// unreadable or archived agent is skipped and does not fail the whole listing.
Result<json::array, std::string> list_agent_folders(AgentService& service, const fs::path& data_directory)
{
    auto folder = data_directory / "agents";
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return json::array();
    auto names = folder_entry_names(folder, MAX_LISTED_ENTRIES);
    if (!names)
        return tl::unexpected(std::string("The agent folder could not be opened."));
    json::array entries;
    for (const auto& name : *names) {
        auto record = load_agent_settings(data_directory, utf8_lossy(name));
        if (!record || !record->is_object())
            continue;
        // A folder whose name is another form of an identifier is not an agent.
        if (string_member_text(record->as_object(), "id") != name)
            continue;
        entries.push_back(agent_list_entry(service, std::move(*record)));
    }
    return entries;
}

// Creates an agent, or edits one when the request has a string `id`. The checks that need only the
// draft come first, without the store lock, so a bad draft is refused before anything is locked or
// written.
AgentResult save_agent(AgentService& service, const AgentEnvironment& environment, const json::object& request)
{
    // Stands in for a draft that is missing or not an object; the name check below then refuses
    // it.
    static const json::object empty;
    const auto* draft_value = request.if_contains("draft");
    const auto& draft = draft_value && draft_value->is_object() ? draft_value->as_object() : empty;

    auto fail = [](std::string text) -> AgentResult { return tl::unexpected(std::move(text)); };
    auto name = TRY(read_text_field(draft, "name", 80));
    for (auto [key, max] :
         {std::pair<std::string_view, std::size_t>{"title", 120}, {"description", 8'000}, {"model", 200}})
        if (auto refused = check_optional_text(draft, key, max))
            return fail(*refused);
    if (auto refused = check_face(draft))
        return fail(*refused);
    const auto* effort_value = draft.if_contains("reasoningEffort");
    if (effort_value && !effort_value->is_null() && !effort_value->is_string())
        return fail("The reasoning effort is invalid.");
    // Absent, null and empty all mean that no effort was chosen, which is allowed with either
    // runtime. A value such as "high" passes only together with "hermes".
    std::string effort = effort_value && effort_value->is_string() ? std::string(effort_value->as_string()) : "";
    std::string runtime = string_member_text(draft, "runtime");
    if (!effort.empty() && (runtime != "hermes" || !one_of(HERMES_EFFORTS, effort)))
        return fail("Choose a supported reasoning effort for Hermes.");
    std::string timezone = "UTC";
    if (const auto* zone = draft.if_contains("timezone"); zone && zone->is_string())
        timezone = zone->as_string();
    if (!is_known_time_zone(timezone))
        return fail("Choose a valid timezone.");
    if (!is_runtime_id(runtime))
        return fail("Choose Hermes Agent or Goose.");
    if (auto unavailable = check_runtime(runtime))
        return fail(*unavailable);

    // Held until the function returns, so no other save or archive can come between reading the
    // record and writing it. It is taken before the turn registry, as the lock order requires.
    auto store = service.store.lock();
    if (store.poisoned())
        return fail("Agent storage is unavailable.");
    std::string id;
    bool create = true;
    if (const auto* given = request.if_contains("id"); given && given->is_string()) {
        id = TRY(parse_agent_id(given->as_string()));
        create = false;
    } else {
        auto fresh = new_uuid_v4();
        if (!fresh)
            return fail("Agent storage is unavailable.");
        id = fresh->hyphenated();
    }
    {
        // The inner block releases the turn registry before the file work below; the store lock
        // stays held.
        auto turns = service.turns.lock();
        if (turns.poisoned())
            return fail("The agent is unavailable.");
        if (turns->contains(id))
            return fail("Wait for this agent to finish before editing its settings.");
    }
    // An edit starts from the saved record, so fields that are not assigned below, such as
    // `createdAt` and `preview`, keep their values.
    json::value base;
    if (create) {
        base = json::object{{"id", id}, {"createdAt", agent_timestamp()}, {"preview", ""}};
    } else {
        base = TRY(load_agent_settings(environment.data_directory, id));
        // A record that is not an object cannot be updated in place.
        if (!base.is_object())
            return fail("The saved settings are invalid.");
    }
    auto& record = base.as_object();
    // An edit passes the record as saved, so this check has to come before the draft's fields are
    // copied over it.
    if (auto refused = check_capability_selection(*environment.capabilities, draft, create ? nullptr : &record))
        return fail(*refused);

    auto folder = environment.data_directory / "agents" / id;
    record["title"] = copy_or_null(draft, "title");
    record["description"] = copy_or_null(draft, "description");
    record["model"] = copy_or_null(draft, "model");
    record["runtime"] = copy_or_null(draft, "runtime");
    record["face"] = copy_or_null(draft, "face");
    record["timezone"] = timezone;
    record["reasoningEffort"] = effort;
    record["skillIds"] = array_or_empty(draft, "skillIds");
    record["pluginIds"] = array_or_empty(draft, "pluginIds");
    record["name"] = name;
    record["updatedAt"] = agent_timestamp();
    // The file always says idle; the real status is filled in by `agent_list_entry` when agents
    // are listed.
    record["status"] = "idle";
    record["folder"] = path_text(folder);

    // Only for a new agent: writing the initial memory on an edit would wipe out what the agent
    // has stored since.
    if (create) {
        if (!make_private_folders(folder / "files") || !make_private_folders(folder / "runtime"))
            return fail("The agent's folder could not be created.");
        if (!write_file_atomically(folder / "files" / "MEMORY.md", INITIAL_MEMORY, 0600))
            return fail("Memory could not be initialized.");
    }
    // Done on edits as well, because the draft may switch to a runtime that has no home here yet.
    // The home of the earlier runtime is left in place.
    auto runtime_home = folder / "runtime" / runtime;
    if (!make_private_folders(runtime_home))
        return fail("The runtime folder could not be created.");
    if (auto seeded = seed_runtime_home(runtime_home, runtime))
        return fail(*seeded);
    // Written last, so a failure in an earlier step leaves an existing agent's settings as they
    // were. A new agent that fails before this point has no settings file, and the listing skips
    // its folder.
    TRY(write_settings_atomically(folder / "settings.json", base));
    return base;
}

// Sets a flag in the settings and deletes nothing; the agent's files stay on disk. From then on
// `load_agent_settings` refuses the agent, so it drops out of the listing, and editing it or
// archiving it again returns that error.
AgentResult archive_agent(AgentService& service, const fs::path& data_directory, const json::object& request)
{
    auto fail = [](std::string text) -> AgentResult { return tl::unexpected(std::move(text)); };
    auto store = service.store.lock();
    if (store.poisoned())
        return fail("Agent storage is unavailable.");
    std::string sent = string_member_text(request, "id");
    {
        auto turns = service.turns.lock();
        if (turns.poisoned())
            return fail("The agent is unavailable.");
        if (turns->contains(sent))
            return fail("Stop the agent before archiving it.");
    }
    auto record = TRY(load_agent_settings(data_directory, sent));
    if (!record.is_object())
        return fail("The saved settings are invalid.");
    record.as_object()["archived"] = true;
    auto folder = TRY(agent_folder_path(data_directory, sent));
    TRY(write_settings_atomically(folder / "settings.json", record));
    return json::value(nullptr);
}

}  // namespace qm
