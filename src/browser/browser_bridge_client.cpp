/*
 * Sends one blocking HTTP POST to a loopback port with libcurl and sorts the outcome into an
 * answer or a failure kind. While curl_easy_perform runs, collect gathers the body and breaks off
 * at the cap; the tests afterwards tell that deliberate stop from a real failure. An HTTP error
 * status is not a failure here: it comes back in the answer for the caller to judge.
 */
#include "browser/browser_bridge_client.h"

#include "common/curl_close_on_exec.h"

#include <curl/curl.h>

#include <memory>

namespace qm {

namespace {

struct Received {
    std::string body;
    bool too_long = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* received = static_cast<Received*>(user);
    std::size_t bytes = size * count;
    // A body of exactly the cap passes. With 8,388,600 bytes held and 16 arriving, 8 are kept and
    // the transfer ends. The body never exceeds the cap, so the subtraction cannot wrap.
    if (received->body.size() + bytes > MAX_BRIDGE_RESPONSE_BYTES) {
        received->body.append(data, MAX_BRIDGE_RESPONSE_BYTES - received->body.size());
        received->too_long = true;
        return 0;  // ends the transfer
    }
    received->body.append(data, bytes);
    return bytes;
}

}  // namespace

Result<BridgeHttpAnswer, BridgeHttpFailure> post_broker_action(std::uint16_t port, std::string_view token,
                                                               std::string_view body)
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        return tl::unexpected(BridgeHttpFailure::unavailable);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/action";
    std::string authorization = "Authorization: Bearer " + std::string(token);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, authorization.c_str());
    headers = curl_slist_append(headers, "content-type: application/json");
    // libcurl does not copy the header list, so it has to live until the transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
    Received received;
    CURL* handle = curl.get();
    open_sockets_close_on_exec(handle);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
    // The asterisk matches every host, so proxy settings from the environment do not apply.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // libcurl keeps only this pointer, so the body must stay valid during the transfer. Its size
    // is set separately because a string_view need not end in a zero byte.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_BRIDGE_RESPONSE_BYTES));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
    CURLcode code = curl_easy_perform(handle);
    if (code == CURLE_FILESIZE_EXCEEDED)
        return tl::unexpected(BridgeHttpFailure::announced_too_large);
    BridgeHttpAnswer answer;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    // Returning 0 from collect surfaces as a write error; too_long shows that the cap was the
    // cause.
    if (code == CURLE_WRITE_ERROR && received.too_long) {
        answer.body = std::move(received.body);
        answer.body_too_long = true;
        return answer;
    }
    if (code != CURLE_OK) {
        // A nonzero status means the status line had arrived, so the connection broke later. A
        // timeout counts as unavailable even then.
        if (answer.status != 0 && (code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE))
            return tl::unexpected(BridgeHttpFailure::unreadable);
        return tl::unexpected(BridgeHttpFailure::unavailable);
    }
    answer.body = std::move(received.body);
    return answer;
}

}  // namespace qm
