#pragma once
// The argument vectors a recording fake program (such as the fake `gh`)
// wrote, one JSON array a line.

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qm::testing {

inline std::vector<std::vector<std::string>> read_recorded_calls(const std::filesystem::path& file)
{
    std::vector<std::vector<std::string>> calls;
    std::ifstream stream(file);
    std::string line;
    while (std::getline(stream, line)) {
        std::vector<std::string> call;
        auto parsed = boost::json::parse(line);
        for (const auto& argument : parsed.as_array())
            call.emplace_back(argument.as_string());
        calls.push_back(std::move(call));
    }
    return calls;
}

}  // namespace qm::testing
