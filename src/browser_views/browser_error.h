#pragma once
// The error value of the browser views: a fixed lower-case code and a fixed
// sentence for the user. The view commands answer it as {code, message}.

#include "browser/browser_url_policy.h"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace qm {

struct BrowserError {
    std::string code;
    std::string message;

    boost::json::value to_json() const;
    friend bool operator==(const BrowserError&, const BrowserError&) = default;
};

inline constexpr std::string_view BROWSER_OPERATION_NOT_COMPLETED = "The browser operation could not be completed.";
inline constexpr std::string_view BROWSER_MANAGER_UNAVAILABLE = "The browser manager is unavailable.";
inline constexpr std::string_view BROWSER_STATE_UNAVAILABLE = "The browser state is unavailable.";
inline constexpr std::string_view BROWSER_SURFACE_GONE = "The browser surface is no longer available.";

BrowserError browser_error(std::string_view code, std::string_view message);
// `browser_native_error` with the message.
BrowserError browser_native_error(std::string_view message);
// A rejected request: its kind's code and "The browser request was rejected.".
BrowserError browser_request_rejected(BrowserInputError kind);

}  // namespace qm
