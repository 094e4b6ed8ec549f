/*
 * Serves one HTTP redirect on a loopback socket and turns it into the code that ends a browser
 * sign-in. The listener is bound first so that its port can go into the redirect URI, and the wait
 * then runs a poll loop over the listener and the connections it accepted. Bytes gather per
 * connection until the head is complete, and judge_request sorts that head into foreign, accepted
 * or rejected. A foreign request is answered and dropped, while either other verdict ends the loop
 * and chooses the page and result. Waits share one process-wide flag that ends them early.
 */
#include "oauth/loopback_callback.h"

#include "common/secure_compare.h"
#include "oauth/form_encoding.h"

#include <boost/url/parse.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qm {

namespace {

// A request head larger than this is not a browser's redirect.
constexpr std::size_t MAX_REQUEST_HEAD = 16 * 1024;
// Connections held open at once while waiting (browsers preconnect).
constexpr std::size_t MAX_PENDING = 8;
// Upper bound of one poll, so a raised waits_ended or a passed deadline is noticed within half a
// second even when no socket stirs.
constexpr int SLICE_MS = 500;

// Nothing here sets it back to false, so a wait begun after it was raised returns timed_out at its
// first check, before polling.
std::atomic<bool> waits_ended{false};

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// An empty socket marks the entry for removal at the end of the poll round.
struct Pending {
    UniqueFd socket;
    std::string head;
};

bool send_all(int fd, std::string_view data)
{
    // send may take part of the data, so what it took is cut from the front and the rest goes
    // round again; MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE.
    while (!data.empty()) {
        auto sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool send_page(int fd, int status, std::string_view page)
{
    std::string reply = status == 200   ? "HTTP/1.1 200 OK\r\n"
                        : status == 400 ? "HTTP/1.1 400 Bad Request\r\n"
                                        : "HTTP/1.1 500 Internal Server Error\r\n";
    if (!page.empty())
        reply += "content-type: text/html; charset=utf-8\r\n"
                 "cache-control: no-store\r\n"
                 "referrer-policy: no-referrer\r\n"
                 "x-content-type-options: nosniff\r\n"
                 "content-security-policy: default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; "
                 "base-uri 'none'\r\n";
    reply += "Content-Length: " + std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n";
    reply += page;
    bool sent = send_all(fd, reply);
    ::shutdown(fd, SHUT_WR);
    return sent;
}

// The request target of a complete head, or none when the request line has
// no target.
std::optional<std::string> request_target(std::string_view head)
{
    auto line = head.substr(0, head.find("\r\n"));
    auto first = line.find(' ');
    if (first == std::string_view::npos)
        return std::nullopt;
    auto rest = line.substr(first + 1);
    // With no second space find gives npos and substr takes the rest of the line, so "GET /x"
    // still yields "/x".
    auto second = rest.find(' ');
    return std::string(rest.substr(0, second));
}

// The value of the first pair of that name.
const std::string* first_value(const FormPairs& pairs, std::string_view name)
{
    for (const auto& [key, value] : pairs)
        if (key == name)
            return &value;
    return nullptr;
}

}  // namespace

Result<UniqueFd, std::string> bind_loopback_listener()
{
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return unexpected(system_error("socket"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port; redirect_uri reads the choice back with getsockname.
    address.sin_port = 0;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return unexpected(system_error("bind"));
    if (::listen(socket.get(), 16) != 0)
        return unexpected(system_error("listen"));
    return socket;
}

Result<OAuthLoopback, std::string> start_loopback_server()
{
    auto listener = TRY(bind_loopback_listener());
    return OAuthLoopback(std::move(listener));
}

std::optional<std::string> OAuthLoopback::redirect_uri() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.ss_family != AF_INET)
        return std::nullopt;
    auto port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

namespace {

// What one complete request says about the flow: a request that does not
// carry the flow's `state` came from someone else and decides nothing.
enum class Verdict { Foreign, Accepted, Rejected };

struct Judged {
    Verdict verdict = Verdict::Foreign;
    std::string code;
};

Judged judge_request(std::string_view head, std::string_view expected_state, const OAuthCallbackRules& rules)
{
    auto target = request_target(head);
    if (!target)
        return {};
    const std::string text = "http://127.0.0.1" + *target;
    auto url = boost::urls::parse_uri(text);
    if (!url)
        return {};
    auto query = parse_form_pairs(std::string_view(url->encoded_query()));
    const auto* state = first_value(query, "state");
    // The state is judged before path and code, so a request without it comes out Foreign and
    // cannot reject the flow. A missing state is compared as an empty text.
    if (!constant_time_equal(state ? std::string_view(*state) : std::string_view(), expected_state))
        return {};
    const auto* code = first_value(query, "code");
    // A null code_acceptable accepts no code, so rules left at their default reject even a request
    // with the right state.
    bool accepted = url->encoded_path() == "/" && code && rules.code_acceptable && rules.code_acceptable(*code);
    if (!accepted)
        return {Verdict::Rejected, {}};
    return {Verdict::Accepted, *code};
}

// Answers a request that is not the flow's redirect. Whether the page
// arrives is of no matter: the flow goes on.
void answer_foreign(int socket, std::string_view head, const OAuthCallbackRules& rules)
{
    auto target = request_target(head);
    bool readable = target && boost::urls::parse_uri("http://127.0.0.1" + *target);
    if (readable)
        send_page(socket, 400, rules.rejected_page);
    else
        send_page(socket, 500, "");
}

}  // namespace

Result<OAuthCallback, std::string> await_oauth_callback(const OAuthLoopback& loopback, std::string_view expected_state,
                                                        const OAuthCallbackRules& rules)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + rules.deadline;
    std::vector<Pending> pending;
    std::optional<Pending> decided;
    Judged judged;
    while (!decided) {
        auto now = Clock::now();
        if (now >= deadline || waits_ended.load())
            return unexpected(rules.timed_out);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // A remainder under 1 ms truncates to 0, which would make poll return at once and spin, so
        // it is raised to 1. With 200 ms left the slice is 200, with 90 seconds left it is 500.
        int slice = static_cast<int>(std::min<long long>(SLICE_MS, std::max<long long>(1, left)));
        std::vector<pollfd> watched;
        // The listener is entry 0 and connection i - 1 is entry i. The loop below relies on this,
        // so pending must keep its size and order until the round's events are handled.
        watched.push_back({loopback.listener(), POLLIN, 0});
        for (const auto& connection : pending)
            watched.push_back({connection.socket.get(), POLLIN, 0});
        int ready = ::poll(watched.data(), watched.size(), slice);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return unexpected(rules.unreadable);
        }
        if (ready == 0)
            continue;
        // Requests on open connections first, in the order they were accepted.
        for (std::size_t i = 1; i < watched.size() && !decided; ++i) {
            if (!(watched[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            auto& connection = pending[i - 1];
            char buffer[4096];
            auto got = ::recv(connection.socket.get(), buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // Zero bytes means the peer closed. The limit covers everything received, so 16,000
            // bytes held plus 400 more makes 16,400, over 16,384, and the connection goes.
            if (got <= 0 || connection.head.size() + static_cast<std::size_t>(got) > MAX_REQUEST_HEAD) {
                connection.socket.reset();  // closed, broken or oversized: not a redirect
                continue;
            }
            connection.head.append(buffer, static_cast<std::size_t>(got));
            // The whole head is searched, not just the new bytes, because the blank line may be
            // split between two reads.
            if (connection.head.find("\r\n\r\n") == std::string::npos)
                continue;
            // A forged or stray request (a wrong or missing `state`, a
            // favicon) is answered and the wait goes on: one request from
            // anyone on this machine must not end the sign-in.
            judged = judge_request(connection.head, expected_state, rules);
            if (judged.verdict == Verdict::Foreign) {
                answer_foreign(connection.socket.get(), connection.head, rules);
                connection.socket.reset();
                continue;
            }
            decided = std::move(connection);
        }
        std::erase_if(pending, [](const Pending& connection) { return !connection.socket; });
        if (decided)
            break;
        // One connection is taken per round; others still queued keep the listener readable, so
        // the next poll returns at once for them.
        if (watched[0].revents & POLLIN) {
            UniqueFd accepted(::accept4(loopback.listener(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!accepted) {
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
                    continue;
                return unexpected(rules.unreadable);
            }
            // When eight are open the oldest makes room for the ninth, so idle connections do not
            // fill the list for good.
            if (pending.size() >= MAX_PENDING)
                pending.erase(pending.begin());
            pending.push_back({std::move(accepted), {}});
        } else if (watched[0].revents & (POLLERR | POLLNVAL)) {
            return unexpected(rules.unreadable);
        }
    }

    const bool accepted = judged.verdict == Verdict::Accepted;
    // This test comes before the verdict's, so with not_finished set a failed send hides a
    // rejection as well as an acceptance.
    if (!send_page(decided->socket.get(), accepted ? 200 : 400, accepted ? rules.accepted_page : rules.rejected_page) &&
        rules.not_finished)
        return unexpected(*rules.not_finished);
    if (!accepted)
        return unexpected(rules.rejected);
    auto redirect_uri = loopback.redirect_uri();
    if (!redirect_uri)
        return unexpected(rules.address_invalid);
    return OAuthCallback{std::move(judged.code), std::move(*redirect_uri)};
}

void end_oauth_callback_waits() { waits_ended.store(true); }

}  // namespace qm
