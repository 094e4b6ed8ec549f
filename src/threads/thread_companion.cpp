/*
 * Builds the JSON the phone gets for a thread and passes the phone's messages on as turns. A sent
 * message goes through submit_workspace_thread_turn, and the answer is then built by
 * companion_thread_detail, which loads one page, looks up the workspace name and adds the summary.
 * An unknown thread is a successful null, while other failures become their message text. Members
 * are copied by hand, so a new thread or event field stays off the phone until it is added here.
 */
#include "threads/thread_companion.h"

#include "threads/thread_commands.h"
#include "threads/thread_errors.h"
#include "threads/thread_events.h"
#include "threads/thread_services.h"
#include "workspace_files/workspace_files.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qm {

namespace {

// The cap holds for each event's text separately: a page of 200 events can still carry 3,200,000
// characters. Titles are not cut.
constexpr std::size_t COMPANION_EVENT_TEXT_CHARS = 16'000;
constexpr const char* REMOVED_WORKSPACE_NAME = "Removed workspace";

// An empty value becomes JSON null, so the member is still present in the object.
boost::json::value optional_json(const std::optional<std::string>& text)
{
    return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

// A failed lookup, a missing row and a hidden workspace all give the same fixed name, so none of
// them makes the thread detail fail. The checks must keep this order, because each one makes the
// next dereference valid.
std::string workspace_name(ThreadServices& services, const std::string& workspace_id)
{
    auto row = load_workspace_row(services.database(), workspace_id);
    if (!row || !*row || !(*row)->is_visible)
        return REMOVED_WORKSPACE_NAME;
    return (*row)->name;
}

}  // namespace

// The parameter hides the lookup function of the same name, so the caller resolves the name first.
boost::json::value companion_thread_json(const WorkspaceThread& thread, std::string_view workspace_name)
{
    boost::json::object object;
    object["agent"] = agent_kind_id(thread.agent);
    object["appliedAt"] = optional_json(thread.applied_at);
    object["branchName"] = thread.branch_name;
    object["effort"] = optional_json(thread.effort);
    object["id"] = thread.id;
    object["lastError"] = optional_json(thread.last_error);
    object["model"] = optional_json(thread.model);
    object["permissionMode"] = thread_permission_mode_name(thread.permission_mode);
    object["status"] = thread_status_name(thread.status);
    object["tabId"] = thread.tab_id;
    object["title"] = thread.title;
    object["unread"] = thread.unread;
    object["updatedAt"] = thread.updated_at;
    object["workspaceId"] = thread.workspace_id;
    object["workspaceName"] = workspace_name;
    return object;
}

// Equal ids give equal digests, so events of one item or turn can still be grouped.
std::optional<std::string> companion_opaque_id(const std::optional<std::string>& id)
{
    if (!id)
        return std::nullopt;
    return sha256_hex(*id);
}

Result<boost::json::value, std::string> companion_thread_detail(ThreadServices& services, std::string_view thread_id)
{
    auto page = load_workspace_thread_page(services.database(), thread_id, std::nullopt, DEFAULT_THREAD_PAGE_LIMIT);
    // Must come before the general error check, which would turn a stale link into an error text.
    if (!page && page.error() == THREAD_NOT_FOUND)
        return boost::json::value(nullptr);
    if (!page)
        return tl::unexpected(std::string(page.error().message));
    boost::json::array events;
    for (const auto& event : page->events) {
        boost::json::object object;
        object["id"] = event.id;
        object["itemId"] = optional_json(companion_opaque_id(event.item_id));
        object["kind"] = thread_event_kind_name(event.kind);
        object["occurredAt"] = event.occurred_at;
        object["role"] = optional_json(event.role);
        object["sequence"] = event.sequence;
        object["status"] = optional_json(event.status);
        object["text"] = event.text ? boost::json::value(leading_characters(*event.text, COMPANION_EVENT_TEXT_CHARS))
                                    : boost::json::value(nullptr);
        object["title"] = optional_json(event.title);
        object["turnId"] = optional_json(companion_opaque_id(event.turn_id));
        events.push_back(std::move(object));
    }
    boost::json::object detail;
    detail["events"] = std::move(events);
    detail["thread"] = companion_thread_json(page->thread, workspace_name(services, page->thread.workspace_id));
    return detail;
}

Result<boost::json::value, std::string> send_companion_thread_message(ThreadServices& services,
                                                                      const std::string& thread_id,
                                                                      const std::string& text)
{
    // The two nullopts and the empty object make this an ordinary turn: no read-only action, no
    // separate display text and no payload.
    auto submitted = submit_workspace_thread_turn(services, {thread_id, text}, std::nullopt, std::nullopt, {});
    if (!submitted && submitted.error() == THREAD_NOT_FOUND)
        return boost::json::value(nullptr);
    if (!submitted)
        return tl::unexpected(std::string(submitted.error().message));
    // The turn is already submitted here, so an error from this step concerns loading the detail,
    // not sending the message.
    return companion_thread_detail(services, thread_id);
}

}  // namespace qm
