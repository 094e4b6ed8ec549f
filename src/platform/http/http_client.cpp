/*
 * Sends one HTTP request through a fresh libcurl handle and returns the whole response or a kind
 * of failure. All options are set first, and one that curl refuses ends the call before anything
 * is sent. While curl_easy_perform runs, the callbacks share one Transfer: read_header notes
 * status and headers, write_body uses that status to keep or drop data, and check_address can stop
 * a connection before the request goes out. curl holds plain pointers to the Transfer, the file
 * source and the lists, so they must outlive the transfer.
 */
#include "platform/http/http_client.h"

#include "common/ascii.h"
#include "common/curl_close_on_exec.h"
#include "common/text.h"

#include <curl/curl.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace qm {

namespace {

struct Transfer {
    std::size_t limit = 0;
    // Addresses that `resolve` pinned, and whether only public ones may be
    // connected to.
    std::vector<std::string> pinned;
    bool public_only = false;
    bool discard = false;
    bool only_success = false;
    // Set by the callback that stops a transfer over the cap; curl's own code would only say that
    // writing failed.
    bool too_large = false;
    // The status of the header set being read.
    int status = 0;
    HttpResponse response;
};

bool success_status(int status) { return status >= 200 && status <= 299; }

// The part of the file still to send, as file offsets: offset 100 and length 50 start as next 100
// and end 150, with `end` exclusive. The descriptor is borrowed and not closed here.
struct FileSource {
    int fd = -1;
    std::uint64_t next = 0;
    std::uint64_t end = 0;
    bool failed = false;
};

// Reads with pread at its own offset, so the descriptor's file position does not move. A short
// read is fine: curl calls again for the rest.
std::size_t read_file_body(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto* source = static_cast<FileSource*>(user);
    std::uint64_t wanted = std::min<std::uint64_t>(size * count, source->end - source->next);
    if (wanted == 0)
        return 0;
    for (;;) {
        ssize_t got = ::pread(source->fd, buffer, wanted, static_cast<off_t>(source->next));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // A file that shrank or cannot be read must not end the body
            // early as if it were complete.
            source->failed = true;
            return CURL_READFUNC_ABORT;
        }
        source->next += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    // Reports the bytes as taken, since any other count would make curl abort; an unwanted body is
    // drained and the response still succeeds.
    if (transfer->discard || (transfer->only_success && !success_status(transfer->status)))
        return bytes;
    // With a limit of 10 and 6 bytes kept, 4 more still fit; 5 more end the transfer.
    if (transfer->response.body.size() + bytes > transfer->limit) {
        transfer->too_large = true;
        return 0;  // ends the transfer
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// curl calls this once for each header line, line end included. Names are stored in lower case; a
// line without a colon, such as the blank one that ends the set, is skipped.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // A new status line (after an interim 1xx reply) starts a new header set.
    if (line.starts_with("HTTP/")) {
        transfer->response.headers.clear();
        auto space = line.find(' ');
        // "HTTP/1.1 404 Not Found" gives 4, 40, 404. Without a space the status stays 0, which is
        // no success. The bound stops a long run of digits before the int can overflow.
        transfer->status = 0;
        for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
             i < line.size() && line[i] >= '0' && line[i] <= '9' && transfer->status < 1000; ++i)
            transfer->status = transfer->status * 10 + (line[i] - '0');
        return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return line.size();
    std::string name = ascii_lower(trim_blanks(line.substr(0, colon)));
    auto value = trim_blanks(line.substr(colon + 1));
    // A declared length over the cap ends the transfer before the body (of
    // a body that is kept).
    if (name == "content-length" && !transfer->discard &&
        (!transfer->only_success || success_status(transfer->status))) {
        // A length that does not parse as a 64-bit number is passed over here; write_body still
        // counts what arrives.
        std::uint64_t length = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (error == std::errc() && end == value.data() + value.size() && length > transfer->limit) {
            transfer->too_large = true;
            return 0;
        }
    }
    transfer->response.headers.emplace_back(std::move(name), std::string(value));
    return line.size();
}

// curl calls this once connected and before it sends the request, so the address judged is the one
// really reached. Pinned addresses, compared as text, pass even when they are not public. An abort
// reaches the caller as not_sent.
int check_address(void* user, char* primary_ip, char*, int, int)
{
    auto* transfer = static_cast<Transfer*>(user);
    if (!transfer->public_only || is_public_ip_address(primary_ip))
        return CURL_PREREQFUNC_OK;
    for (const auto& address : transfer->pinned)
        if (address == primary_ip)
            return CURL_PREREQFUNC_OK;
    return CURL_PREREQFUNC_ABORT;
}

}  // namespace

bool is_public_ip_address(const char* text)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, text, &v4) == 1) {
        auto host = ntohl(v4.s_addr);
        auto in = [&](std::uint32_t block, int prefix) { return (host >> (32 - prefix)) == (block >> (32 - prefix)); };
        return !in(0x00000000, 8) && !in(0x0A000000, 8) && !in(0x7F000000, 8) && !in(0xA9FE0000, 16) &&
               !in(0xAC100000, 12) && !in(0xC0A80000, 16);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text, &v6) != 1)
        return false;
    const auto* b = v6.s6_addr;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, mapped, 12) == 0) {
        char dotted[INET_ADDRSTRLEN];
        std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
        return is_public_ip_address(dotted);
    }
    static const unsigned char zero[15] = {};
    if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1))
        return false;
    // Link-local fe80::/10 and unique local fc00::/7 are not public; the masks drop the free bits,
    // so fe9a:: and fd12:: match too.
    return !(b[0] == 0xFE && (b[1] & 0xC0) == 0x80) && (b[0] & 0xFE) != 0xFC;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const
{
    // The stored names are in lower case, so `name` must be as well; of repeated headers the first
    // is returned.
    for (const auto& [key, value] : headers)
        if (key == name)
            return value;
    return std::nullopt;
}

