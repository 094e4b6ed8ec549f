/*
 * Carries out voice requests, most of them by talking to a Python child process over a pair of
 * pipes. handle picks the operation by name; speech operations go to worker_operation, which
 * starts the child if it is not running and then calls exchange to write one JSON line and read
 * one back. Status and setup are passed to the setup code through a VoiceRuntime. pipes_mutex_ is
 * held for a whole exchange, process_mutex_ only while the child is started, polled or killed, so
 * a cancel can reach a child that is still busy.
 */
#include "voice/voice_service.h"

#include "common/atomic_file.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "common/pipe_write.h"
#include "process/piped_child.h"
#include "voice/worker_script.h"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace qm::voice {

namespace {

namespace fs = std::filesystem;

const std::string INVALID_REPLY = "Voice process ended or returned invalid data.";

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

Result<void, std::string> write_line(int fd, std::string_view bytes)
{
    int error = 0;
    if (!write_without_sigpipe(fd, bytes, error))
        return tl::unexpected(errno_text(error));
    return {};
}

enum class LineEnd { line, end_of_stream, too_long };

// One line of the worker's output (without its line feed) read through the
// pipes' buffer, at most `limit` bytes.
Result<LineEnd, std::string> read_line(WorkerPipes& pipes, std::string& line, std::size_t limit)
{
    while (true) {
        // Bytes already buffered are searched before reading, because a read could block although
        // a full line is at hand.
        auto newline = pipes.buffered.find('\n');
        if (newline != std::string::npos) {
            // The limit counts the line without its line feed: with a limit of 262144, a line of
            // just that many bytes passes and one byte more is refused.
            if (newline > limit)
                return LineEnd::too_long;
            line = pipes.buffered.substr(0, newline);
            // Bytes after the line feed stay buffered for the next call.
            pipes.buffered.erase(0, newline + 1);
            return LineEnd::line;
        }
        if (pipes.buffered.size() > limit)
            return LineEnd::too_long;
        char chunk[8192];
        auto got = ::read(pipes.output.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return tl::unexpected(errno_text(errno));
        }
        // An unfinished last line is not handed out: `line` is left as it was and only the end is
        // reported.
        if (got == 0)
            return LineEnd::end_of_stream;
        pipes.buffered.append(chunk, static_cast<std::size_t>(got));
    }
}

bool is_file(const fs::path& path)
{
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

// The view points into `request` and must not outlive it. A request of another shape gives an
// empty view, which matches no operation name.
std::string_view operation_of(const boost::json::value& request)
{
    if (const auto* object = request.if_object())
        if (const auto* operation = object->if_contains("operation"))
            if (const auto* text = operation->if_string())
                return *text;
    return {};
}

}  // namespace

VoiceService::VoiceService(fs::path voice_folder, ClipboardWriter clipboard, RuntimeSources sources)
    : folder_(std::move(voice_folder)), clipboard_(std::move(clipboard)), sources_(std::move(sources))
{
}

VoiceService::~VoiceService() { stop_worker(); }

Result<boost::json::value, std::string> VoiceService::copy(const boost::json::value& request)
{
    const boost::json::value* text = nullptr;
    if (const auto* object = request.if_object())
        text = object->if_contains("text");
    if (!text || !text->is_string())
        return tl::unexpected(std::string("Missing transcript."));
    std::string transcript(text->get_string());
    // The size is counted in bytes, not characters, and exactly TRANSCRIPT_LIMIT is still
    // accepted.
    if (transcript.size() > TRANSCRIPT_LIMIT || transcript.find('\0') != std::string::npos)
        return tl::unexpected(std::string("Invalid transcript."));
    if (!clipboard_)
        return tl::unexpected(std::string("The clipboard is not available."));
    if (auto written = clipboard_(transcript); !written)
        return tl::unexpected(std::move(written).error());
    return boost::json::value(true);
}

Result<boost::json::value, std::string> VoiceService::handle(const boost::json::value& request)
{
    // Measures the request as written out again, not the text that originally arrived.
    if (to_json_text(request).size() > REQUEST_LIMIT)
        return tl::unexpected(std::string("Voice request too large."));
    auto operation = operation_of(request);
    if (operation == "status")
        return voice_status(runtime());
    if (operation == "setup")
        return voice_setup(runtime(), sources_);
    if (operation == "cancel") {
        // Takes no pipes lock first, so it can interrupt an operation that is waiting for a reply;
        // that operation then finds the end of the stream and fails with INVALID_REPLY.
        stop_worker();
        return boost::json::value(nullptr);
    }
    if (operation == "setup_gpu")
        return tl::unexpected(std::string("CUDA voice support is not available in this build. Use CPU dictation."));
    if (operation == "devices" || operation == "record" || operation == "transcribe" || operation == "level" ||
        operation == "preview_chime")
        return worker_operation(request);
    return tl::unexpected(std::string("Unknown voice operation."));
}

Result<boost::json::value, std::string> VoiceService::worker_operation(const boost::json::value& request)
{
    auto operation = operation_of(request);
    // These two are let through without the model file. They still need the runtime's python, and
    // without it start_worker fails.
    if (operation != "devices" && operation != "preview_chime") {
        if (!is_file(folder_ / "runtime" / "bin" / "python") ||
            !is_file(folder_ / "models" / "whisper-base.en" / "model.bin"))
            return tl::unexpected(std::string("Install local voice components first."));
    }
    // Setup rewrites worker.py and may remake the runtime folder, so no worker may be started from
    // them meanwhile.
    if (installing())
        return tl::unexpected(std::string("Wait for voice setup to finish."));
    // Held until the reply is in, so requests take turns and each reply line belongs to the
    // request just written.
    std::lock_guard pipes_lock(pipes_mutex_);
    {
        // This inner scope gives process_mutex_ back before exchange waits; held longer, it would
        // make stop_worker wait for the very reply it is meant to cut short.
        std::lock_guard process_lock(process_mutex_);
        bool running = false;
        if (process_) {
            auto exited = process_->poll_exit();
            // A poll that fails counts as not running, as does an exit already reported; both lead
            // to a new worker.
            running = exited && !exited->has_value();
        }
        if (!running)
            TRY(start_worker());
    }
    if (!pipes_)
        return tl::unexpected(std::string("Voice worker unavailable."));
    return exchange(request);
}

Result<void, std::string> VoiceService::start_worker()
{
    std::error_code error;
    fs::create_directories(folder_, error);
    if (error)
        return tl::unexpected(error.message());
    auto script = folder_ / "worker.py";
    // Written anew at each start, so the child runs the script built into this program even if the
    // file on disk differs.
    if (auto written = write_file_atomically(script, worker_script(), 0644); !written)
        return tl::unexpected(written.error().message());
    UniqueFd log(::open((folder_ / "runtime.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!log)
        return tl::unexpected(errno_text(errno));
    PipedChildOptions options;
    options.error_output = log.get();
    // "-u" turns off Python's output buffering; otherwise a short reply could sit in the child
    // while exchange waits for it.
    auto child = spawn_piped_child(folder_ / "runtime" / "bin" / "python", {"-u", script.string()}, folder_, options);
    if (!child) {
        log::warn("voice", "the speech worker did not start: " + child.error().message);
        return tl::unexpected(child.error().message);
    }
    auto input = (*child)->take_stdin();
    auto output = (*child)->take_stdout();
    if (!input)
        return tl::unexpected(std::string("Voice input unavailable."));
    if (!output)
        return tl::unexpected(std::string("Voice output unavailable."));
    // Nothing above has touched the members, so a failed start leaves them as they were. Dropping
    // the old pipes also drops bytes left over from the former worker, which would otherwise be
    // read as the new one's first reply.
    pipes_.reset();
    pipes_ = WorkerPipes{std::move(input), std::move(output), {}};
    process_ = std::move(*child);
    return {};
}

Result<boost::json::value, std::string> VoiceService::exchange(const boost::json::value& request)
{
    // JSON escapes line feeds inside strings, so the one added here marks the end of the request.
    TRY(write_line(pipes_->input.get(), to_json_text(request, JsonKeyOrder::sorted) + "\n"));
    std::string line;
    auto end = read_line(*pipes_, line, REPLY_LINE_LIMIT);
    if (!end)
        return tl::unexpected(std::move(end).error());
    if (*end == LineEnd::too_long) {
        // The rest of that line would be read as the next reply: this worker
        // is done with, and the next operation starts another.
        log::warn("voice", "the speech worker's reply exceeded the line limit");
        // The caller holds pipes_mutex_, so the pipes may be dropped here, and taking
        // process_mutex_ second keeps the lock order.
        pipes_.reset();
        std::lock_guard process_lock(process_mutex_);
        if (process_)
            process_->kill_and_reap();
        process_.reset();
        return tl::unexpected(INVALID_REPLY);
    }
    // Nothing is cleared here: once the child has exited, the next operation learns it from
    // poll_exit and starts another.
    if (*end == LineEnd::end_of_stream)
        return tl::unexpected(INVALID_REPLY);
    boost::system::error_code parse_error;
    auto reply = boost::json::parse(line, parse_error);
    if (parse_error)
        return tl::unexpected(INVALID_REPLY);
    const auto* object = reply.if_object();
    if (!object)
        return tl::unexpected(std::string("Speech failed."));
    const auto* ok = object->if_contains("ok");
    // Only a true boolean counts as success. A success without "value" is answered with null.
    if (ok && ok->is_bool() && ok->get_bool()) {
        const auto* value = object->if_contains("value");
        return value ? *value : boost::json::value(nullptr);
    }
    if (const auto* error = object->if_contains("error"); error && error->is_string())
        return tl::unexpected(std::string(error->get_string()));
    return tl::unexpected(std::string("Speech failed."));
}

void VoiceService::stop_worker()
{
    std::lock_guard process_lock(process_mutex_);
    // Moving the child out leaves process_ empty, which makes the next worker operation start a
    // new one.
    auto child = std::move(process_);
    if (child)
        child->kill_and_reap();
    // worker_operation takes the pipes lock and then process_mutex_. Waiting for the pipes here,
    // with process_mutex_ held, could leave the two threads waiting for each other. If the try
    // fails, the old pipes stay until start_worker replaces them.
    std::unique_lock pipes_lock(pipes_mutex_, std::try_to_lock);
    if (pipes_lock.owns_lock())
        pipes_.reset();
}

bool VoiceService::installing() const { return installing_state_.installing(); }

void VoiceService::set_installing(bool installing) { installing_state_.set_installing(installing); }

bool VoiceService::begin_installing() { return installing_state_.begin_installing(); }

VoiceRuntime VoiceService::runtime()
{
    // The callback captures this service and the state is its own member, so the result must not
    // outlive the service.
    return VoiceRuntime{folder_, installing_state_, [this] { stop_worker(); }};
}

std::optional<PillPosition> VoiceService::pill_position() const
{
    std::lock_guard lock(position_mutex_);
    return pill_position_;
}

void VoiceService::set_pill_position(std::optional<PillPosition> position)
{
    std::lock_guard lock(position_mutex_);
    pill_position_ = position;
}

}  // namespace qm::voice
