/*
 * Stores chat records as lines of JSON and turns them back into a conversation. A write goes to
 * the agent's log first, then to its settings, then to the group's log and settings if there is a
 * group, and is announced last. A read takes the tail of a log, skips what it can't parse and
 * folds repeated tool records by id. Tool updates are merged into the previous record, so that its
 * id carries over and the fold on reading can match it.
 */
#include "personal_agents/chat_log.h"

#include "common/descriptor_read.h"
#include "common/json/json_text.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/unique_fd.h"
#include "personal_agents/agent_service.h"
#include "personal_agents/agent_store.h"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qm {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::size_t MAX_TOOL_TEXT = 12'000;

// A string is taken as it is, without JSON quotes. Other values become JSON with sorted keys, so
// key order in the input does not change the text.
std::string value_text(const json::value& value)
{
    if (value.is_string())
        return clip_text(value.as_string(), MAX_TOOL_TEXT);
    return clip_text(to_json_text(value, JsonKeyOrder::sorted), MAX_TOOL_TEXT);
}

// Rewrites the whole settings object but changes just two fields of it. The caller must hold the
// store lock, as append_chat_record does, or another writer's change could be lost between the
// read and the write. The record must have `createdAt`, since at() throws when the key is absent.
Result<void, std::string> refresh_group_settings(const fs::path& settings_path, const json::object& record,
                                                 const json::value& preview)
{
    auto settings = TRY(read_settings_file(settings_path));
    if (!settings.is_object())
        return tl::unexpected(std::string("The saved settings are invalid."));
    auto& object = settings.as_object();
    object["updatedAt"] = record.at("createdAt");
    object["preview"] = preview;
    return write_settings_atomically(settings_path, settings);
}

}  // namespace

std::string clip_text(std::string_view text, std::size_t max)
{
    auto head = first_characters(text, max);
    // Sizes are compared in bytes, which works because the head is shorter exactly when something
    // was cut. The marker is added on top of the limit: with a max of 5, "abcdefg" becomes "abcde"
    // followed by the marker.
    if (head.size() < text.size())
        head += "\n\u2026 truncated";
    return head;
}

// Each step returns at the first failure and nothing is rolled back. If the settings can't be
// written, for example, the line is already in the agent's log, while the group is untouched and
// nothing is announced.
Result<void, std::string> append_chat_record(AgentService& service, const fs::path& data_directory,
                                             const std::string& agent_id, const std::optional<std::string>& group_id,
                                             const json::object& record)
{
    {
        // The lock covers both the appends and the read-change-write of the settings, so two
        // records can't overwrite each other's `updatedAt` and `preview`.
        auto store = service.store.lock();
        if (store.poisoned())
            return tl::unexpected(std::string("Agent storage is unavailable."));
        auto folder = TRY(agent_folder_path(data_directory, agent_id));
        TRY(append_json_line(folder / "chat.jsonl", record));
        auto settings = TRY(load_agent_settings(data_directory, agent_id));
        if (!settings.is_object())
            return tl::unexpected(std::string("The saved settings are invalid."));
        // A record without a string `text` sets an empty preview instead of keeping the one from
        // an earlier record.
        json::value preview = "";
        if (const auto* text = record.if_contains("text"); text && text->is_string())
            preview = first_characters(text->as_string(), 160);
        auto& object = settings.as_object();
        object["updatedAt"] = record.at("createdAt");
        object["preview"] = preview;
        TRY(write_settings_atomically(folder / "settings.json", settings));
        if (group_id) {
            auto group = data_directory / "agent-groups" / TRY(parse_agent_id(*group_id));
            TRY(append_json_line(group / "chat.jsonl", record));
            TRY(refresh_group_settings(group / "settings.json", record, preview));
        }
    }
    // Runs after the scope above has released the store lock, and only once every write has
    // succeeded.
    service.announce(agent_id, group_id, record);
    return {};
}

