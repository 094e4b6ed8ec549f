/*
 * Runs a child program on a pair of pipes and holds a JSON conversation with it under one
 * deadline. start_agent_probe spawns the program and a reader thread, which parses what the
 * program prints and passes it on through a bounded channel. write_probe_message feeds the
 * program's input, and await_probe_response takes messages off the channel until one matches.
 * Messages that do not match are dropped during that wait, so a request should be answered before
 * the next is sent. Letting the handle go kills the program and then joins the thread.
 */
#include "agents/agent_probe.h"

#include "common/channel.h"
#include "common/framing.h"
#include "common/line_reader.h"
#include "common/named_thread.h"
#include "common/pipe_write.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "process/job.h"
#include "process/spawn.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

using Fd = UniqueFd;

// Decoded messages between the reader and the conversation. The reader's
// send waits while the channel is full; either side letting go wakes the
// other.
using ProbeChannel = Channel<boost::json::value>;

// Reads one Content-Length message body; none ends the reading.
std::optional<std::string> read_framed_body(LineReader& reader)
{
    std::optional<std::size_t> length;
    std::size_t header_bytes = 0;
    std::string line;
    while (true) {
        if (reader.next(line, PROBE_HEADER_LIMIT) != LineReader::Status::line || !line.ends_with('\n'))
            return std::nullopt;
        header_bytes += line.size();
        // The limit holds for the header block as a whole as well as for each line: two lines of
        // 5000 bytes make 10000, more than 8192, and end the reading.
        if (header_bytes > PROBE_HEADER_LIMIT)
            return std::nullopt;
        if (line == "\n" || line == "\r\n")
            break;
        if (!is_valid_utf8(line))
            continue;
        // A later Content-Length line replaces the value of an earlier one; other headers are
        // passed over.
        if (is_content_length_line(line, FieldNameCase::any))
            length = content_length_value(line);
    }
    if (!length || *length == 0 || *length > PROBE_MESSAGE_LIMIT)
        return std::nullopt;
    std::string body;
    if (!reader.read_exact(body, *length))
        return std::nullopt;
    return body;
}

void probe_stdout_reader(Fd output, int stop_fd, ProbeChannel::Producer channel, ProbeFraming framing)
{
    name_this_thread("qm-agent-probe");
    LineReader reader(output.get(), stop_fd);
    std::size_t total = 0;
    std::string message;
    while (true) {
        if (framing == ProbeFraming::lines) {
            if (reader.next(message, PROBE_MESSAGE_LIMIT) != LineReader::Status::line)
                break;
        } else {
            auto body = read_framed_body(reader);
            if (!body)
                break;
            message = std::move(*body);
        }
        total += message.size();
        // The budget is checked before parsing and counts message text that turns out not to be
        // JSON, so a program printing endless noise still ends the reading. Framing headers are
        // not counted.
        if (total > PROBE_OUTPUT_BUDGET)
            break;
        boost::system::error_code error;
        auto value = boost::json::parse(message, error);
        // Text that is not JSON, such as a banner or a log line, is skipped without ending the
        // conversation.
        if (error)
            continue;
        if (!channel.send(std::move(value)))
            break;
    }
    // Letting the producer go tells a waiting conversation that nothing more will come, so it need
    // not sit out the deadline.
    channel.reset();
}

// Later steps override earlier ones: the inherited environment, then the command's own variables,
// then NO_COLOR. CLAUDECODE is erased last, so not even the command can set it.
std::vector<std::string> probe_environment(const ProfileCommand& command)
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        // The split is at the first equals sign, so "A=b=c" gives the name A and the value "b=c";
        // an entry with no name is left out.
        auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0)
            continue;
        variables.insert_or_assign(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    for (const auto& [name, value] : command.environment)
        variables.insert_or_assign(name, value);
    variables.insert_or_assign("NO_COLOR", "1");
    variables.erase("CLAUDECODE");
    std::vector<std::string> entries;
    entries.reserve(variables.size());
    for (const auto& [name, value] : variables)
        entries.push_back(name + "=" + value);
    return entries;
}

