#pragma once
// The real executable, started for end-to-end tests, and a small HTTP client
// for its bridge on 127.0.0.1.

#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qm::testing {

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// One request with "Connection: close"; status 0 when nothing answered.
HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const std::map<std::string, std::string>& headers = {}, const std::string& body = {});

// Runs a program (found on PATH) in `directory` and waits for it; whether it
// exited with status 0.
bool run_in_directory(const std::vector<std::string>& command, const std::filesystem::path& directory);

// What a program wrote to its standard output (standard error merged in),
// and its exit status (-1 when it did not exit normally).
struct ProgramOutput {
    int status = -1;
    std::string output;
};

// Runs a program (found on PATH) with `input` on its standard input and
// waits for it.
ProgramOutput run_program(const std::vector<std::string>& command, const std::string& input = {});

// `text` as a JSON string literal.
std::string json_text(const std::string& text);
// A plain TCP connection to 127.0.0.1, for requests that well-behaved
// clients do not make (partial, oversized, trickled).
class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // What arrives until the connection ends or `timeout` passes (with
    // `header_only`, also until a response header has ended).
    std::string read(std::chrono::milliseconds timeout, bool header_only);
    std::string read_header() { return read(std::chrono::seconds(30), true); }
    // A client that trickles its head: sends `head` one byte every `pause`,
    // then padding bytes of a header value, until the server closes the
    // connection (true) or `bound` has passed (false).
    bool trickle_until_closed(const std::string& head, std::chrono::milliseconds pause,
                              std::chrono::milliseconds bound);
    // Whether the server has neither answered nor closed the connection yet
    // (looked at without waiting).
    bool untouched() const;
    // The status of the first response line of `text`; 0 when there is none.
    static int status_of(const std::string& text);

private:
    int fd_ = -1;
};

// How the executable is started besides its environment and arguments.
struct LaunchOptions {
    // Soft and hard open-file limit of the started process.
    std::optional<unsigned long> open_file_limit;
    // The started process's umask.
    std::optional<unsigned> umask;
    // Standard error goes to this file (else it is inherited).
    std::optional<std::filesystem::path> stderr_file;
    // The program file started (else the build's own).
    std::optional<std::filesystem::path> executable;
};

class AppProcess {
public:
    // Only a hung start takes this long, however loaded the machine.
    static constexpr std::chrono::minutes START_BOUND{5};

    // Starts the executable with QUILLMARROW_DATA_DIR=data_dir and the extra
    // environment (headless, QUILLMARROW_HEADLESS=1, unless it sets that),
    // and waits for its start line, until it ends or START_BOUND passes.
    AppProcess(const std::filesystem::path& data_dir, std::map<std::string, std::string> environment = {},
               std::vector<std::string> arguments = {}, LaunchOptions launch = {});
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    bool started() const { return port_ > 0; }
    // What it printed on standard output up to its start line; all of it
    // when it ended without one.
    const std::string& output() const { return output_; }
    int port() const { return port_; }
    const std::string& token() const { return token_; }
    pid_t pid() const { return pid_; }

    // POST /ipc/<command> with the token and a JSON body.
    HttpResponse invoke(const std::string& command, const std::string& json_body);
    // The parsed body of an invocation, with its status.
    std::pair<int, boost::json::value> call(const std::string& command, const std::string& json_body);
    // POST /shell/action/<name> with the token.
    HttpResponse action(const std::string& name);

    // Waits for the process to end; its exit status, or none on time-out.
    std::optional<int> wait_exit(std::chrono::seconds timeout);
    // Whether the process has ended (it is reaped then, its status kept).
    bool ended();

    static std::filesystem::path executable();

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string token_;
    std::string output_;
    bool reaped_ = false;
    std::optional<int> exit_status_;
};

}  // namespace qm::testing
