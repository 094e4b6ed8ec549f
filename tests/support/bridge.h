#pragma once
// Calls to the running application's command bridge as the user interface
// makes them: {"request": …}, with the reply or the refusal's code.

#include "support/app_process.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace qm::testing {

class Bridge {
public:
    explicit Bridge(AppProcess& app) : app_(app) {}

    std::pair<int, boost::json::value> call(const std::string& command, const std::string& request)
    {
        return app_.call(command, R"({"request":)" + request + "}");
    }

    boost::json::value ok(const std::string& command, const std::string& request)
    {
        auto [status, value] = call(command, request);
        EXPECT_EQ(status, 200) << command << ": " << boost::json::serialize(value);
        return value;
    }

    // The whole refusal, for commands that answer a bare message.
    boost::json::value refusal(const std::string& command, const std::string& request)
    {
        auto [status, value] = call(command, request);
        EXPECT_EQ(status, 400) << command << ": " << boost::json::serialize(value);
        return value;
    }

    // The refusal's code (its whole text when it has none).
    std::string refused(const std::string& command, const std::string& request)
    {
        auto [status, value] = call(command, request);
        EXPECT_EQ(status, 400) << command;
        return value.is_object() && value.as_object().contains("code") ? std::string(value.at("code").as_string())
                                                                       : boost::json::serialize(value);
    }

    // A refusal's body as the application sent it, for its exact text.
    std::string refusal_body(const std::string& command, const std::string& request)
    {
        auto response = app_.invoke(command, R"({"request":)" + request + "}");
        EXPECT_EQ(response.status, 400) << command << ": " << response.body;
        return response.body;
    }

    boost::json::value snapshot() { return ok("phase_five_snapshot", "{}"); }

    // Reads a terminal's output, from where the last read of it ended, until
    // `done` holds for what was read or `limit` passes; what was read.
    std::string terminal_output_until(const std::string& terminal_id,
                                      const std::function<bool(const std::string&)>& done,
                                      std::chrono::seconds limit = std::chrono::seconds(20))
    {
        std::string output;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline && !done(output)) {
            std::string request = R"({"terminalId":")" + terminal_id + R"(","waitMs":1000)";
            if (auto cursor = offsets_.find(terminal_id); cursor != offsets_.end())
                request += R"(,"offset":)" + std::to_string(cursor->second);
            auto read = ok("phase_six_get_terminal_output", request + "}");
            if (!read.is_object())
                break;
            if (read.at("reset").as_bool())
                output.clear();
            output += std::string(read.at("data").as_string());
            offsets_[terminal_id] = read.at("offset").to_number<std::uint64_t>();
        }
        return output;
    }

    // The same until the output holds `text`.
    std::string terminal_output_until(const std::string& terminal_id, const std::string& text)
    {
        return terminal_output_until(terminal_id,
                                     [&](const std::string& output) { return output.find(text) != std::string::npos; });
    }

    void write_terminal(const std::string& terminal_id, const std::string& data)
    {
        EXPECT_TRUE(
            ok("phase_six_write_terminal", R"({"terminalId":")" + terminal_id + R"(","data":)" + json_text(data) + "}")
                .is_null());
    }

    // The cursor after the last read of the terminal.
    std::uint64_t terminal_offset(const std::string& terminal_id) const { return offsets_.at(terminal_id); }

    // A workspace on the folder, its id.
    std::string create_workspace(const std::filesystem::path& folder, const std::string& name)
    {
        auto created = ok("phase_five_create_workspace", R"({"name":)" + json_text(name) + R"(,"path":)" +
                                                             json_text(folder.string()) +
                                                             R"(,"terminals":["bash"],"initializeGit":false})");
        return std::string(created.at("workspace").at("id").as_string());
    }

private:
    AppProcess& app_;
    std::map<std::string, std::uint64_t> offsets_;
};

}  // namespace qm::testing
