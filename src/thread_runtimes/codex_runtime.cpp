// The Codex driver of a thread runtime: checks and prepares the worktree,
// starts the app server, establishes the Codex thread (resumed when one is
// stored), then serves the command channel and the app server's messages in
// one loop until the runtime ends.

#include "agent_launch/mcp_launch.h"
#include "common/log.h"
#include "common/own_executable.h"
#include "common/pipe_write.h"
#include "plugins/plugin_authorization.h"
#include "thread_runtimes/codex_client.h"
#include "thread_runtimes/event_recording.h"
#include "thread_runtimes/runtime_commands.h"
#include "thread_runtimes/runtime_environment.h"
#include "threads/thread_records.h"

#include <boost/json/serialize.hpp>

#include <thread>

namespace qm {

namespace json = boost::json;
namespace pe = provider_events;

namespace {

using Clock = std::chrono::steady_clock;

// The longest one pass of the loop waits for a command. The app server's messages are polled
// without waiting, so this is also the longest idle pause before a new one is noticed.
constexpr std::chrono::milliseconds COMMAND_WAIT{25};

// The browser tool server as Codex configuration: {"mcp_servers": {...}}.
std::optional<json::object> codex_thread_browser_config(const CodexSessionConfig& session,
                                                        const std::filesystem::path& data_directory,
                                                        std::string_view thread_id)
{
    auto program = own_executable();
    if (!program)
        return std::nullopt;
    auto launch = new_browser_mcp_launch(program->string(), (data_directory / "browser-broker.json").string(),
                                         std::string(thread_id), session.cwd.string());
    // The launch names a root of its own. If it differs from the session's directory, the browser
    // tools would work for another directory than the agent, so there is no configuration at all.
    if (!launch || std::filesystem::path(launch->root) != session.cwd)
        return std::nullopt;
    json::object server{
        {"command", launch->executable},
        {"args", json::array{std::string(BROWSER_MCP_SWITCH)}},
        {"env", json::object{{"QUILLMARROW_BROWSER_ROOT", launch->root},
                             {"QUILLMARROW_BROWSER_SESSION", launch->session},
                             {"QUILLMARROW_BROWSER_STATE_FILE", launch->state_file}}},
        {"default_tools_approval_mode", "approve"},
        {"startup_timeout_sec", 15},
        {"required", true},
    };
    json::object config{{"mcp_servers", json::object{{std::string(BROWSER_MCP_SERVER), std::move(server)}}}};
    // The limit applies to the serialized text, so quotes and escapes count. A configuration above
    // 32,768 bytes is refused whole, and start() then fails the thread.
    if (json::serialize(config).size() > 32'768)
        return std::nullopt;
    return config;
}

// Holds references to the inputs and their services, so both must outlive the object. session_ is
// the baseline from which each turn's settings are copied, and state_ is shared with the recording
// functions, which set and clear the current turn in it.
class CodexRuntime {
public:
    explicit CodexRuntime(ThreadRuntimeInputs& inputs)
        : inputs_(inputs), services_(inputs.services), thread_id_(inputs.thread.id)
    {
    }

    void run()
    {
        // Has to come before start(), which does the first write. By default, writing to a pipe
        // whose reader has exited ends the process with SIGPIPE; with the signal blocked, the
        // write reports an error and send() returns false.
        block_sigpipe_on_this_thread();
        if (!start())
            return;
        loop();
    }

    // Runs on each way out of run(), also when the handshake failed, so a started app server does
    // not outlive the runtime. server_ is null when start() gave up before spawning one.
    ~CodexRuntime()
    {
        if (server_)
            stop_codex_app_server(*server_);
    }

private:
    // Marks the thread failed and announces it, but does not end the runtime: the caller has to
    // return false, or leave the loop, after it.
    void fail(std::string_view message, std::string_view detail = {})
    {
        fail_workspace_thread(services_, thread_id_, message, detail);
    }

    // Checks what lies on disk and fills session_ before the app server is spawned, so a missing
    // worktree or bad Git metadata costs no process. False means that a failure has been reported
    // and the loop must not run.
    bool start()
    {
        const auto& thread = inputs_.thread;
        update_thread_status_and_notify(services_, thread_id_, WorkspaceThreadStatus::starting);
        auto worktree = resolve_existing_directory(thread.worktree_path);
        if (!worktree) {
            fail("The isolated thread worktree is unavailable.");
            return false;
        }
        auto environment = prepare_thread_runtime_environment(services_.data_directory, thread.workspace_id, thread_id_,
                                                              "codex", *worktree);
        if (!environment) {
            log::warn("codex runtime", environment.error());
            fail("The isolated thread runtime is unavailable.");
            return false;
        }
        auto roots = check_thread_git_metadata(thread.branch_name, *worktree);
        if (!roots) {
            log::warn("codex runtime", roots.error());
            fail("The isolated thread Git metadata is unavailable.");
            return false;
        }
        session_.cwd = *worktree;
        // Keeps the stored and the resolved spelling, which differ when the stored path goes
        // through a symbolic link. A path in a file change may begin with either, and both are
        // needed to make it relative to the worktree.
        state_.worktree_roots = {thread.worktree_path, worktree->string()};
        session_.git_write_roots = std::move(*roots);
        session_.model = thread.model;
        session_.effort = thread.effort;
        session_.runtime = std::move(*environment);
        apply_codex_permission_mode(session_, thread.permission_mode == ThreadPermissionMode::yolo);
        // The callback is optional, so it is tested before it is called. When the broker runs but
        // cannot be configured, the thread fails instead of starting without its browser tools;
        // when it does not run, config stays empty and no connectors are added either.
        if (services_.browser_broker_running && services_.browser_broker_running()) {
            auto config = codex_thread_browser_config(session_, services_.data_directory, thread_id_);
            if (!config) {
                fail(browser_bridge_unavailable_text());
                return false;
            }
            session_.config = std::move(*config);
            // The thread's connectors join the browser tool server.
            auto program = own_executable();
            if (services_.assigned_connectors && program) {
                auto servers = services_.assigned_connectors(thread_id_, program->string(), session_.cwd.string());
                // as_object() throws on anything but an object. It relies on
                // codex_thread_browser_config having put an object under this key.
                auto& listed = (*session_.config)["mcp_servers"].as_object();
                for (auto& [name, entry] : codex_mcp_servers_config(servers))
                    listed[name] = std::move(entry);
            }
        }
        auto server = spawn_codex_app_server(inputs_.agent_program, *worktree, session_.runtime.environment);
        if (!server) {
            log::warn("codex runtime", server.error());
            fail("Codex could not start for this thread.");
            return false;
        }
        server_ = std::move(*server);
        // The order is part of the protocol: no thread request may go out before the handshake is
        // through, and a failed handshake skips the second step.
        return handshake() && establish_session();
    }

    // Needs server_, so it may be called only once start() has stored the app server.
    bool send(const json::object& message) { return bool(write_codex_message(server_->input.get(), message)); }

    // Blocks until the answer to its id arrives or the default 30 seconds have passed, and
    // discards other messages meanwhile. It is therefore used only during start-up; the loop
    // writes with send() and meets the responses in handle_message().
    Result<json::value, std::string> request(std::string_view method, json::object params)
    {
        auto id = ids_.next();
        if (!send(codex_request(id, method, std::move(params))))
            return tl::unexpected(std::string("write failed"));
        return await_codex_response(server_->messages, id);
    }

    bool handshake()
    {
        // The notification may follow only a successful initialize response; the || stops at the
        // first failure.
        if (!request("initialize", codex_initialize_params()) || !send(codex_initialized_notification())) {
            fail("Codex could not initialize this thread.");
            return false;
        }
        return true;
    }

    bool establish_session()
    {
        const auto& stored = inputs_.thread.provider_session_id;
        // An empty stored id counts as none and leads to a new Codex thread.
        if (stored && !stored->empty()) {
            auto params = codex_thread_params(session_);
            params["threadId"] = *stored;
            // A failed resume fails the thread and leaves the stored id as it was. It does not
            // fall back to thread/start, which would silently begin a conversation without the
            // earlier turns.
            if (!request("thread/resume", std::move(params))) {
                fail("Codex could not resume this thread.");
                return false;
            }
            codex_thread_id_ = *stored;
        } else {
            auto result = request("thread/start", codex_thread_params(session_));
            if (!result) {
                fail("Codex could not create this thread.");
                return false;
            }
            auto id = codex_started_thread_id(*result);
            if (!id) {
                fail("Codex returned an invalid thread session.");
                return false;
            }
            codex_thread_id_ = *id;
            // Saved as soon as it is known, so that a later runtime of this thread takes the
            // resume branch above. A save that fails is logged and does not stop this runtime.
            save_thread_session_id(services_, thread_id_, *id);
        }
        mark_thread_ready_and_notify(services_, thread_id_);
        (void)set_workspace_thread_error(*services_.database, thread_id_, std::nullopt);
        return true;
    }

    void clear_turn_marks()
    {
        state_.output = CommandOutputTails{};
        turn_requested_ = false;
        interrupt_pending_ = false;
    }

    // Dereferences current_turn, so a caller must have checked that a turn is set.
    void send_interrupt()
    {
        (void)send(codex_turn_interrupt_request(ids_.next(), codex_thread_id_, *state_.current_turn));
    }

    // Text still buffered is stored; it is not announced any more.
    void flush_text_quietly()
    {
        flush_text_into_batch(services_, thread_id_, state_);
        // The events in the batch are in the database already, because record_thread_event stores
        // each before returning it. Clearing loses only their announcement.
        state_.batch.clear();
    }

    // False once the runtime must end.
    bool handle_message(ProviderEvent message)
    {
        // Codex's own words for a failure travel beside the fixed sentence.
        if (const auto* response = std::get_if<pe::Response>(&message); response && response->error) {
            // The detail is used only when the error is an object with a string "message"; any
            // other shape leaves the fixed sentence alone. This also ends the runtime for a
            // rejected turn start or interrupt, whose responses nobody waits for.
            const auto* error = response->error->if_object();
            const auto* text = error ? error->if_contains("message") : nullptr;
            fail("Codex rejected the thread operation.", text && text->is_string() ? text->as_string() : "");
            return false;
        }
        // Codex reports a dropped stream as an error it will retry itself;
        // the turn goes on and only a final error fails the thread.
        if (const auto* error = std::get_if<pe::Error>(&message); error && !error->will_retry) {
            fail("The Codex thread failed.", error->message);
            return false;
        }
        // Returns before the text flush below, so that pieces of command output do not cut the
        // streamed text into many small events.
        if (const auto* output = std::get_if<pe::CommandOutput>(&message)) {
            append_command_output(state_.output, output->item_id, output->text);
            return true;
        }
        if (buffer_streamed_delta(state_.text, message))
            return true;
        // Text that came before this message must be recorded before it, and under the turn it
        // belongs to: record_codex_message may set or end the current turn.
        flush_text_into_batch(services_, thread_id_, state_);
        std::optional<std::string> finished_item;
        if (const auto* done = std::get_if<pe::ActivityCompleted>(&message))
            finished_item = done->item_id;
        if (const auto* done = std::get_if<pe::ToolCompleted>(&message))
            finished_item = done->item_id;
        if (finished_item) {
            // Output not yet stored goes in before the item's end forgets its tail; the
            // timed flush may not have come round yet (an approval answered at once).
            if (state_.output.changed.contains(*finished_item))
                for (auto& event : flush_command_output(state_.output, services_, thread_id_, state_.current_turn))
                    state_.batch.push_back(std::move(event));
            // Follows the flush, which reads the tails. Further output under the same id would
            // begin with an empty tail and a new redactor.
            state_.output.tails.erase(*finished_item);
            state_.output.changed.erase(*finished_item);
            state_.output.secrets.erase(*finished_item);
        }
        // False means that the failure has been reported already, so fail() is not called a second
        // time.
        if (!record_codex_message(services_, thread_id_, message, state_))
            return false;
        // Checked after recording, when current_turn is up to date. An interrupt that arrives
        // between the turn request and its response sets interrupt_pending_; the response brings
        // the turn id, and the interrupt goes out here.
        if (!state_.current_turn)
            clear_turn_marks();
        else if (interrupt_pending_) {
            send_interrupt();
            interrupt_pending_ = false;
        }
        return true;
    }

    // False once the runtime must end.
    bool handle_command(ThreadRuntimeCommand command)
    {
        if (auto* turn = std::get_if<RuntimeTurn>(&command)) {
            // One turn at a time: a turn command that comes while a turn runs is ignored.
            if (state_.current_turn)
                return true;
            // Model and effort stay in session_ and so hold for later turns too, while read-only
            // goes only into the copy made for this turn.
            session_.model = turn->model;
            session_.effort = turn->effort;
            auto settings = codex_turn_settings(session_, turn->read_only.has_value());
            if (!send(codex_turn_start_request(ids_.next(), codex_thread_id_, turn->prompt, settings))) {
                fail("Codex could not start the next turn.");
                return false;
            }
            update_thread_status_and_notify(services_, thread_id_, WorkspaceThreadStatus::running);
            turn_requested_ = true;
            return true;
        }
        // Nothing is sent to Codex now. The new values reach it with the next turn, whose settings
        // are copied from session_; without a permission mode in the change, the present one
        // stays.
        if (auto* change = std::get_if<ThreadSettingsChange>(&command)) {
            session_.model = change->model;
            session_.effort = change->effort;
            if (change->permission_mode)
                apply_codex_permission_mode(session_, *change->permission_mode == ThreadPermissionMode::yolo);
            return true;
        }
        // Codex needs the turn id to interrupt. With a turn requested but its id still unknown,
        // the wish is kept for handle_message(); with neither, there is nothing to stop.
        if (std::holds_alternative<ThreadInterrupt>(command)) {
            if (state_.current_turn)
                send_interrupt();
            else if (turn_requested_)
                interrupt_pending_ = true;
            return true;
        }
        if (auto* decision = std::get_if<ThreadApprovalDecision>(&command)) {
            flush_text_into_batch(services_, thread_id_, state_);
            auto pending = state_.pending_approvals.find(decision->request_id);
            // The first answer erases the entry and the end of a turn clears the map, so a
            // repeated or late decision sends nothing.
            if (pending == state_.pending_approvals.end())
                return true;
            // Copied out before the erase invalidates the iterator. This is the id as Codex sent
            // it: the number 7 is found under the text "7" but must go back as a number.
            json::value codex_id = pending->second;
            state_.pending_approvals.erase(pending);
            (void)send(codex_approval_response(codex_id, decision->decision));
            WorkspaceThreadEvent fields;
            fields.kind = CanonicalEventKind::approval_resolved;
            fields.title = "Approval resolved";
            fields.text = decision->decision;
            fields.status = "resolved";
            fields.payload = json::object{{"decision", decision->decision}, {"requestId", decision->request_id}};
            if (auto event = record_thread_event(services_, thread_id_, std::move(fields)))
                state_.batch.push_back(std::move(*event));
            update_thread_status_and_notify(services_, thread_id_, WorkspaceThreadStatus::running);
            return true;
        }
        // The text is stored before the reply goes out; the false result then ends the loop, and
        // the destructor stops the app server.
        if (auto* reload = std::get_if<RuntimeReloadCapabilities>(&command)) {
            flush_text_quietly();
            reload->reply.send(std::monostate{});
            return false;
        }
        // The remaining commands end the runtime without marking the thread failed.
        flush_text_quietly();
        return false;
    }

    // Messages come first: each one leads back to the next receive, and only when none is waiting
    // are due buffers flushed, the batch announced and a command awaited. Events of messages that
    // arrive together thus go out in one update.
    void loop()
    {
        while (true) {
            std::optional<ProviderEvent> message;
            auto status = server_->messages.try_receive(message);
            if (status == ReceiveStatus::disconnected) {
                // The remaining text is recorded and announced before the failure, so that it
                // stands ahead of the failure event.
                flush_text_into_batch(services_, thread_id_, state_);
                store_and_emit_thread_events(services_, thread_id_, state_.batch);
                fail("The Codex thread connection closed.");
                return;
            }
            if (status == ReceiveStatus::item) {
                if (!handle_message(std::move(*message)))
                    return;
                continue;
            }
            flush_due_buffers(services_, thread_id_, state_);
            store_and_emit_thread_events(services_, thread_id_, state_.batch);
            std::optional<ThreadRuntimeCommand> command;
            auto command_status = inputs_.commands.receive_for(command, COMMAND_WAIT);
            if (command_status == ReceiveStatus::disconnected)
                return;
            if (command_status == ReceiveStatus::item && !handle_command(std::move(*command)))
                return;
        }
    }

    ThreadRuntimeInputs& inputs_;
    const ThreadRuntimeServices& services_;
    std::string thread_id_;
    CodexSessionConfig session_;
    std::unique_ptr<CodexAppServer> server_;
    CodexRequestIds ids_;
    // Codex's own id for the thread, unlike thread_id_, which names it in the database. It is set
    // by establish_session() before the loop first uses it.
    std::string codex_thread_id_;
    ThreadTurnState state_;
    // True from the written turn request until a message leaves no current turn; it covers the gap
    // in which the turn's id is not known yet.
    bool turn_requested_ = false;
    bool interrupt_pending_ = false;
};

}  // namespace

// Blocks until the runtime ends; the app server is stopped before it returns.
void run_codex_thread_runtime(ThreadRuntimeInputs& inputs)
{
    CodexRuntime runtime(inputs);
    runtime.run();
}

}  // namespace qm
