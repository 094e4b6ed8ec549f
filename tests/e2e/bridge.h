#pragma once
// Calls to the running application's bridge with a `request`, and the two
// outcomes a test checks: the reply, or the refusal's code.

#include "support/app_process.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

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

    std::string refused(const std::string& command, const std::string& request)
    {
        auto [status, value] = call(command, request);
        EXPECT_EQ(status, 400) << command;
        return value.is_object() ? std::string(value.at("code").as_string()) : boost::json::serialize(value);
    }

private:
    AppProcess& app_;
};

}  // namespace qm::testing
