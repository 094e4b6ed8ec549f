/*
 * Builds the JSON-RPC messages sent to the Codex app server, writes them as lines to its input and
 * waits for matching answers. A CodexSessionConfig supplies the thread parameters;
 * codex_turn_settings derives a copy for each turn, from which the turn request and its sandbox
 * policy are made. Requests carry an id chosen by the caller, and await_codex_response takes
 * messages off the channel until that id comes back. The builders do no I/O, so only the write and
 * the wait can fail.
 */
#include "thread_runtimes/codex_client.h"

#include "common/json/json_text.h"
#include "common/pipe_write.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace qm {

namespace json = boost::json;

namespace {

std::string path_text(const std::filesystem::path& path)
{
    std::string text = path.string();
    // A path that is not safe text is still shown as the system spells it.
    return text;
}

// A read-only turn gets no roots and no network field. Otherwise the writable roots are the
// working directory, the runtime directory and the git roots, in that order.
json::object sandbox_policy(const CodexSessionConfig& turn)
{
    if (turn.read_only)
        return json::object{{"type", "readOnly"}};
    json::array roots;
    // Adds a root unless the same text is already listed: cwd /w, runtime /r and git roots /w, /g
    // give /w, /r, /g. The comparison is by spelling, so /w and /w/ would both be kept.
    auto add = [&](const std::filesystem::path& path) {
        json::string text(path_text(path));
        for (const auto& root : roots)
            if (root.as_string() == text)
                return;
        roots.emplace_back(std::move(text));
    };
    add(turn.cwd);
    add(turn.runtime.runtime_directory);
    for (const auto& root : turn.git_write_roots)
        add(root);
    return json::object{{"type", "workspaceWrite"},
                        {"writableRoots", std::move(roots)},
                        {"networkAccess", turn.network_access}};
}

}  // namespace

std::string_view codex_approval_policy_word(CodexApprovalPolicy policy)
{
    return policy == CodexApprovalPolicy::never ? "never" : "untrusted";
}

// Sets network access and approvals together: yolo gives network with no approval prompts,
// anything else gives no network and the "untrusted" policy.
void apply_codex_permission_mode(CodexSessionConfig& config, bool yolo)
{
    config.network_access = yolo;
    config.approval_policy = yolo ? CodexApprovalPolicy::never : CodexApprovalPolicy::untrusted;
}

