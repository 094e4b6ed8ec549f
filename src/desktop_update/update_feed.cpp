/*
 * Talks to the update service through libcurl and puts a downloaded release in place.
 * check_update_feed turns the manifest into an offer, download_update fetches that offer into
 * memory and returns the bytes once their signature verifies, and install_update writes them over
 * the executable. Both requests go through https_get, which passes the body chunk by chunk to a
 * callback that can stop the transfer. install_update does not look at signatures, so its bytes
 * must come from download_update.
 */
#include "desktop_update/update_feed.h"

#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/curl_close_on_exec.h"
#include "common/json/record.h"
#include "desktop_update/minisign.h"

#include <boost/describe/class.hpp>
#include <boost/json/parse.hpp>
#include <curl/curl.h>

#include <sys/stat.h>

#include <memory>
#include <mutex>

namespace qm {

struct UpdateManifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};
BOOST_DESCRIBE_STRUCT(UpdateManifest, (), (version, notes, pub_date, url, signature))

template <>
struct RecordTraits<UpdateManifest> : DefaultRecordTraits {
    // The feed spells this key with an underscore, so its name is given outright; the other
    // members get an empty view.
    static constexpr std::string_view rename(std::string_view member)
    {
        return member == "pub_date" ? "pub_date" : std::string_view{};
    }
};

namespace {

constexpr long DOWNLOAD_STALL_SECONDS = 60;

unexpected<UpdateError> update_failure(std::string detail) { return unexpected(UpdateError{std::move(detail)}); }

// The search resumes behind the inserted value, so a value that itself contains the placeholder is
// not expanded again and the loop ends. In "a/{{target}}/b" the match is at 2; after inserting
// "linux" the search goes on at 7.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value)
{
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

// What write_chunk needs for one request. `on_data` returns false to stop the transfer; `handle`
// is borrowed from https_get, which owns and frees it.
struct Transfer {
    std::function<bool(std::string_view chunk, std::optional<std::uint64_t> total)> on_data;
    CURL* handle = nullptr;
};

// The write callback given to libcurl. Returning anything but the chunk's length makes
// curl_easy_perform fail, so 0 is how a refusal by `on_data` ends the request.
std::size_t write_chunk(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    // libcurl reports -1 when the server announced no length; that becomes an empty total and not
    // a huge unsigned number.
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::optional<std::uint64_t> total;
    if (announced >= 0)
        total = static_cast<std::uint64_t>(announced);
    return transfer->on_data(std::string_view(data, length), total) ? length : 0;
}

struct HttpAnswer {
    long status = 0;
};

// GETs `url` over HTTPS only (redirects too), handing the body to `on_data`.
Result<HttpAnswer, UpdateError> https_get(const UpdateSettings& settings, const std::string& url,
                                          bool whole_request_timeout,
                                          std::function<bool(std::string_view, std::optional<std::uint64_t>)> on_data)
{
    // Global initialisation has to precede the first handle, and not every libcurl version makes
    // it thread-safe; call_once covers requests that start on several threads at once.
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        return update_failure("curl could not be started");
    // libcurl keeps only a pointer to this object, so it must stay in place until
    // curl_easy_perform returns.
    Transfer transfer{std::move(on_data), curl.get()};
    std::string agent = "Quillmarrow/" + settings.current_version;
    auto* handle = curl.get();
    open_sockets_close_on_exec(handle);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its time-outs, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // An error page is never taken for a manifest or a download.
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.request_timeout.count()));
    // With the default of 15 seconds, a feed request must finish within that time, connecting
    // included. A download has that limit for connecting only, and fails when it stays below 1
    // byte per second for 60 seconds.
    if (whole_request_timeout) {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(settings.request_timeout.count()));
    } else {
        // A download may take long; one that stops moving is given up.
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, DOWNLOAD_STALL_SECONDS);
    }
    if (settings.ca_bundle)
        curl_easy_setopt(handle, CURLOPT_CAINFO, settings.ca_bundle->c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &write_chunk);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK)
        return update_failure(std::string("request failed: ") + curl_easy_strerror(code));
    // Statuses of 400 and above have already failed in the transfer; callers still have to sort
    // out the rest, such as 204.
    HttpAnswer answer;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

