/*
 * Converts between JSON text and values, so that tests can write inputs and compare results as
 * strings.
 */
#pragma once
// Terse JSON for the run event tests.

#include "run_events/canonical_event.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qm::testing {

// Bad text records a failure and yields JSON null, so the test goes on.
inline boost::json::value J(std::string_view text)
{
    auto value = parse_json_text(text);
    EXPECT_TRUE(value.has_value()) << "not JSON: " << text;
    return value ? *value : boost::json::value();
}

inline std::string S(const boost::json::value& value) { return boost::json::serialize(value); }

}  // namespace qm::testing
