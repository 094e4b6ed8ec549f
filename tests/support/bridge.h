#pragma once
// Calls to the running application's command bridge as the user interface
// makes them: {"request": …}, with the reply or the refusal's code.

#include "support/app_process.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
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
};

}  // namespace qm::testing
