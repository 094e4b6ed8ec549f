#pragma once
// A test that cannot run for want of a tool (a program, a package, a
// display) skips where it is run by hand, but fails when the suite must run
// whole: under QUILLMARROW_REQUIRE_ALL=1, which CI sets, a missing install
// step cannot pass as a row of skips. Agent programs that are not installed
// stay ordinary skips (GTEST_SKIP).
//
//     if (!have_jq())
//         QM_SKIP_FOR_MISSING_TOOL() << "jq is not installed";

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace qm::testing {

inline bool require_all_tools()
{
    const char* value = std::getenv("QUILLMARROW_REQUIRE_ALL");
    return value && std::string_view(value) == "1";
}

inline ::testing::TestPartResult::Type missing_tool_result()
{
    return require_all_tools() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

}  // namespace qm::testing

// Ends the test as GTEST_SKIP() does, or as a failure under
// QUILLMARROW_REQUIRE_ALL=1; a message may be streamed into it.
#define QM_SKIP_FOR_MISSING_TOOL()                                                                                     \
    return ::testing::internal::AssertHelper(::qm::testing::missing_tool_result(), __FILE__, __LINE__,                 \
                                             "a tool the test needs is missing") = ::testing::Message()
