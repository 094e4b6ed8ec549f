// The driver of every thread whose agent is not Codex: one agent process per
// turn, its output read line by line, translated into thread events as the
// turn goes; between turns only the agent's session id (to resume the
// conversation) and the permission mode carry over.

#include "agents/agent_facts.h"
#include "common/log.h"
#include "common/own_executable.h"
#include "common/text.h"
#include "common/uuid.h"
#include "thread_runtimes/event_recording.h"
#include "thread_runtimes/runner_launch.h"
#include "thread_runtimes/runtime_commands.h"
#include "thread_runtimes/runtime_environment.h"
#include "threads/thread_records.h"

#include <thread>

namespace qm {

namespace pe = provider_events;

namespace {

using Clock = std::chrono::steady_clock;

// This wait for a command is also the only pause in run_turn's main loop, so agent output and the
// process exit are noticed up to about 25 ms late.
constexpr std::chrono::milliseconds RUNNER_COMMAND_WAIT{25};
// An upper bound: the drain after the exit stops earlier once the readers' channel is
// disconnected.
constexpr std::chrono::milliseconds FINAL_DRAIN{250};

bool is_served_agent(AgentKind agent)
{
    auto runner = agent_facts(agent).thread.runner;
    return runner == ThreadRunner::claude || runner == ThreadRunner::opencode || runner == ThreadRunner::generic;
}

// An id is kept only if it has 1 to 512 bytes and no control characters. The scan goes by code
// point, not by byte: "À" is C3 80 in UTF-8, and its second byte alone would look like a control
// in 0x80 to 0x9F. An id ending in a newline (0x0A) is refused.
bool is_storable_session(std::string_view id)
{
    if (id.empty() || id.size() > 512)
        return false;
    std::size_t pos = 0;
    while (pos < id.size()) {
        char32_t c = next_code_point(id, pos);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return false;
    }
    return true;
}

// Serves two callers: start() only tests that a launch can be built and drops it, while run_turn
// builds one anew for each turn. Empty when the path of the running program cannot be found.
std::optional<BrowserMcpLaunch> prepare_thread_tool_servers(const std::filesystem::path& data_directory,
                                                            const std::string& thread_id, const std::string& worktree)
{
    auto program = own_executable();
    if (!program)
        return std::nullopt;
    return new_browser_mcp_launch(program->string(), (data_directory / "browser-broker.json").string(), thread_id,
                                  worktree);
}

void stop_turn_process(RunningTurn& turn)
{
    // An interrupted or reloading turn comes through here twice, first directly and then through
    // release_running_turn, so kill_and_reap has to accept a process that is already gone.
    if (turn.child)
        turn.child->kill_and_reap();
}

// The process is dead and reaped; the readers end with its pipes and are
// not waited for.
void release_running_turn(std::unique_ptr<RunningTurn> turn)
{
    if (!turn)
        return;
    stop_turn_process(*turn);
    turn->messages.reset();
    // The turn is destroyed when this function returns, and a std::thread still joinable at that
    // point would terminate the program; hence both readers are detached before then.
    turn->stdout_reader.detach();
    turn->stderr_reader.detach();
}

// Tells run() whether to take the next command or to return. A turn that merely failed or was
// interrupted still gives ready; end_runner stands for a failed thread, a shutdown, a reload or a
// closed command channel.
enum class TurnEnd { ready, end_runner };

class GenericRunner {
public:
    explicit GenericRunner(ThreadRuntimeInputs& inputs)
        : inputs_(inputs), services_(inputs.services), thread_id_(inputs.thread.id),
          permission_mode_(inputs.thread.permission_mode), session_id_(inputs.thread.provider_session_id)
    {
        // An empty stored id counts as no session, so a launch sees either a real id or none.
        if (session_id_ && session_id_->empty())
            session_id_.reset();
    }

    // Commands are taken one at a time until the channel gives none or one of them ends the
    // runner. While a turn runs, run_turn reads the same channel itself. An interrupt that arrives
    // between turns matches no branch and has no effect.
    void run()
    {
        if (!start())
            return;
        while (auto command = next_command()) {
            if (auto* turn = std::get_if<RuntimeTurn>(&*command)) {
                if (run_turn(*turn) == TurnEnd::end_runner)
                    return;
            } else if (auto* change = std::get_if<ThreadSettingsChange>(&*command)) {
                if (change->permission_mode)
                    permission_mode_ = *change->permission_mode;
            } else if (auto* reload = std::get_if<RuntimeReloadCapabilities>(&*command)) {
                reload->reply.send(std::monostate{});
                return;
            } else if (std::holds_alternative<RuntimeShutdown>(*command)) {
                return;
            }
        }
    }

private:
    std::optional<ThreadRuntimeCommand> next_command()
    {
        if (queued_turn_) {
            ThreadRuntimeCommand command = std::move(*queued_turn_);
            // Moving out of an optional leaves it engaged, so without this reset the same turn
            // would be handed out again and again.
            queued_turn_.reset();
            return command;
        }
        return inputs_.commands.receive();
    }

