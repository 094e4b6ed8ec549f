#pragma once
// One sample of what the application and the programs of its terminals use,
// as it travels: the measured reply and the desktop snapshot's resources
// (whose figures are not measured) share this form.

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

struct RuntimeAppSample {
    double cpu_percent = 0;
    std::uint64_t memory_bytes = 0;
    std::uint32_t process_count = 0;
};
BOOST_DESCRIBE_STRUCT(RuntimeAppSample, (), (cpu_percent, memory_bytes, process_count))

struct RuntimeMemorySample {
    std::uint64_t free_bytes = 0;
    double percent = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(RuntimeMemorySample, (), (free_bytes, percent, total_bytes, used_bytes))

struct RuntimeProcessSample {
    std::uint32_t pid = 0;
    std::uint64_t rss_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(RuntimeProcessSample, (), (pid, rss_bytes))

struct RuntimeTerminalSample {
    std::string id;
    std::string kind;
    std::string name;
    std::optional<std::uint32_t> pid;
    std::string status;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(RuntimeTerminalSample, (), (id, kind, name, pid, status, workspace_id))

struct RuntimeResourceSample {
    RuntimeAppSample app;
    double quillmarrow_cpu_percent = 0;
    RuntimeMemorySample memory;
    RuntimeProcessSample runtime;
    std::string sampled_at;
    std::vector<RuntimeTerminalSample> terminals;
};
BOOST_DESCRIBE_STRUCT(RuntimeResourceSample, (), (app, quillmarrow_cpu_percent, memory, runtime, sampled_at, terminals))

}  // namespace qm
