#pragma once
// Finding processes by what /proc shows of them.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace qm::testing {

// The text of a /proc file; empty when it cannot be read. A process that
// ends while its file is read makes the read fail (ESRCH), which a stream
// buffer's own iterator throws out of; the stream's insertion catches it.
inline std::string proc_file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The processes whose /proc/PID/`file` ("cmdline", "environ", …) has content
// for which `holds` is true.
inline std::vector<pid_t> processes_whose(const std::string& file, const std::function<bool(const std::string&)>& holds)
{
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        auto name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (holds(proc_file_text(process.path() / file)))
            found.push_back(std::stoi(name));
    }
    return found;
}

// One open descriptor of a process, as /proc shows it.
struct OpenDescriptor {
    int fd = -1;
    // Where it leads ("socket:[INODE]", a path, …).
    std::string target;
    // The flags of /proc/PID/fdinfo/FD (octal there).
    unsigned long flags = 0;
};

// The flag of OpenDescriptor::flags that closes it on exec (O_CLOEXEC).
inline constexpr unsigned long CLOSE_ON_EXEC_FLAG = 02000000;

inline std::vector<OpenDescriptor> open_descriptors(pid_t pid)
{
    std::vector<OpenDescriptor> found;
    auto folder = std::filesystem::path("/proc") / std::to_string(pid);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "fd", ec)) {
        OpenDescriptor descriptor;
        descriptor.fd = std::stoi(entry.path().filename().string());
        descriptor.target = std::filesystem::read_symlink(entry.path(), ec).string();
        std::ifstream info(folder / "fdinfo" / entry.path().filename());
        std::string line;
        while (std::getline(info, line))
            if (line.starts_with("flags:"))
                descriptor.flags = std::stoul(line.substr(6), nullptr, 8);
        found.push_back(descriptor);
    }
    return found;
}

}  // namespace qm::testing