    // The steps run from the cheapest check to the announcement that the thread is ready. Each
    // failure marks the thread failed and returns false, and run() then takes no command at all.
    bool start()
    {
        const auto& thread = inputs_.thread;
        if (!is_served_agent(thread.agent)) {
            fail_workspace_thread(services_, thread_id_, "This agent does not support workspace threads yet.");
            return false;
        }
        agent_directory_ = std::string(agent_kind_id(thread.agent));
        auto environment = prepare_thread_runtime_environment(services_.data_directory, thread.workspace_id, thread_id_,
                                                              agent_directory_, thread.worktree_path);
        if (!environment) {
            // The cause goes to the log only; the thread shows the fixed message below.
            log::warn("thread runner", environment.error());
            fail_workspace_thread(services_, thread_id_, "The isolated thread runtime is unavailable.");
            return false;
        }
        environment_ = std::move(*environment);
        // The broker is looked at once per runner. If the callback is unset or says no, broker_
        // stays false and turns are launched without browser tools, even if a broker appears
        // later.
        if (services_.browser_broker_running && services_.browser_broker_running()) {
            if (!parse_uuid(thread_id_) ||
                !prepare_thread_tool_servers(services_.data_directory, thread_id_, thread.worktree_path)) {
                fail_workspace_thread(services_, thread_id_, browser_bridge_unavailable_text());
                return false;
            }
            broker_ = true;
        }
        (void)set_workspace_thread_error(*services_.database, thread_id_, std::nullopt);
        mark_thread_ready_and_notify(services_, thread_id_);
        return true;
    }

    // A message as the runner records it: the agent's own turn start is
    // dropped, turn ends carry the runner's turn id.
    std::optional<ProviderEvent> convert(ProviderEvent message, const std::string& turn_id)
    {
        // run_turn has already recorded a start under its own turn id; letting the agent's through
        // would record a second one.
        if (std::holds_alternative<pe::TurnStarted>(message))
            return std::nullopt;
        if (auto* done = std::get_if<pe::TurnCompleted>(&message))
            done->turn_id = turn_id;
        else if (auto* stopped = std::get_if<pe::TurnStopped>(&message))
            stopped->turn_id = turn_id;
        else if (auto* failed = std::get_if<pe::TurnFailed>(&message))
            failed->turn_id = turn_id;
        // An error the agent does not retry ends its turn with its own words
        // (OpenCode's API error), rather than with the exit that follows it.
        if (auto* error = std::get_if<pe::Error>(&message);
            error && !error->will_retry && !is_retry_notice_text(error->message))
            return pe::TurnFailed{thread_id_, turn_id,
                                  error->message.empty() ? std::nullopt : std::optional<std::string>(error->message)};
        // Everything else passes unchanged, including an error that will be retried or reads as a
        // retry notice: it is recorded as an error and does not end the turn.
        return message;
    }

    void take_session(const std::optional<std::string>& session)
    {
        // An agent may repeat its session id in many messages; comparing first means the database
        // is written only when the id changes. The new id is used from the next launch on.
        if (!session || !is_storable_session(*session) || session == session_id_)
            return;
        session_id_ = *session;
        save_thread_session_id(services_, thread_id_, *session);
    }

    // False once the thread was failed.
    bool handle(ReaderResult result, const std::string& turn_id, ThreadTurnState& state, bool& ended, bool final)
    {
        // Taken before convert(), so a session id that arrives with the dropped turn start is
        // still kept.
        take_session(result.session_id);
        auto message = convert(std::move(result.message), turn_id);
        if (!message)
            return true;
        if (std::holds_alternative<pe::TurnCompleted>(*message) || std::holds_alternative<pe::TurnStopped>(*message) ||
            std::holds_alternative<pe::TurnFailed>(*message))
            ended = true;
        // During the turn, command output collects in the timed tails that flush_due_buffers
        // empties. After the exit run_turn no longer calls that function, so output read in the
        // final drain takes the same path as the other messages.
        if (!final)
            if (const auto* output = std::get_if<pe::CommandOutput>(&*message)) {
                append_command_output(state.output, output->item_id, output->text);
                return true;
            }
        if (buffer_streamed_delta(state.text, *message))
            return true;
        // Text streamed so far goes first, also when the turn's end is read
        // after the process exited: it belongs inside the turn.
        flush_text_into_batch(services_, thread_id_, state);
        return record_codex_message(services_, thread_id_, *message, state);
    }

