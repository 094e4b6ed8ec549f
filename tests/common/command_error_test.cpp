/*
 * Checks that a command error serialises to compact JSON with its code first and its message
 * second, comparing exact text.
 */
#include "common/command_error.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(CommandErrorTable, ErrorsSerialiseAsCodeThenMessage)
{
    EXPECT_EQ(boost::json::serialize(serialize_command_error(AGENT_OPERATION_FAILED)),
              R"({"code":"OPERATION_FAILED","message":"The agent operation could not be completed."})");
}

}  // namespace
}  // namespace qm