// Blocks until the process has ended, so callers kill it first. A wait interrupted by a signal is
// retried, since giving up there would leave a zombie.
void reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// Holds the state of one conversation. Destroying it does not stop the program; that is the work
// of AgentProbeSessionDeleter.
class AgentProbeSession {
public:
    pid_t pid = 0;
    ProcessJob job;
    Fd input;
    // The reader waits on the read end as well as on the output; the session
    // keeps both ends until the reader has been joined.
    Fd stop_read;
    Fd stop_write;
    ProbeChannel::Consumer channel;
    std::thread reader;
    ProbeFraming framing = ProbeFraming::lines;
    Clock::time_point deadline;
};

void AgentProbeSessionDeleter::operator()(AgentProbeSession* session) const
{
    (void)terminate_process_job(session->job);
    ::kill(session->pid, SIGKILL);
    // The process is reaped only after the kill: until then its pid cannot be given to another
    // process, so the signal cannot hit a stranger.
    reap(session->pid);
    session->input.reset();
    // Must come before the join: a reader waiting to send into a full channel is woken only by the
    // consumer letting go, not by the stop pipe.
    session->channel.reset();
    // Wakes the reader even when an escaped grandchild still holds the
    // output pipe open.
    char byte = 1;
    (void)!::write(session->stop_write.get(), &byte, 1);
    if (session->reader.joinable())
        session->reader.join();
    delete session;
}

AgentProbe start_agent_probe(const ProfileCommand& command, const std::filesystem::path& directory,
                             ProbeFraming framing, std::chrono::milliseconds deadline)
{
    int input_pipe[2];
    int output_pipe[2];
    int stop_pipe[2];
    // Close-on-exec keeps the application's own pipe ends out of the program. Had it inherited the
    // write end of its input, it would never see that input close.
    if (::pipe2(input_pipe, O_CLOEXEC) != 0)
        return nullptr;
    Fd input_read(input_pipe[0]), input_write(input_pipe[1]);
    if (::pipe2(output_pipe, O_CLOEXEC) != 0)
        return nullptr;
    Fd output_read(output_pipe[0]), output_write(output_pipe[1]);
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0)
        return nullptr;
    Fd stop_read(stop_pipe[0]), stop_write(stop_pipe[1]);

    // The program leads a new session: its own process group, and no access
    // to the application's terminal.
    SpawnRequest spawn;
    spawn.program = command.program;
    spawn.arguments = command.arguments;
    spawn.environment = probe_environment(command);
    spawn.working_directory = directory;
    spawn.input = input_read.get();
    spawn.output = output_write.get();
    std::error_code error;
    pid_t pid = spawn_session_leader(spawn, error);
    if (!pid)
        return nullptr;
    // The application drops its copies of the program's ends. An open output_write here would keep
    // the reader from ever seeing the end of the output.
    input_read.reset();
    output_write.reset();

    // Until the release at the end, this pointer has the ordinary deleter, so each failing path
    // below has to kill and reap the program itself.
    auto session = std::make_unique<AgentProbeSession>();
    session->pid = pid;
    if (!attach_process_job(session->job, static_cast<std::uint32_t>(pid))) {
        ::kill(pid, SIGKILL);
        reap(pid);
        return nullptr;
    }
    session->input = std::move(input_write);
    session->stop_read = std::move(stop_read);
    session->stop_write = std::move(stop_write);
    auto [producer, consumer] = ProbeChannel::open(PROBE_CHANNEL_CAPACITY);
    session->channel = std::move(consumer);
    session->framing = framing;
    try {
        // The thread takes over the output pipe and the producer, but only borrows the number of
        // the stop descriptor, which the session goes on owning.
        session->reader = std::thread(probe_stdout_reader, std::move(output_read), session->stop_read.get(),
                                      std::move(producer), framing);
    } catch (const std::system_error&) {
        (void)terminate_process_job(session->job);
        ::kill(pid, SIGKILL);
        reap(pid);
        return nullptr;
    }
    // Set once and never extended: with 25 seconds in all, a first request that takes 20 leaves 5
    // for the rest.
    session->deadline = Clock::now() + deadline;
    return AgentProbe(session.release());
}