    std::string claude_failure(const RunningTurn& turn)
    {
        if (!turn.stderr_tail)
            return {};
        // The stderr reader is not joined and may still be writing, so the tail is read under its
        // lock, which is held until the cleaned text has been made.
        auto tail = turn.stderr_tail->lock();
        return clean_stderr_text(*tail);
    }

    // Records the start, launches the process, polls output, commands and exit in one loop, drains
    // what is left and records an end if the agent gave none. Once the launch has succeeded, each
    // way out must go through release_running_turn, or the process and its readers are left
    // behind.
    TurnEnd run_turn(const RuntimeTurn& request)
    {
        auto uuid = new_uuid_v4();
        // If no UUID can be made, the thread's id stands in, so the turn's events still carry an
        // id.
        std::string turn_id = uuid ? uuid->hyphenated() : thread_id_;
        ThreadTurnState state;
        state.worktree_roots = {inputs_.thread.worktree_path};
        if (auto resolved = resolve_existing_directory(inputs_.thread.worktree_path))
            state.worktree_roots.push_back(resolved->string());
        record_codex_message(services_, thread_id_, pe::TurnStarted{thread_id_, turn_id}, state);
        update_thread_status_and_notify(services_, thread_id_, WorkspaceThreadStatus::running);

        ThreadTurnLaunch launch;
        launch.agent = inputs_.thread.agent;
        launch.program = inputs_.agent_program;
        launch.thread_id = thread_id_;
        launch.worktree = inputs_.thread.worktree_path;
        launch.provider_id = inputs_.thread.provider_id;
        // A copy taken at launch: a settings change that arrives during this turn changes
        // permission_mode_ and applies to the next one.
        launch.permission_mode = permission_mode_;
        launch.session_id = session_id_;
        launch.environment = environment_.environment;
        launch.data_directory = services_.data_directory;
        launch.prompt = request.prompt;
        launch.model = request.model;
        launch.effort = request.effort;
        launch.read_only = request.read_only;
        if (services_.assigned_skills)
            launch.skills = [this] { return services_.assigned_skills(thread_id_); };
        if (broker_) {
            launch.browser = prepare_thread_tool_servers(services_.data_directory, thread_id_, launch.worktree);
            // A failure to attach the connectors clears the launch, so it ends in the same branch
            // as a launch that could not be built.
            if (launch.browser && services_.assigned_connectors &&
                !attach_plugin_mcp_servers(*launch.browser,
                                           services_.assigned_connectors(thread_id_, launch.browser->executable,
                                                                         launch.worktree)))
                launch.browser.reset();
            if (!launch.browser) {
                // The recorded turn start is announced before the failure, which keeps the events
                // in order for listeners.
                store_and_emit_thread_events(services_, thread_id_, state.batch);
                fail_workspace_thread(services_, thread_id_, browser_bridge_unavailable_text());
                return TurnEnd::end_runner;
            }
        }
        auto launched = launch_thread_turn(launch);
        if (!launched) {
            store_and_emit_thread_events(services_, thread_id_, state.batch);
            fail_workspace_thread(services_, thread_id_, launched.error());
            return TurnEnd::end_runner;
        }
        auto turn = std::move(*launched);
        bool ended = false;
        std::optional<int> exit_status;
        while (!exit_status) {
            while (true) {
                std::optional<ReaderMessage> message;
                if (turn->messages.try_receive(message) != ReceiveStatus::item)
                    break;
                // Anything other than a result ends this round of reading; the outer loop goes on
                // until the process has exited.
                auto* result = std::get_if<ReaderResult>(&*message);
                if (!result)
                    break;
                if (!handle(std::move(*result), turn_id, state, ended, false)) {
                    release_running_turn(std::move(turn));
                    return TurnEnd::end_runner;
                }
            }
            // Reached once per round, so text due after 150 ms normally goes out between about 150
            // and 175 ms after the last flush.
            flush_due_buffers(services_, thread_id_, state);
            store_and_emit_thread_events(services_, thread_id_, state.batch);

            std::optional<ThreadRuntimeCommand> command;
            auto status = inputs_.commands.receive_for(command, RUNNER_COMMAND_WAIT);
            if (status == ReceiveStatus::disconnected) {
                release_running_turn(std::move(turn));
                return TurnEnd::end_runner;
            }
            if (status == ReceiveStatus::item) {
                if (auto* change = std::get_if<ThreadSettingsChange>(&*command)) {
                    if (change->permission_mode)
                        permission_mode_ = *change->permission_mode;
                } else if (auto* next = std::get_if<RuntimeTurn>(&*command)) {
                    // The thread shows idle as soon as the agent reports the
                    // end of its turn, while its process may still be
                    // finishing: a message sent then runs next, never lost.
                    if (ended && !queued_turn_)
                        queued_turn_ = std::move(*next);
                } else if (std::holds_alternative<ThreadInterrupt>(*command)) {
                    // The order matters: the process is killed first so that it does no further
                    // work, then the buffered text is recorded ahead of the stop event, so that it
                    // lies inside the turn. The runner stays alive and can resume the session with
                    // the next message.
                    stop_turn_process(*turn);
                    flush_text_into_batch(services_, thread_id_, state);
                    record_codex_message(services_, thread_id_, pe::TurnStopped{thread_id_, turn_id}, state);
                    store_and_emit_thread_events(services_, thread_id_, state.batch);
                    release_running_turn(std::move(turn));
                    return TurnEnd::ready;
                } else if (auto* reload = std::get_if<RuntimeReloadCapabilities>(&*command)) {
                    // Stopped before the reply, so whoever waits for the answer finds the agent
                    // process already ended.
                    stop_turn_process(*turn);
                    reload->reply.send(std::monostate{});
                    release_running_turn(std::move(turn));
                    return TurnEnd::end_runner;
                } else if (std::holds_alternative<RuntimeShutdown>(*command)) {
                    release_running_turn(std::move(turn));
                    return TurnEnd::end_runner;
                }
            }
            auto polled = turn->child->poll_exit();
            // Here the poll itself failed. A process that is still running gives a successful poll
            // with an empty inner value, which keeps the loop going.
            if (!polled) {
                fail_workspace_thread(services_, thread_id_, "The selected agent thread connection closed.");
                release_running_turn(std::move(turn));
                return TurnEnd::end_runner;
            }
            exit_status = *polled;
        }

        // What the readers still bring within a short while after the exit.
        auto deadline = Clock::now() + FINAL_DRAIN;
        // The readers run on their own threads and can deliver the last lines after the exit was
        // seen. The time limit is needed because a descendant process that inherited the pipe can
        // hold it open.
        while (Clock::now() < deadline) {
            std::optional<ReaderMessage> message;
            auto status = turn->messages.try_receive(message);
            if (status == ReceiveStatus::disconnected)
                break;
            if (status == ReceiveStatus::empty) {
                // Keeps the wait from spinning: at 10 ms a sleep, an idle drain looks about 25
                // times in its 250 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (auto* result = std::get_if<ReaderResult>(&*message))
                if (!handle(std::move(*result), turn_id, state, ended, true)) {
                    release_running_turn(std::move(turn));
                    return TurnEnd::end_runner;
                }
        }
        flush_text_into_batch(services_, thread_id_, state);
        // Only one end is recorded per turn: this applies when the agent reported none. Status 0
        // then counts as completed. With status 1, a Claude turn whose cleaned stderr is "no
        // login" fails with "Claude Code: no login"; with empty stderr or another family it gets
        // the fixed sentence.
        if (!ended) {
            if (*exit_status == 0) {
                record_codex_message(services_, thread_id_, pe::TurnCompleted{thread_id_, turn_id}, state);
            } else {
                std::string text = turn->family == RunnerFamily::claude ? claude_failure(*turn) : std::string();
                std::string message = text.empty() ? std::string("The agent turn exited before completing.")
                                                   : "Claude Code: " + text;
                record_codex_message(services_, thread_id_, pe::TurnFailed{thread_id_, turn_id, message}, state);
            }
        }
        store_and_emit_thread_events(services_, thread_id_, state.batch);
        release_running_turn(std::move(turn));
        return TurnEnd::ready;
    }

    // Held by reference, as are the services inside it, so the inputs must outlive the runner.
    ThreadRuntimeInputs& inputs_;
    const ThreadRuntimeServices& services_;
    std::string thread_id_;
    std::string agent_directory_;
    ThreadRuntimeEnvironment environment_;
    bool broker_ = false;
    ThreadPermissionMode permission_mode_;
    std::optional<std::string> session_id_;
    // Holds at most one turn, sent after the agent reported its end but before its process exited;
    // next_command hands it out ahead of the channel.
    std::optional<RuntimeTurn> queued_turn_;
};

}  // namespace

// Blocks the calling thread until the runner ends, so the inputs must stay valid for the whole
// call.
void run_generic_thread_runtime(ThreadRuntimeInputs& inputs)
{
    GenericRunner runner(inputs);
    runner.run();
}

}  // namespace qm
