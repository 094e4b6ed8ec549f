/*
 * Starts the application as a child process for a test, learns its port and token from its
 * standard output, and talks to it over HTTP on the loopback address. The constructor returns once
 * the start line is seen, the child has ended or the bound has passed; requests then use the port
 * and token it stored. Requests go through a raw socket wrapper, which tests can also drive by
 * hand to send partial or slow input. Exit is tracked in one place, so the child is reaped once,
 * and the destructor stops a child that is still running.
 */
#include "support/app_process.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace qm::testing {

namespace {

// A send may take only part of the data, so the loop goes on from the first unsent byte until all
// is handed over. MSG_NOSIGNAL turns a connection closed by the peer into an error return; without
// it SIGPIPE would end the test process.
bool send_all(int fd, const std::string& data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string lower(std::string text)
{
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char for bytes above 0x7f.
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Sends one request on a connection of its own and splits the raw reply into status, headers and
// body. When connecting or sending fails, or no complete header arrives, the caller gets the
// response as it was default-constructed. Header names are stored in lower case, so look them up
// that way.
HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const std::map<std::string, std::string>& headers, const std::string& body)
{
    HttpResponse response;
    RawConnection connection(port);
    if (!connection.connected())
        return response;
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    bool has_type = false;
    for (const auto& [name, value] : headers) {
        request += name + ": " + value + "\r\n";
        has_type = has_type || lower(name) == "content-type";
    }
    if (!body.empty() && !has_type)
        request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!connection.send(request))
        return response;
    // Reads to the end of the stream rather than by Content-Length; the "Connection: close" sent
    // above is what makes the server end it. A server that kept the connection open would hold
    // this call for the full 60 seconds.
    std::string raw = connection.read(std::chrono::seconds(60), false);

    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return response;
    std::string head = raw.substr(0, head_end);
    std::string rest = raw.substr(head_end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    auto space = status_line.find(' ');
    // In "HTTP/1.1 200 OK" the first space is at 8, so atoi starts at 9 and stops after 200.
    response.status = space == std::string::npos ? 0 : std::atoi(status_line.c_str() + space + 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        if (next == std::string::npos)
            next = head.size();
        auto line = head.substr(pos, next - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            response.headers[lower(line.substr(0, colon))] = value;
        }
        pos = next + 2;
    }
    if (lower(response.headers["transfer-encoding"]) == "chunked") {
        std::string decoded;
        std::size_t at = 0;
        while (at < rest.size()) {
            auto size_end = rest.find("\r\n", at);
            if (size_end == std::string::npos)
                break;
            // The size is hexadecimal. For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the
            // data starts at 3, and the next chunk is at 1 + 2 + 5 + 2 = 10, where size 0 ends the
            // loop.
            auto size = std::stoul(rest.substr(at, size_end - at), nullptr, 16);
            if (size == 0)
                break;
            decoded += rest.substr(size_end + 2, size);
            at = size_end + 2 + size + 2;
        }
        response.body = decoded;
    } else {
        response.body = rest;
    }
    return response;
}

// Runs a command to its end and returns true only if it exited normally with 0. A failed chdir or
// exec makes the child exit with 127, so both come back as false. The child leaves through _exit,
// which does not run the exit handlers or flush the stdio buffers copied from the parent.
bool run_in_directory(const std::vector<std::string>& command, const std::filesystem::path& directory)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(directory.c_str()) != 0)
            ::_exit(127);
        std::vector<char*> argv;
        for (const auto& part : command)
            argv.push_back(const_cast<char*>(part.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Feeds the input to a command and collects its standard output and standard error together, in
// the order they reach the shared pipe. The pipe ends are close-on-exec, but the copies dup2 makes
// are not, so the command keeps just descriptors 0 to 2 of them.
ProgramOutput run_program(const std::vector<std::string>& command, const std::string& input)
{
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0)
        return {};
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return {};
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::dup2(from_child[1], 2);
        std::vector<char*> argv;
        for (const auto& part : command)
            argv.push_back(const_cast<char*>(part.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    ProgramOutput result;
    if (pid > 0) {
        // A command may exit without reading all its input. With SIGPIPE ignored the write then
        // fails and the loop stops, and the output is still collected. The setting stays in force
        // for the whole test process.
        std::signal(SIGPIPE, SIG_IGN);
        for (std::size_t written = 0; written < input.size();) {
            ssize_t n = ::write(to_child[1], input.data() + written, input.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
    }
    ::close(to_child[1]);
    char buffer[4096];
    // Reading ends when no process holds the write end any more, which is why the parent closed
    // its own copy first.
    for (;;) {
        ssize_t got = ::read(from_child[0], buffer, sizeof buffer);
        if (got > 0)
            result.output.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(from_child[0]);
    int status = 0;
    // The status is set only on a normal exit; a command killed by a signal leaves the default.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

// Gives the text as a JSON string literal, quotes and escapes included, ready to be put into a
// request body.
std::string json_text(const std::string& text) { return boost::json::serialize(boost::json::string(text)); }

std::filesystem::path AppProcess::executable()
{
    return std::filesystem::path(QM_BINARY_DIR) / "src" / "app" / "quillmarrow";
}

// Connects to the loopback address. On failure fd_ is left negative, and the other methods test
// for that instead of throwing.
RawConnection::RawConnection(int port)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConnection::~RawConnection()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) { return fd_ >= 0 && send_all(fd_, bytes); }

// Collects bytes until the peer closes, an error occurs or the timeout passes, and returns
// whatever has arrived by then. With header_only it stops once the blank line after the header is
// in, though the text may already hold the start of the body.
std::string RawConnection::read(std::chrono::milliseconds timeout, bool header_only)
{
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (fd_ >= 0 && !(header_only && text.find("\r\n\r\n") != std::string::npos)) {
        // The time left is worked out anew each round, so data arriving in small pieces cannot
        // stretch the total wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Sends head one byte at a time, then filler bytes, pausing after each. Returns true as soon as
// the server is seen to have closed the connection, and false if it is still open when the bound
// passes or there was no connection.
bool RawConnection::trickle_until_closed(const std::string& head, std::chrono::milliseconds pause,
                                         std::chrono::milliseconds bound)
{
    auto until = std::chrono::steady_clock::now() + bound;
    for (std::size_t i = 0; fd_ >= 0 && std::chrono::steady_clock::now() < until; ++i) {
        if (!send(std::string(1, i < head.size() ? head[i] : 'p')))
            return true;
        char byte;
        // An end of stream, or a reset, means the server closed it.
        ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return true;
        std::this_thread::sleep_for(pause);
    }
    return false;
}

// True only while the connection is open with nothing to read: a peek that returns 0 means the
// peer closed it, and 1 means it has answered. MSG_PEEK leaves the byte in place for a later read.
bool RawConnection::untouched() const
{
    if (fd_ < 0)
        return false;
    char byte;
    ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// "HTTP/1.1 404 Not Found" gives 404; text that does not start with a status line gives 0.
int RawConnection::status_of(const std::string& text)
{
    static const std::regex line(R"(^HTTP/1\.[01] (\d{3}))");
    std::smatch match;
    return std::regex_search(text, match, line) ? std::stoi(match[1]) : 0;
}

// The environment, arguments and error file are all prepared before the fork, so the child has
// only system calls to make before execve. If no start line is seen, the constructor still
// returns, and the port and token are not set from the output.
AppProcess::AppProcess(const std::filesystem::path& data_dir, std::map<std::string, std::string> environment,
                       std::vector<std::string> arguments, LaunchOptions launch)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<std::string> env_storage;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto name = text.substr(0, text.find('='));
        // Inherited entries that are set again below are dropped, so that the child does not see
        // two values for one name.
        if (name == "QUILLMARROW_DATA_DIR" || name == "QUILLMARROW_HEADLESS" || environment.count(name))
            continue;
        env_storage.push_back(text);
    }
    env_storage.push_back("QUILLMARROW_DATA_DIR=" + data_dir.string());
    // Headless unless a test asks for the window, whatever display the tests
    // themselves run under.
    if (!environment.count("QUILLMARROW_HEADLESS"))
        env_storage.push_back("QUILLMARROW_HEADLESS=1");
    for (const auto& [name, value] : environment)
        env_storage.push_back(name + "=" + value);
#if defined(__SANITIZE_ADDRESS__)
    // In the instrumented build the leak checker cannot stop the window's
    // threads when the application exits (its tracer crashes, and the exit
    // status becomes 1); the application's code is leak-checked by the unit
    // tests, and every other check stays on here.
    auto options = std::find_if(env_storage.begin(), env_storage.end(),
                                [](const std::string& text) { return text.starts_with("ASAN_OPTIONS="); });
    // Later options override earlier ones, so appending keeps the caller's other settings.
    if (options == env_storage.end())
        env_storage.push_back("ASAN_OPTIONS=detect_leaks=0");
    else
        options->append(":detect_leaks=0");
#endif
    // These pointers lead into the strings of env_storage, which must not grow or change from here
    // until execve.
    std::vector<char*> envp;
    for (auto& text : env_storage)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    std::string exe = launch.executable.value_or(executable()).string();
    std::vector<std::string> argv_storage{exe};
    argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argv_storage)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    // With -1 the child keeps the standard error of the tests.
    int error_fd = -1;
    if (launch.stderr_file)
        error_fd = ::open(launch.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        if (error_fd >= 0)
            ::dup2(error_fd, 2);
        if (launch.umask)
            ::umask(static_cast<mode_t>(*launch.umask));
        if (launch.open_file_limit) {
            // Soft and hard limit are set alike, so an unprivileged child cannot raise its own
            // limit again.
            rlimit limit{*launch.open_file_limit, *launch.open_file_limit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::_exit(126);
        }
        // Only its standard streams, as a launcher would start it: what it
        // holds besides is its own.
        ::close_range(3, ~0U, 0);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (error_fd >= 0)
        ::close(error_fd);

    // The start line carries the port and the token: it is the application's
    // own word that it is ready. A loaded machine may take minutes to start a
    // window's web engine, so the wait ends with that line or with the
    // process; only a hung start reaches the bound.
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + START_BOUND;
    const std::regex line(R"(Quillmarrow is running at http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+))");
    std::smatch match;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        // Waiting in steps of 200 ms lets the loop notice between them that the process has ended.
        if (::poll(&p, 1, 200) <= 0) {
            // A child it left behind may hold the pipe open after it ended.
            if (ended())
                break;
            continue;
        }
        char buffer[4096];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The start line may arrive in several reads, so the search covers all the text so far.
        if (std::regex_search(text, match, line)) {
            port_ = std::stoi(match[1]);
            token_ = match[2];
            break;
        }
    }
    // Holds the output up to the last read of this loop; the pipe is closed next, so later output
    // is not captured.
    output_ = std::move(text);
    ::close(out[0]);
}

// Asks the child to stop, gives it 20 seconds, then kills it and waits so that no zombie remains.
// Once reaped, its process id may belong to another process, so it must not be signalled.
AppProcess::~AppProcess()
{
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(std::chrono::seconds(20))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
}

HttpResponse AppProcess::invoke(const std::string& command, const std::string& json_body)
{
    return http_request(port_, "POST", "/ipc/" + command, {{"Authorization", "Bearer " + token_}}, json_body);
}

// Returns the status with the parsed body. A body that is not valid JSON, an empty one included,
// comes back as a JSON string holding the raw text.
std::pair<int, boost::json::value> AppProcess::call(const std::string& command, const std::string& json_body)
{
    auto response = invoke(command, json_body);
    boost::system::error_code error;
    auto value = boost::json::parse(response.body, error);
    return {response.status, error ? boost::json::value(response.body) : value};
}

HttpResponse AppProcess::action(const std::string& name)
{
    return http_request(port_, "POST", "/shell/action/" + name, {{"Authorization", "Bearer " + token_}}, "");
}

// Checks without blocking whether the child has exited, and reaps it if so. The result is kept,
// because a process can be waited for only once. Death by a signal is reported as a shell does:
// SIGKILL, number 9, gives 128 + 9 = 137.
bool AppProcess::ended()
{
    if (reaped_)
        return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_)
        return false;
    reaped_ = true;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

// Checks every 50 ms and returns the exit status, or an empty optional if the child still runs at
// the deadline. At least one check is made, even with a timeout of zero.
std::optional<int> AppProcess::wait_exit(std::chrono::seconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return exit_status_;
}

}  // namespace qm::testing