bool write_probe_message(AgentProbeSession& session, const boost::json::value& message)
{
    if (session.input.get() < 0)
        return false;
    auto body = boost::json::serialize(message);
    std::string framed;
    // One line per message works because serialized JSON escapes line breaks inside strings.
    if (session.framing == ProbeFraming::content_length)
        framed = content_length_frame(body);
    else
        framed = body + "\n";
    // A program that has already exited makes this write fail instead of raising a SIGPIPE that
    // could end the application.
    return write_without_sigpipe(session.input.get(), framed);
}

std::optional<boost::json::value> send_probe_request(AgentProbeSession& session, std::uint64_t id,
                                                     std::string_view method, boost::json::value params)
{
    boost::json::object request;
    request.emplace("jsonrpc", "2.0");
    request.emplace("id", id);
    request.emplace("method", method);
    request.emplace("params", std::move(params));
    if (!write_probe_message(session, request))
        return std::nullopt;
    return await_probe_response(session, boost::json::value(id), ProbeMatch::json_rpc);
}

bool probe_ids_equal(const boost::json::value& a, const boost::json::value& b)
{
    auto integer = [](const boost::json::value& v) { return v.is_int64() || v.is_uint64(); };
    if (integer(a) && integer(b)) {
        // Negative numbers are settled before the unsigned comparison below, where -1 would become
        // 18446744073709551615 and match that id. What remains compares by value, so an id sent as
        // unsigned 7 matches a reply parsed as signed 7.
        if (a.is_int64() && a.get_int64() < 0)
            return b.is_int64() && b.get_int64() == a.get_int64();
        if (b.is_int64() && b.get_int64() < 0)
            return false;
        auto value = [](const boost::json::value& v) {
            return v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
        };
        return value(a) == value(b);
    }
    if (a.kind() != b.kind())
        return false;
    return a == b;
}

std::optional<boost::json::value> await_probe_response(AgentProbeSession& session, const boost::json::value& id,
                                                       ProbeMatch mode)
{
    while (Clock::now() < session.deadline) {
        std::optional<boost::json::value> message;
        // Waits against the session's fixed deadline, so a stream of unrelated messages cannot
        // prolong the wait.
        if (session.channel.receive_until(message, session.deadline) != ReceiveStatus::item)
            return std::nullopt;
        const auto* object = message->if_object();
        if (!object)
            continue;
        if (mode == ProbeMatch::json_rpc) {
            const auto* message_id = object->if_contains("id");
            if (!message_id || !probe_ids_equal(*message_id, id))
                continue;
            const auto* result = object->if_contains("result");
            // A matching reply without a result, an error reply included, gives a JSON null, which
            // the caller can tell from no value at all.
            return result ? *result : boost::json::value(nullptr);
        }
        const auto* type = object->if_contains("type");
        const auto* response = object->if_contains("response");
        if (!type || !type->is_string() || type->get_string() != "control_response" || !response ||
            !response->is_object())
            continue;
        const auto* request_id = response->get_object().if_contains("request_id");
        if (!request_id || !probe_ids_equal(*request_id, id))
            continue;
        const auto* subtype = response->get_object().if_contains("subtype");
        // A matched reply that reports no success ends the wait at once, since further waiting
        // would only use up the shared deadline.
        if (!subtype || !subtype->is_string() || subtype->get_string() != "success")
            return std::nullopt;
        const auto* inner = response->get_object().if_contains("response");
        return inner ? *inner : boost::json::value(nullptr);
    }
    return std::nullopt;
}

// Taking the handle by value leaves the caller's own empty; an empty handle passed in does
// nothing.
void stop_agent_probe(AgentProbe session) { session.reset(); }

}  // namespace qm
