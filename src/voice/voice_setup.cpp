/*
 * Reports on the voice runtime and installs it. voice_status runs a Python probe inside the
 * runtime and passes its JSON on, or gives a plain answer when there is nothing to ask.
 * voice_setup claims the installing flag, checks that the pins are present and then runs the steps
 * in order: uv, the Python environment, the packages, and last the worker script's own setup. Each
 * step is a child process whose output is appended to setup.log, and the first required step that
 * fails ends the setup. A later run keeps a uv and a python that still start.
 */
#include "voice/voice_setup.h"

#include "common/ascii.h"
#include "common/atomic_file.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "process/process.h"
#include "process/spawn.h"
#include "voice/worker_script.h"
#include "workspace_files/workspace_files.h"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

extern char** environ;

namespace qm::voice {

namespace {

namespace fs = std::filesystem;

const std::string CHECK_FAILED = "The local runtime could not be checked. Choose Install local model to repair it.";

// Read-only: never loads the model nor opens an audio device.
constexpr std::string_view PROBE = R"PY(import importlib, importlib.metadata, json, os, sys
root = sys.argv[1]
total = 0
for folder, _, files in os.walk(root):
    for name in files:
        try:
            total += os.lstat(os.path.join(folder, name)).st_size
        except OSError:
            pass
model = os.path.join(root, "models", "whisper-base.en")
ready = True
for name in ("model.bin", "config.json", "tokenizer.json", "vocabulary.txt"):
    path = os.path.join(model, name)
    if not os.path.isfile(path) or os.path.getsize(path) == 0:
        ready = False
if ready:
    try:
        for name in ("config.json", "tokenizer.json"):
            with open(os.path.join(model, name), encoding="utf-8") as handle:
                json.load(handle)
        for module in ("faster_whisper", "ctranslate2", "sounddevice", "numpy"):
            importlib.import_module(module)
    except Exception:
        ready = False
def libraries_complete(name):
    try:
        dist = importlib.metadata.distribution(name)
    except Exception:
        return False
    libraries = [f for f in (dist.files or []) if f.name.endswith(".dll") or ".so" in f.name]
    return bool(libraries) and all(os.path.exists(dist.locate_file(f)) for f in libraries)
gpu = libraries_complete("nvidia-cublas-cu12") and libraries_complete("nvidia-cudnn-cu12")
issue = None if ready else ("Local components are missing or could not be loaded. "
                            "Enable local dictation to install or repair them.")
print(json.dumps({"gpuInstalled": gpu,
                  "gpuVerified": bool(ready and gpu and os.path.isfile(os.path.join(root, "gpu-ready"))),
                  "installationIssue": issue, "installedBytes": total, "ready": ready}))
)PY";

bool setup_is_file(const fs::path& path)
{
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

std::string setup_errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The answer when the probe gives none. It has no "installedBytes" or "installationIssue", which
// only the probe can work out, and its keys are already in sorted order.
boost::json::value plain_status(bool installing)
{
    return boost::json::object{{"gpuInstalled", false},
                               {"gpuVerified", false},
                               {"installing", installing},
                               {"ready", false}};
}

// Clears the `installing` flag whatever way setup ends.
struct ClearsInstalling {
    InstallingState& state;
    ~ClearsInstalling() { state.set_installing(false); }
};

// Holds only the path and opens the file again for each use. Append mode puts notes and the
// children's output one after another, whichever descriptor writes them.
class SetupLog {
public:
    explicit SetupLog(fs::path path) : path_(std::move(path)) {}
    const fs::path& path() const { return path_; }

    Result<UniqueFd, std::string> open() const
    {
        // The mode counts only when the file is created; an existing log keeps its own.
        UniqueFd log(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        if (!log)
            return tl::unexpected(setup_errno_text(errno));
        return log;
    }

    void note(const std::string& line) const
    {
        // Notes are best effort: if the log cannot be opened or written, the line is lost and the
        // setup goes on. The added 1 counts the line feed.
        if (auto log = open())
            (void)!::write(log->get(), (line + "\n").data(), line.size() + 1);
    }

    // Runs one step with both output streams appended to the log and waits
    // for it.
    Result<void, std::string> run(const fs::path& program, const std::vector<std::string>& arguments,
                                  const fs::path& folder) const
    {
        auto log = TRY(open());
        std::string command = program.string();
        // This joined text is for the log alone and is not quoted. The child gets the arguments as
        // a list, so spaces in a path do no harm.
        for (const auto& argument : arguments)
            command += " " + argument;
        note("$ " + command);
        SpawnRequest request;
        request.program = program.string();
        request.arguments = arguments;
        // Hands the child this process's whole environment.
        for (char** entry = environ; entry && *entry; ++entry)
            request.environment.emplace_back(*entry);
        request.working_directory = folder;
        request.output = log.get();
        request.error = log.get();
        std::error_code error;
        pid_t pid = spawn_session_leader(request, error);
        if (!pid)
            return tl::unexpected("Voice setup could not start " + program.string() + ": " + error.message() +
                                  ". See " + path_.string());
        int status = 0;
        // A signal can interrupt the wait before the child has ended, so it is taken up again.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by a signal has no exit code and counts as failed, like one with a code
        // other than 0.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            log::warn("voice", "the setup step " + program.filename().string() + " failed");
            return tl::unexpected(failed());
        }
        return {};
    }

    std::string failed() const { return "Voice setup failed. See " + path_.string(); }

private:
    fs::path path_;
};

Result<void, std::string> make_folder(const fs::path& path, fs::perms mode)
{
    std::error_code error;
    fs::create_directories(path, error);
    if (error)
        return tl::unexpected(error.message());
    // create_directories leaves an existing folder's mode alone and the umask trims that of a new
    // one, so the mode is set explicitly in both cases.
    fs::permissions(path, mode, error);
    if (error)
        return tl::unexpected(error.message());
    return {};
}

// Downloads the uv installer, checks it against its pin, and runs it so
// that uv lands in `tools`.
Result<void, std::string> install_uv(const SetupLog& log, const fs::path& folder, const RuntimeSources& sources)
{
    auto installer = folder / "uv-install.sh";
    std::error_code ignored;
    // Clears away a former download, so that the file hashed below comes from this run.
    fs::remove(installer, ignored);
    // The output name is relative and resolves against the working directory, which makes it the
    // same file as `installer`.
    TRY(log.run(sources.curl,
                {"--fail", "--location", "--silent", "--show-error", "--connect-timeout", "30", "--max-time", "180",
                 "--output", "uv-install.sh", sources.uv_installer_url},
                folder));
    auto digest = file_sha256_hex(installer);
    // missing_pin accepts capitals in the pin, and this compares text, so the pin is lowered
    // first. A file that cannot be hashed is treated as a mismatch.
    if (!digest || *digest != ascii_lower(sources.uv_installer_sha256)) {
        log.note("The downloaded uv installer's SHA-256 is " + (digest ? *digest : std::string("unreadable")) +
                 ", not the pinned " + sources.uv_installer_sha256 + "; it was removed without running.");
        fs::remove(installer, ignored);
        return tl::unexpected(log.failed());
    }
    // No execute bit is needed, as /bin/sh is given the script to read.
    fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write, ignored);
    TRY(make_folder(folder / "tools", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec));
    // env sets the variable for this one command, leaving the environment of this process and of
    // later steps unchanged.
    return log.run("/usr/bin/env", {"UV_UNMANAGED_INSTALL=" + (folder / "tools").string(), "/bin/sh", "uv-install.sh"},
                   folder);
}

Result<boost::json::value, std::string> run_setup(const VoiceRuntime& runtime, const RuntimeSources& sources)
{
    const auto& folder = runtime.folder;
    // The flag is already set by voice_setup, so worker operations are refused from here on. The
    // running worker has to go before the files it runs from are replaced.
    runtime.stop_worker();
    TRY(make_folder(folder, fs::perms::owner_all));
    if (auto written = write_file_atomically(folder / "worker.py", worker_script(), 0644); !written)
        return tl::unexpected(written.error().message());
    SetupLog log(folder / "setup.log");
    // Opened once just to learn early whether it can be. Otherwise the failure would first show in
    // the uv check below and be taken for a broken uv.
    TRY(log.open());

    auto uv = folder / "tools" / "uv";
    // uv that is there but does not run is installed again.
    if (!setup_is_file(uv) || !log.run(uv, {"--version"}, folder))
        TRY(install_uv(log, folder, sources));
    // An installer can exit with 0 and still leave no working uv; this stops the setup before uv
    // is relied on.
    TRY(log.run(uv, {"--version"}, folder));

    // So is a runtime whose python does not start.
    auto python = folder / "runtime" / "bin" / "python";
    if (setup_is_file(python) && !log.run(python, {"-c", "pass"}, folder)) {
        log.note("The runtime's python does not start; the runtime is made again.");
        std::error_code error;
        // Removes the installed packages along with the python; the pip step below puts them back.
        fs::remove_all(folder / "runtime", error);
        if (error)
            return tl::unexpected(error.message());
    }
    // Asked again because the python may just have been removed. One that works is kept, and setup
    // goes straight on to the packages. "--allow-existing" covers a runtime folder that is there
    // without its python.
    if (!setup_is_file(python))
        TRY(log.run(uv, {"venv", "--allow-existing", "--python", "3.12", "runtime"}, folder));

    if (auto written = write_file_atomically(folder / "requirements.txt", sources.requirements, 0644); !written)
        return tl::unexpected(written.error().message());
    // With "--require-hashes" the install fails if a package in the list has no hash or does not
    // match it. The relative paths resolve against `folder`.
    TRY(log.run(uv,
                {"pip", "install", "--python", "runtime/bin/python", "--require-hashes", "--requirement",
                 "requirements.txt"},
                folder));
    // Comes last because the script runs on the runtime's own python and can use the packages just
    // installed.
    TRY(log.run(python, {"worker.py", "--setup", "--revision", sources.model_revision}, folder));
    return boost::json::value(boost::json::object{{"ready", true}});
}

// Names the first setting that is absent or malformed, so several missing ones come to light one
// setup attempt at a time. For the hash, 63 digits or a "0x" in front is as bad as none.
std::optional<std::string> missing_pin(const RuntimeSources& sources)
{
    auto hex = [](const std::string& text) {
        return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    };
    if (!hex(sources.uv_installer_sha256))
        return "QUILLMARROW_VOICE_UV_INSTALLER_SHA256";
    if (sources.requirements.empty())
        return "QUILLMARROW_VOICE_REQUIREMENTS";
    if (sources.model_revision.empty())
        return "QUILLMARROW_VOICE_MODEL_REVISION";
    return std::nullopt;
}

}  // namespace

