#pragma once
// What the bridge benchmarks share: the shipped executable started on a
// temporary data folder, a keep-alive HTTP/1.1 client on plain sockets,
// medians and the load average.

#include "process/piped_child.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline std::string load_average()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The number after `--name` among the arguments, or `fallback`.
inline int option(int argc, char** argv, std::string_view name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == "--" + std::string(name))
            return std::atoi(argv[i + 1]);
    return fallback;
}

// Nanoseconds of CPU (user and system) that process `pid` has used, its
// ended threads included: the work a server does, which a loaded machine
// inflates far less than wall time. Clock-tick resolution: measure many
// calls at once.
inline double process_cpu_ns(std::uint32_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto fields = text.substr(text.rfind(')') + 2);
    std::istringstream in(fields);
    std::string skip;
    for (int i = 0; i < 11; ++i)
        in >> skip;
    double user = 0, system = 0;
    in >> user >> system;
    return (user + system) * 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A keep-alive HTTP/1.1 connection to 127.0.0.1 that sends whole requests
// and reads answers by their Content-Length.
class Connection {
public:
    explicit Connection(std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
        int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The status of the answer to `request` (sent as it is); its body in
    // `body` when asked for.
    int call(const std::string& request, std::string* body = nullptr)
    {
        for (std::size_t sent = 0; sent < request.size();) {
            auto n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("the connection closed while sending");
            sent += static_cast<std::size_t>(n);
        }
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            fill();
        std::string header = buffer_.substr(0, end);
        for (auto& c : header)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = header.find("\r\ncontent-length:");
        std::size_t length = at == std::string::npos ? 0 : std::strtoul(header.c_str() + at + 17, nullptr, 10);
        while (buffer_.size() < end + 4 + length)
            fill();
        int status = std::atoi(buffer_.c_str() + 9);
        if (body)
            body->assign(buffer_, end + 4, length);
        buffer_.erase(0, end + 4 + length);
        return status;
    }

private:
    void fill()
    {
        char chunk[65536];
        auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            throw std::runtime_error("the connection closed while reading");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }

    int fd_ = -1;
    std::string buffer_;
};

inline std::string request_text(std::string_view command, std::string_view token, std::string_view body)
{
    std::string text = "POST /ipc/" + std::string(command) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty())
        text += "Authorization: Bearer " + std::string(token) + "\r\n";
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    text += body;
    return text;
}

// One line of the child's standard output.
inline std::string read_line(int fd)
{
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// A server under measurement: a child process with the port it announced.
struct Target {
    std::string name;
    std::unique_ptr<qm::PipedChild> child;
    qm::UniqueFd output;
    fs::path data;
    std::uint16_t port = 0;
    std::string token;
    bool is_application = false;

    ~Target()
    {
        child.reset();
        std::error_code ignored;
        if (!data.empty())
            fs::remove_all(data, ignored);
    }
};

inline std::unique_ptr<Target> start_application(std::string name, const fs::path& executable)
{
    auto target = std::make_unique<Target>();
    target->name = std::move(name);
    target->is_application = true;
    std::string pattern = (fs::temp_directory_path() / "qm-bridge-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("no temporary folder");
    target->data = pattern;
    fs::create_directories(target->data / "home");
    qm::PipedChildOptions options;
    options.environment = {{"QUILLMARROW_DATA_DIR", (target->data / "data").string()},
                           {"HOME", (target->data / "home").string()},
                           {"QUILLMARROW_HEADLESS", "1"}};
    auto child = qm::spawn_piped_child(executable, {}, target->data, options);
    if (!child)
        throw std::runtime_error(executable.string() + " did not start: " + child.error().message);
    target->child = std::move(*child);
    target->output = target->child->take_stdout();
    auto line = read_line(target->output.get());
    std::smatch match;
    if (!std::regex_search(line, match, std::regex(R"(127\.0\.0\.1:(\d+)/#token=([0-9a-f]+))")))
        throw std::runtime_error(executable.string() + " did not announce its bridge: " + line);
    target->port = static_cast<std::uint16_t>(std::stoi(match[1]));
    target->token = match[2];
    return target;
}

}  // namespace qm::bench