json::object codex_request(std::uint64_t id, std::string_view method, json::object params)
{
    return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

json::object codex_initialized_notification()
{
    return json::object{{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object{}}};
}

json::object codex_initialize_params()
{
    return json::object{{"clientInfo", json::object{{"name", "quillmarrow"}, {"version", "0.1.0"}}}};
}

json::object codex_thread_params(const CodexSessionConfig& config)
{
    json::object params;
    params["cwd"] = path_text(config.cwd);
    if (config.model)
        params["model"] = *config.model;
    if (config.effort)
        params["effort"] = *config.effort;
    params["approvalPolicy"] = codex_approval_policy_word(config.approval_policy);
    // Fixed for the thread whatever config.read_only says; the limits of a single turn travel in
    // the sandboxPolicy of codex_turn_start_request.
    params["sandbox"] = "workspace-write";
    params["serviceName"] = "quillmarrow";
    if (config.config)
        params["config"] = *config.config;
    return params;
}

// Works on a copy, so a read-only turn leaves the session's settings as they were for the next
// one. Passing false does not lift a read_only flag already set in the session.
CodexSessionConfig codex_turn_settings(const CodexSessionConfig& session, bool read_only)
{
    CodexSessionConfig turn = session;
    if (read_only) {
        turn.read_only = true;
        turn.network_access = false;
        // With "never" the turn cannot ask for approval to step outside its read-only sandbox.
        turn.approval_policy = CodexApprovalPolicy::never;
        turn.config.reset();
    }
    return turn;
}

json::object codex_turn_start_request(std::uint64_t id, std::string_view thread_id, std::string_view prompt,
                                      const CodexSessionConfig& turn)
{
    json::object params;
    params["threadId"] = thread_id;
    params["input"] = json::array{json::object{{"type", "text"}, {"text", prompt}}};
    params["cwd"] = path_text(turn.cwd);
    params["approvalPolicy"] = codex_approval_policy_word(turn.approval_policy);
    // Policy, directory, model and effort are sent with each turn, so a change in the settings
    // applies without a new thread.
    params["sandboxPolicy"] = sandbox_policy(turn);
    if (turn.model)
        params["model"] = *turn.model;
    if (turn.effort)
        params["effort"] = *turn.effort;
    return codex_request(id, "turn/start", std::move(params));
}

json::object codex_turn_interrupt_request(std::uint64_t id, std::string_view thread_id, std::string_view turn_id)
{
    return codex_request(id, "turn/interrupt", json::object{{"threadId", thread_id}, {"turnId", turn_id}});
}

// Maps the accepted spellings to the three words sent in replies: "accept-for-session" becomes
// "acceptForSession", while "reject" and "cancel" become "decline". An unknown word is passed
// through unchanged, and matching is case-sensitive.
std::string codex_decision_word(std::string_view decision)
{
    if (decision == "accept")
        return "accept";
    if (decision == "accept-for-session" || decision == "acceptForSession")
        return "acceptForSession";
    if (decision == "decline" || decision == "reject" || decision == "cancel" || decision == "canceled" ||
        decision == "cancelled")
        return "decline";
    return std::string(decision);
}

// The id is echoed as the JSON value it arrived as, so a string id stays a string and a number
// stays a number.
json::object codex_approval_response(const json::value& request_id, std::string_view decision)
{
    return json::object{{"jsonrpc", "2.0"},
                        {"id", request_id},
                        {"result", json::object{{"decision", codex_decision_word(decision)}}}};
}

// Writes one message as one line, blocking until all of it is written. Encoding comes first, so a
// message that is too long or cannot be serialised puts no bytes in the pipe; a failed write may
// leave part of a line there.
Result<void, CodexWriteError> write_codex_message(int input, const json::object& message)
{
    if (input < 0)
        return tl::unexpected(CodexWriteError::no_input);
    auto encoded = bounded_json_text(message, MAX_CODEX_MESSAGE_BYTES);
    if (!encoded)
        return tl::unexpected(encoded.error() == JsonTextFailure::too_long ? CodexWriteError::too_long
                                                                           : CodexWriteError::serialization_failed);
    std::string text = std::move(*encoded);
    // Serialised JSON escapes line breaks inside strings, so this one marks the end of the
    // message. It is added after the length check and is not counted in it.
    text.push_back('\n');
    std::string_view rest(text);
    while (!rest.empty()) {
        ssize_t n = ::write(input, rest.data(), rest.size());
        // A signal that interrupts the write before any byte is taken is no failure, so the same
        // bytes are tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too: the remainder would not shrink and the loop would never end.
        if (n <= 0)
            return tl::unexpected(CodexWriteError::write_failed);
        // A pipe may take only part: after 4096 of 10000 bytes, the next round starts at the
        // remaining 5904.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Waits for the answer to one request. Whatever else arrives meanwhile, events and answers to
// other ids alike, is taken off the channel and dropped, so call it only when those can be lost.
Result<json::value, std::string> await_codex_response(CodexChannel::Consumer& messages, std::uint64_t id,
                                                      std::chrono::milliseconds timeout)
{
    // One deadline covers the whole wait, so a stream of unrelated messages cannot extend it. A
    // timeout of zero fails without looking at the channel.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return tl::unexpected(std::string("no response in time"));
        std::optional<ProviderEvent> message;
        auto status = messages.receive_for(message,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        if (status == ReceiveStatus::disconnected)
            return tl::unexpected(std::string("app server output closed"));
        // The cast rounds down, so a wait can end just before the deadline; the check at the top
        // of the loop decides.
        if (status == ReceiveStatus::empty)
            continue;
        const auto* response = std::get_if<provider_events::Response>(&*message);
        if (!response)
            continue;
        const json::value& got = response->value;
        // Boost.JSON parses a small id such as 7 as a signed integer, so both kinds are compared.
        // The sign test comes before the cast, as -1 would otherwise turn into the largest
        // unsigned id.
        bool matches = (got.is_uint64() && got.as_uint64() == id) ||
                       (got.is_int64() && got.as_int64() >= 0 && static_cast<std::uint64_t>(got.as_int64()) == id);
        if (!matches)
            continue;
        // An answer with neither error nor payload also counts as an error, which keeps the
        // dereference below valid.
        if (response->error || !response->payload)
            return tl::unexpected(std::string("error response"));
        return *response->payload;
    }
}

// Reads thread.id from a start result, checking the type at each level. A missing, non-string or
// empty id, or one over 512 bytes, gives nullopt instead of an exception.
std::optional<std::string> codex_started_thread_id(const json::value& result)
{
    const auto* object = result.if_object();
    if (!object)
        return std::nullopt;
    const auto* thread = object->if_contains("thread");
    if (!thread || !thread->is_object())
        return std::nullopt;
    const auto* id = thread->as_object().if_contains("id");
    if (!id || !id->is_string() || id->as_string().empty() || id->as_string().size() > 512)
        return std::nullopt;
    return std::string(id->as_string());
}

}  // namespace qm