bool InstallingState::installing() const
{
    std::lock_guard lock(mutex_);
    return installing_;
}

void InstallingState::set_installing(bool installing)
{
    std::lock_guard lock(mutex_);
    installing_ = installing;
}

bool InstallingState::begin_installing()
{
    // Test and set share one lock, so of two setups starting together just one gets true. Calling
    // installing() and then set_installing() would let both through.
    std::lock_guard lock(mutex_);
    if (installing_)
        return false;
    installing_ = true;
    return true;
}

boost::json::value voice_status(const VoiceRuntime& runtime)
{
    // Asked first, so that the probe is not started on a runtime that setup is still changing.
    bool installing = runtime.state.installing();
    if (installing)
        return plain_status(true);
    auto python = runtime.folder / "runtime" / "bin" / "python";
    // Having no python means not installed yet, so no issue is reported, unlike a probe that fails
    // below.
    if (!setup_is_file(python))
        return plain_status(false);
    auto request = process_request_new({});
    request.timeout = std::chrono::minutes(2);
    // After "-c" and its code, Python puts the next argument in sys.argv[1], where the probe looks
    // for the folder. The timeout keeps a hanging import from holding up the answer for more than
    // about two minutes.
    auto ran = run_process(python.string(), {"-c", std::string(PROBE), runtime.folder.string()}, request,
                           new_cancel_flag());
    if (ran && ran->succeeded()) {
        boost::system::error_code error;
        auto reply = boost::json::parse(ran->stdout_text, error);
        if (!error && reply.is_object()) {
            // The probe does not know about the flag, so it is added here, and the keys are sorted
            // afterwards.
            reply.as_object()["installing"] = false;
            return with_sorted_keys(reply);
        }
    }
    // Reached when the probe could not run, ran out of time, exited with a failure or printed
    // something other than a JSON object.
    log::warn("voice", "the runtime's status probe did not answer");
    auto reply = plain_status(false);
    reply.as_object()["installationIssue"] = CHECK_FAILED;
    return with_sorted_keys(reply);
}

Result<boost::json::value, std::string> voice_setup(const VoiceRuntime& runtime, const RuntimeSources& sources)
{
    // A refused caller returns before the guard below exists, so it cannot clear the flag of the
    // setup that is running.
    if (!runtime.state.begin_installing())
        return tl::unexpected(std::string("Voice setup is already running."));
    ClearsInstalling clears{runtime.state};
    // Checked before run_setup, so a missing pin neither stops the worker nor touches the folder.
    if (auto pin = missing_pin(sources))
        return tl::unexpected("Voice setup needs its pinned download checks: set " + *pin + ".");
    return run_setup(runtime, sources);
}

}  // namespace qm::voice