Result<json::array, std::string> read_chat_log(const fs::path& path)
{
    const std::string unreadable = "The conversation could not be read.";
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. That
    // counts as unreadable, whereas ENOENT gives an empty conversation.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT)
            return json::array();
        return tl::unexpected(unreadable);
    }
    struct stat status {};
    // The check is made on the open descriptor, so it describes the same file that is read below,
    // even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return tl::unexpected(unreadable);
    auto size = static_cast<std::size_t>(status.st_size);
    // Reads just the tail of a large log. A file of 3,000,000 bytes is read from offset 902,848,
    // which leaves exactly 2,097,152 bytes.
    std::size_t start = size > CHAT_READ_WINDOW ? size - CHAT_READ_WINDOW : 0;
    auto read = read_descriptor(fd.get(), size - start, static_cast<off_t>(start));
    if (!read)
        return tl::unexpected(unreadable);
    const auto& bytes = *read;
    std::string_view rest = bytes;
    // A window that starts inside the file most likely begins in the middle of a line, so
    // everything up to the first newline is dropped. With no newline in the window there is no
    // complete start of a record, and the result is empty.
    if (start > 0) {
        auto first = rest.find('\n');
        rest = first == std::string_view::npos ? std::string_view() : rest.substr(first + 1);
    }
    json::array records;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty())
            continue;
        json::error_code error;
        auto value = json::parse(line, error);
        // A line that doesn't parse, such as one half written, costs only itself; the rest of the
        // log is still returned.
        if (error)
            continue;
        if (auto* object = value.if_object()) {
            const auto* id = object->if_contains("id");
            const auto* tool = object->if_contains("tool");
            // A later version of a tool call takes the place of the earlier one with the same id,
            // so the call stays where it first appeared. Lines with ids a, b, a give two records,
            // the newer a and then b. Records without an object in `tool` are not folded.
            if (id && id->is_string() && !id->as_string().empty() && tool && tool->is_object()) {
                bool replaced = false;
                for (auto& earlier : records) {
                    auto* previous = earlier.if_object();
                    if (previous && previous->if_contains("tool") && previous->at("tool").is_object() &&
                        previous->if_contains("id") && previous->at("id") == *id) {
                        earlier = std::move(value);
                        replaced = true;
                        break;
                    }
                }
                if (replaced)
                    continue;
            }
        }
        records.push_back(std::move(value));
    }
    // The limit is applied after folding, so repeated versions of a tool call don't use it up.
    // With 450 folded records the oldest 50 are erased.
    if (records.size() > CHAT_READ_RECORDS)
        records.erase(records.begin(),
                      records.begin() + static_cast<std::ptrdiff_t>(records.size() - CHAT_READ_RECORDS));
    return records;
}

// Starts from a copy of the previous record, or from a new activity message when there is none,
// and overwrites only what the update supplies. A status-only update therefore keeps the earlier
// input, output and text. The result is returned to the caller and not written here.
std::optional<json::object> record_tool_activity(const json::object* previous, const json::object& update,
                                                 const json::object& settings)
{
    const auto* call_id = update.if_contains("toolCallId");
    if (!call_id || !call_id->is_string() || call_id->as_string().empty())
        return std::nullopt;
    json::object record;
    if (previous) {
        record = *previous;
    } else {
        record = new_chat_message("activity", "Tool activity", &settings);
        record["tool"] = json::object{{"id", clip_text(call_id->as_string(), 512)}};
    }
    // A previous record may lack a usable `tool` object; one is created here because as_object()
    // below requires it.
    if (!record.contains("tool") || !record["tool"].is_object())
        record["tool"] = json::object{{"id", clip_text(call_id->as_string(), 512)}};
    auto& tool = record["tool"].as_object();
    if (const auto* title = update.if_contains("title"); title && title->is_string() && !title->as_string().empty())
        record["text"] = clip_text(title->as_string(), 2'000);
    for (std::string_view key : {"status", "kind"})
        if (const auto* value = update.if_contains(key); value && value->is_string())
            tool[key] = clip_text(value->as_string(), 64);
    if (const auto* input = update.if_contains("rawInput"); input && !input->is_null())
        tool["input"] = value_text(*input);
    // An array in `content` takes precedence over `rawOutput`, even when none of its items yields
    // text. In that case the output already in the record stays.
    const auto* content = update.if_contains("content");
    if (content && content->is_array()) {
        std::vector<std::string> texts;
        std::size_t total = 0;
        for (const auto& element : content->as_array()) {
            // The total counts bytes and is tested before each item, so the item that crosses the
            // limit is still taken whole. With three items of 7,000 bytes the first two are kept,
            // the third is skipped, and the joined text is clipped below.
            if (total >= MAX_TOOL_TEXT)
                break;
            const auto* item = element.if_object();
            if (!item)
                continue;
            const auto* type = item->if_contains("type");
            if (!type || !type->is_string())
                continue;
            std::string text;
            if (type->as_string() == "diff") {
                auto field = [&](std::string_view key) {
                    const auto* value = item->if_contains(key);
                    // A missing diff field is written as JSON null, so a new file without
                    // `oldText` shows "null" under Before.
                    return value ? value_text(*value) : value_text(json::value(nullptr));
                };
                text = field("path") + "\nBefore:\n" + field("oldText") + "\nAfter:\n" + field("newText");
            } else if (type->as_string() == "content") {
                const auto* inner = item->if_contains("content");
                const auto* inner_text = inner && inner->is_object() ? inner->as_object().if_contains("text") : nullptr;
                if (!inner_text || !inner_text->is_string())
                    continue;
                text = clip_text(inner_text->as_string(), MAX_TOOL_TEXT);
            } else {
                continue;
            }
            total += text.size();
            texts.push_back(std::move(text));
        }
        if (!texts.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < texts.size(); ++i)
                joined += (i ? "\n\n" : "") + texts[i];
            tool["output"] = clip_text(joined, MAX_TOOL_TEXT);
        }
    } else if (const auto* raw = update.if_contains("rawOutput"); raw && !raw->is_null()) {
        tool["output"] = value_text(*raw);
    }
    record["updatedAt"] = agent_timestamp();
    return record;
}

}  // namespace qm
