#pragma once
// The loopback redirect of a browser sign-in: an HTTP listener on 127.0.0.1
// at a port the system chose, whose address is the flow's redirect URI, and
// the wait for the one browser request that comes back to it.
//
// One listener serves one flow: it is made before the browser is opened and
// closed when the flow's body returns. The first complete request that
// carries the flow's `state` decides the flow; any other request (a
// favicon, a forged redirect from another program on this machine) is
// answered and ignored, and connections that close without a request (a
// browser's preconnect) are dropped: the wait goes on.

#include "common/result.h"
#include "common/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// A listening TCP socket on 127.0.0.1 at a system-chosen port, or the
// system's error text.
Result<UniqueFd, std::string> bind_loopback_listener();

class OAuthLoopback {
public:
    explicit OAuthLoopback(UniqueFd listener) : listener_(std::move(listener)) {}

    // "http://127.0.0.1:{port}/" from the listener's local address; none
    // when that is not an IPv4 socket address.
    std::optional<std::string> redirect_uri() const;
    int listener() const { return listener_.get(); }

private:
    UniqueFd listener_;
};

// A loopback listener ready for one redirect, or the system's error text.
Result<OAuthLoopback, std::string> start_loopback_server();

// What one flow's wait says and accepts. Pages go out with status 200 or
// 400 and the page headers: the HTML type, no caching, no referrer, no type
// sniffing and a policy that lets the page load nothing and be framed by
// nobody.
struct OAuthCallbackRules {
    std::string accepted_page;
    std::string rejected_page;
    // Failure messages.
    std::string timed_out;   // nothing arrived before the deadline
    std::string unreadable;  // the listener failed
    // The page could not be sent; none: the outcome stands all the same.
    std::optional<std::string> not_finished;
    std::string rejected;         // the 400 page was sent
    std::string address_invalid;  // the redirect URI cannot be made again
    // Whether a `code` value is acceptable (length, characters).
    bool (*code_acceptable)(std::string_view code) = nullptr;
    std::chrono::milliseconds deadline = std::chrono::seconds(300);
};

struct OAuthCallback {
    std::string code;
    // Made again from the listener after answering; callers compare it with
    // the redirect URI they sent.
    std::string redirect_uri;
};

// Waits for the redirect in slices of 500 ms until the deadline. A request
// whose query's first `state` is not `expected_state` (compared over every
// byte) is answered with the rejected page, or an empty 500 when its target
// does not make a URL, and the wait goes on. The first request with the
// state decides: accepted when the path is exactly "/" (the redirect URI's)
// and the query's first `code` passes `code_acceptable`; a repeated name
// never lets a later value stand in for the first. The method and an
// `error` parameter are not looked at.
Result<OAuthCallback, std::string> await_oauth_callback(const OAuthLoopback& loopback, std::string_view expected_state,
                                                        const OAuthCallbackRules& rules);

// Ends every wait, now and later, within one slice, as if its deadline had
// passed. For the application's shut-down: a sign-in left waiting in the
// browser would otherwise hold the ending process for up to its deadline.
void end_oauth_callback_waits();

}  // namespace qm
