/*
 * Launches the app server child and keeps its three pipes moving. Its stdin stays with the
 * returned CodexAppServer for writing, one thread turns stdout lines into events on a channel, and
 * another drains stderr. Each failure after the spawn goes through stop_codex_app_server, so a
 * half-started server leaves no running child behind. The same function ends a healthy server, and
 * it relies on closing the input and killing the child before it joins the readers.
 */
#include "thread_runtimes/codex_app_server.h"

#include "common/line_reader.h"
#include "common/log.h"
#include "common/named_thread.h"
#include "run_events/codex_parser.h"
#include "thread_runtimes/output_capture.h"
#include "thread_runtimes/runtime_environment.h"

namespace qm {

std::vector<std::string> codex_app_server_arguments()
{
    return {"-c",        "features.plugins=false",
            "-c",        "features.apps=false",
            "-c",        "mcp_servers.node_repl={command=\"node\",enabled=false}",
            "app-server"};
}

const std::vector<std::string>& withheld_environment_prefixes()
{
    static const std::vector<std::string> prefixes{"QUILLMARROW_"};
    return prefixes;
}

void read_codex_stdout(UniqueFd pipe, CodexChannel::Producer sender)
{
    LineReader reader(pipe.get());
    std::string line;
    // End of output, a read failure and an overlong line all leave the loop the same way, so the
    // consumer sees just a closed channel.
    while (reader.next(line, MAX_THREAD_OUTPUT_LINE) == LineReader::Status::line) {
        std::string_view text(line);
        if (text.ends_with('\n'))
            text.remove_suffix(1);
        // A line that parses to nothing is skipped and reading goes on, so one odd line does not
        // cost the session.
        auto parsed = parse_codex_event(text);
        if (!parsed)
            continue;
        // A failed send means nobody receives any more, so reading further would be pointless.
        if (!sender.send(std::move(*parsed)))
            break;
    }
    // The reader was built on the raw descriptor, so the pipe has to stay open until the loop is
    // done. Dropping the sender afterwards is what lets a waiting receiver notice the end.
    pipe.reset();
    sender.reset();
}

Result<std::unique_ptr<CodexAppServer>, std::string> spawn_codex_app_server(
    const std::filesystem::path& program, const std::filesystem::path& worktree,
    const std::vector<std::pair<std::string, std::string>>& environment)
{
    if (!is_directly_executable(program))
        return tl::unexpected(std::string("program is not directly executable"));
    auto directory = resolve_existing_directory(worktree.string());
    if (!directory)
        return tl::unexpected(std::string("worktree missing"));
    PipedChildOptions options;
    options.environment = environment;
    options.withheld_prefixes = withheld_environment_prefixes();
    auto child = spawn_piped_child(program, codex_app_server_arguments(), *directory, options);
    if (!child)
        return tl::unexpected(child.error().message);
    auto server = std::make_unique<CodexAppServer>();
    server->child = std::move(*child);
    server->input = server->child->take_stdin();
    UniqueFd out = server->child->take_stdout();
    UniqueFd err = server->child->take_stderr();
    if (!server->input || !out || !err) {
        stop_codex_app_server(*server);
        return tl::unexpected(std::string("pipes unavailable"));
    }
    // Unbounded, so the reader can go on emptying stdout while no one is receiving; the child
    // would otherwise block on a full pipe.
    auto [sender, receiver] = CodexChannel::open_unbounded();
    server->messages = std::move(receiver);
    auto stdout_thread = NamedThread::start("qm-codex-out",
                                            [pipe = std::move(out), sender = std::move(sender)]() mutable {
                                                read_codex_stdout(std::move(pipe), std::move(sender));
                                            });
    if (!stdout_thread) {
        stop_codex_app_server(*server);
        return tl::unexpected(stdout_thread.error());
    }
    // Stored before the second thread is started, so that if that start fails the stop call finds
    // this reader and joins it.
    server->stdout_reader = std::move(*stdout_thread);
    // The text on stderr is not passed on, but it must be read or the child could stall once the
    // pipe fills.
    auto stderr_thread = NamedThread::start("qm-codex-err", [pipe = std::move(err)]() mutable {
        drain_pipe_to_end(std::move(pipe), 8192);
    });
    if (!stderr_thread) {
        stop_codex_app_server(*server);
        return tl::unexpected(stderr_thread.error());
    }
    server->stderr_reader = std::move(*stderr_thread);
    return server;
}

void stop_codex_app_server(CodexAppServer& server)
{
    server.input.reset();
    if (server.child)
        server.child->kill_and_reap();
    // The readers end once the killed group's pipes close; one held open by
    // a grandchild that left the group is left to end on its own.
    server.messages.reset();
    // Killing comes before these joins because a reader blocked on a pipe returns only when its
    // write ends are closed.
    server.stdout_reader.join_for(READER_JOIN_DEADLINE);
    server.stderr_reader.join_for(READER_JOIN_DEADLINE);
}

}  // namespace qm