std::string feed_address(const UpdateSettings& settings)
{
    std::string address = settings.endpoint;
    replace_all(address, "{{target}}", settings.target);
    replace_all(address, "{{arch}}", settings.arch);
    replace_all(address, "{{current_version}}", settings.current_version);
    return address;
}

}  // namespace

Result<std::optional<UpdateOffer>, UpdateError> check_update_feed(const UpdateSettings& settings)
{
    if (settings.endpoint.empty() || settings.public_key.empty())
        return update_failure("the updater is not configured");
    constexpr std::size_t MANIFEST_LIMIT = 1 << 20;
    std::string body;
    // A body of exactly 1,048,576 bytes is accepted. One byte more makes the callback return
    // false, and the check fails as a failed request and not as a malformed manifest.
    auto answer = TRY(https_get(settings, feed_address(settings), true, [&](std::string_view chunk, auto) {
        body.append(chunk);
        return body.size() <= MANIFEST_LIMIT;
    }));
    if (answer.status == 204)
        return std::optional<UpdateOffer>{};
    if (answer.status != 200)
        return update_failure("the feed answered with status " + std::to_string(answer.status));

    std::error_code error;
    auto json = boost::json::parse(body, error);
    if (error)
        return update_failure("the manifest is not JSON");
    auto manifest = record::read<UpdateManifest>(json);
    if (!manifest)
        return update_failure("the manifest is malformed: " + manifest.error());
    auto order = compare_versions(manifest->version, settings.current_version);
    if (!order)
        return update_failure("the manifest's version is not a semantic version");
    // An equal or older version counts as no offer, so the feed cannot cause a downgrade. Build
    // metadata does not matter: 0.2.0+5 against a running 0.2.0 compares as 0.
    if (*order <= 0)
        return std::optional<UpdateOffer>{};

    UpdateOffer offer;
    offer.current_version = settings.current_version;
    offer.version = std::move(manifest->version);
    offer.notes = std::move(manifest->notes);
    if (manifest->pub_date) {
        // A missing date is fine, but one that is present and malformed fails the whole check.
        offer.published_at = parse_release_date(*manifest->pub_date);
        if (!offer.published_at)
            return update_failure("the manifest's release date is malformed");
    }
    offer.url = std::move(manifest->url);
    offer.signature = std::move(manifest->signature);
    return std::optional<UpdateOffer>(std::move(offer));
}

// Collects the whole executable in memory, as the signature covers all of it. The observer hears
// of the finished download before verification, so an error can still follow on_finished.
Result<std::string, UpdateError> download_update(const UpdateSettings& settings, const UpdateOffer& offer,
                                                 const DownloadObserver& observer)
{
    std::string bytes;
    auto answer = TRY(
        https_get(settings, offer.url, false, [&](std::string_view chunk, std::optional<std::uint64_t> total) {
            bytes.append(chunk);
            if (observer.on_chunk)
                observer.on_chunk(chunk.size(), total);
            return true;
        }));
    if (answer.status != 200)
        return update_failure("the download answered with status " + std::to_string(answer.status));
    if (observer.on_finished)
        observer.on_finished();

    // Key and signature are both Base64 around minisign text, so each is decoded before the
    // minisign functions see it.
    auto key_text = base64::decode(settings.public_key);
    if (!key_text)
        return update_failure("the configured public key is not Base64");
    auto key = parse_minisign_public_key(*key_text);
    if (!key)
        return update_failure(key.error().detail);
    auto signature = base64::decode(offer.signature);
    if (!signature)
        return update_failure("the signature is not Base64");
    if (auto verified = verify_minisign(*key, *signature, bytes); !verified)
        return update_failure(verified.error().detail);
    return bytes;
}

Result<void, UpdateError> install_update(const UpdateSettings& settings, std::string_view bytes)
{
    if (settings.executable.empty())
        return update_failure("the running executable is unknown");
    // Used when the old file cannot be examined. Otherwise the mask drops the file type and keeps
    // the permission, set-id and sticky bits: 0100755 becomes 0755.
    mode_t mode = 0755;
    struct stat current {};
    if (::stat(settings.executable.c_str(), &current) == 0)
        mode = current.st_mode & 07777;
    if (auto written = write_file_atomically(settings.executable, bytes, mode); !written)
        return update_failure("replacing the executable failed: " + written.error().message());
    return {};
}

}  // namespace qm