// Blocks until the transfer ends or times out. Redirects are not followed: a 3xx comes back as a
// response, as does an error status.
Result<HttpResponse, HttpFailure> send_http_request(const HttpRequest& request)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        return tl::unexpected(HttpFailure::could_not_build);
    auto* handle = curl.get();
    open_sockets_close_on_exec(handle);
    Transfer transfer;
    transfer.limit = request.body_limit;
    transfer.discard = request.discard_body;
    transfer.public_only = request.public_addresses_only;
    for (const auto& entry : request.resolve)
        if (auto colon = entry.rfind(':'); colon != std::string::npos)
            transfer.pinned.push_back(entry.substr(colon + 1));
    transfer.only_success = request.body_only_on_success;
    FileSource source;
    for (const auto& entry : request.connect_to) {
        // host:port:address:port (an IPv6 address would be in brackets).
        auto first = entry.find(':');
        auto second = first == std::string::npos ? first : entry.find(':', first + 1);
        auto last = entry.rfind(':');
        if (second != std::string::npos && last > second)
            transfer.pinned.push_back(entry.substr(second + 1, last - second - 1));
    }

    const char* protocols = request.https_only ? "https" : "http,https";
    // The chain stops at the first option that curl refuses, and `built` carries that to the check
    // before the transfer. CUSTOMREQUEST changes only the method word, so HEAD and bodies need
    // their own options below.
    bool built = curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                 // A proxy from the environment must never see loopback traffic.
                 curl_easy_setopt(handle, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1") == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &write_body) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &read_header) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_USERAGENT, request.user_agent.c_str()) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &check_address) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer) == CURLE_OK;
    if (request.connect_timeout)
        built = built && curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                                          static_cast<long>(request.connect_timeout->count())) == CURLE_OK;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(nullptr, &curl_slist_free_all);
    for (const auto& entry : request.resolve) {
        auto* appended = curl_slist_append(resolve.get(), entry.c_str());
        if (!appended)
            return tl::unexpected(HttpFailure::could_not_build);
        // On a list with entries the append returns the same head, so a reset without this release
        // would free the list just extended. When the append fails, the old list is still owned
        // and gets freed.
        resolve.release();
        resolve.reset(appended);
    }
    if (resolve)
        built = built && curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get()) == CURLE_OK;
    if (request.file_body) {
        source = {request.file_body->fd, request.file_body->offset,
                  request.file_body->offset + request.file_body->length, false};
        built = built && curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
                curl_easy_setopt(handle, CURLOPT_READFUNCTION, &read_file_body) == CURLE_OK &&
                curl_easy_setopt(handle, CURLOPT_READDATA, &source) == CURLE_OK &&
                curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE,
                                 static_cast<curl_off_t>(request.file_body->length)) == CURLE_OK;
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to(nullptr, &curl_slist_free_all);
    for (const auto& entry : request.connect_to) {
        auto* appended = curl_slist_append(connect_to.get(), entry.c_str());
        if (!appended)
            return tl::unexpected(HttpFailure::could_not_build);
        connect_to.release();
        connect_to.reset(appended);
    }
    if (connect_to)
        built = built && curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.get()) == CURLE_OK;
    // Without this curl would wait for the body that the headers of a HEAD reply may announce.
    if (request.method == "HEAD")
        built = built && curl_easy_setopt(handle, CURLOPT_NOBODY, 1L) == CURLE_OK;
    // The explicit size lets a body with NUL bytes go out whole. curl does not copy the data, so
    // it must stay unchanged during the transfer.
    if (request.body)
        built = built &&
                curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) ==
                    CURLE_OK &&
                curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data()) == CURLE_OK;
    if (request.ca_bundle)
        built = built && curl_easy_setopt(handle, CURLOPT_CAINFO, request.ca_bundle->c_str()) == CURLE_OK;

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    // curl adds "Expect: 100-continue" to larger bodies; servers need not
    // answer it, so it is switched off.
    std::vector<std::string> lines{"Expect:"};
    for (const auto& [name, value] : request.headers) {
        // A line break would start another header line, and a NUL would cut the line short in
        // c_str().
        if (has_nul_or_line_break(name) || has_nul_or_line_break(value))
            return tl::unexpected(HttpFailure::could_not_build);
        lines.push_back(name + ": " + value);
    }
    for (const auto& line : lines) {
        auto* appended = curl_slist_append(headers.get(), line.c_str());
        if (!appended)
            return tl::unexpected(HttpFailure::could_not_build);
        headers.release();
        headers.reset(appended);
    }
    built = built && curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    if (!built)
        return tl::unexpected(HttpFailure::could_not_build);

    CURLcode code = curl_easy_perform(handle);
    // Checked before `code`, or a body over the cap would be reported as not_sent.
    if (transfer.too_large)
        return tl::unexpected(HttpFailure::too_large);
    // Some faults of the address show only when curl runs, such as an http address with https_only
    // set.
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL)
        return tl::unexpected(HttpFailure::could_not_build);
    // Covers a timeout or a connection lost midway too, so not_sent does not prove that the server
    // saw nothing.
    if (code != CURLE_OK)
        return tl::unexpected(HttpFailure::not_sent);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
}

}  // namespace qm
