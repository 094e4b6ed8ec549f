/*
 * Builds the error values that the view commands answer with. Both special cases end in
 * browser_error, which copies code and sentence into owned strings, so the passed views need only
 * last for the call.
 */
#include "browser_views/browser_error.h"

#include <boost/json/object.hpp>

namespace qm {

boost::json::value BrowserError::to_json() const
{
    // Members in this order: code, message.
    boost::json::object object;
    object["code"] = code;
    object["message"] = message;
    return object;
}

BrowserError browser_error(std::string_view code, std::string_view message)
{
    return BrowserError{std::string(code), std::string(message)};
}

BrowserError browser_native_error(std::string_view message) { return browser_error("browser_native_error", message); }

BrowserError browser_request_rejected(BrowserInputError kind)
{
    return browser_error(browser_input_error_code(kind), BROWSER_REQUEST_REJECTED);
}

}  // namespace qm
