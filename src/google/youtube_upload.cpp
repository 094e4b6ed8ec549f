// The tools that change the connected channel: the streamed resumable
// upload, the metadata update, comment replies and playlist additions.

#include "common/ascii.h"
#include "common/folders.h"
#include "common/json/json_text.h"
#include "common/open_beneath.h"
#include "common/text.h"
#include "google/google_hosts.h"
#include "google/youtube_tool_calls.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace qm {

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// This one text answers a path outside the root, the root itself, a link met on the way, an empty
// file and anything that is not a regular file.
constexpr const char* FILE_NOT_CONTAINED = "The YouTube upload file must be contained in the active workspace.";
constexpr const char* FILE_UNAVAILABLE = "The YouTube upload file is unavailable.";
constexpr const char* UPLOAD_FAILED = "The YouTube upload failed.";
// Half an hour for the client that carries the file; the client is built for this call alone, so
// the shared one in the context keeps its own limit.
constexpr std::chrono::seconds UPLOAD_TIMEOUT{1800};
// Interruptions of the file transfer that are resumed before giving up.
constexpr int MAX_UPLOAD_RESUMES = 5;

tl::unexpected<std::string> fail(std::string_view message) { return tl::unexpected(std::string(message)); }

// The open descriptor is what gets sent, so size and name describe that very file even if the path
// is later renamed or replaced. The descriptor closes with the struct, which must therefore
// outlive every transfer that reads from it.
struct UploadFile {
    UniqueFd fd;
    std::uint64_t size = 0;
    std::string name;
};

// Opens the upload file once: resolved to its canonical path, which must lie
// inside the workspace root; then opened beneath the root's descriptor with
// no symbolic link allowed anywhere on the way, so that a link swapped in
// after the check cannot lead outside. The checks that follow look at the
// open file itself.
Result<UploadFile, std::string> open_upload_file(const YoutubeMcpContext& context, const std::string& path)
{
    fs::path given(path);
    // A relative path counts from the workspace root, not from the process's working directory. An
    // absolute one is taken as given and has to pass the containment check below.
    fs::path full = given.is_absolute() ? given : context.options.root / given;
    if (path.empty())
        full = context.options.root;
    // With an error code, a missing file or an unreadable folder comes back as a message instead
    // of an exception.
    std::error_code error;
    fs::path canonical = fs::canonical(full, error);
    if (error)
        return fail("The YouTube upload file does not exist.");
    // Both sides are canonical here, so ".." and links are already resolved. An empty remainder
    // means the path is the root itself, which is no file to upload.
    auto relative = path_below(canonical, context.options.root);
    if (!relative || relative->empty())
        return fail(FILE_NOT_CONTAINED);
    UniqueFd fd = open_beneath(context.root.get(), *relative);
    if (!fd) {
        // errno has to be read before any other call can change it. ELOOP reports a symbolic link
        // on the way and EXDEV a step out of the root, so both count as not contained; other
        // failures mean the file cannot be opened.
        if (errno == ELOOP || errno == EXDEV)
            return fail(FILE_NOT_CONTAINED);
        return fail(FILE_UNAVAILABLE);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return fail(FILE_UNAVAILABLE);
    // Refusing size 0 also keeps "size - 1" in the Content-Range header from wrapping round, since
    // the size is unsigned.
    if (!S_ISREG(info.st_mode) || info.st_size <= 0)
        return fail(FILE_NOT_CONTAINED);
    // The name comes from the canonical path, so for a link it is the target's extension that
    // decides the content type.
    return UploadFile{std::move(fd), static_cast<std::uint64_t>(info.st_size), canonical.filename().string()};
}

// Where an interrupted upload goes on: the byte after the last one YouTube
// holds ("Range: bytes=0-N"), 0 when it holds none.
std::optional<std::uint64_t> resume_offset(const HttpResponse& response, std::uint64_t size)
{
    auto range = response.header("range");
    // No Range header means that nothing has been stored yet, so the file is sent from its first
    // byte.
    if (!range)
        return 0;
    std::string_view text = *range;
    if (!text.starts_with("bytes=0-"))
        return std::nullopt;
    text.remove_prefix(8);
    auto last = parse_decimal(text);
    // For a file of 1000 bytes, "bytes=0-499" gives 500. A last byte of 1000 or more cannot belong
    // to this file and gives no offset, which ends the upload.
    if (!last || *last >= size)
        return std::nullopt;
    return *last + 1;
}

// 308 is how the resumable protocol says that the upload is not complete; the others are server
// errors that may pass. Any other status is final and goes to the ordinary response reader.
bool resumable_status(int status)
{
    return status == 308 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Streams the file to the upload address; after an interruption asks how
// much arrived and sends the rest.
Result<json::value, std::string> send_upload(YoutubeMcpContext& context, const YoutubeHttpClient& client,
                                             const std::string& destination, const UploadFile& file,
                                             const std::string& content_type)
{
    std::uint64_t offset = 0;
    // The counter rises on each pass, also through "continue", so the file is sent at most six
    // times: once, then five resumptions.
    for (int interruptions = 0;; ++interruptions) {
        // Asked for anew in each round, because a long transfer can outlast the token it began
        // with.
        auto token = TRY(youtube_access_token(context));
        auto put = youtube_http_request(client, "PUT", destination);
        put.headers.emplace_back("Authorization", "Bearer " + token);
        put.headers.emplace_back("Content-Type", content_type);
        // The first send covers the whole file and needs no range. Resuming a file of 1000 bytes
        // at 500 sends "bytes 500-999/1000".
        if (offset > 0)
            put.headers.emplace_back("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                          std::to_string(file.size - 1) + "/" +
                                                          std::to_string(file.size));
        // The body is read from the descriptor at the given offset and is not loaded into memory
        // here. The length must agree with the range above, hence size less offset.
        put.file_body = HttpRequest::FileBody{file.fd.get(), offset, file.size - offset};
        auto sent = send_http_request(put);
        if (sent && !resumable_status(sent->status))
            return read_youtube_response(*sent);
        // An oversized reply is not an interruption: sending the file again would not make it
        // smaller. Other transport failures fall through to the resume path.
        if (!sent && sent.error() == HttpFailure::too_large)
            return fail("The YouTube API response was too large.");
        if (interruptions >= MAX_UPLOAD_RESUMES)
            return fail(UPLOAD_FAILED);

        // The wait doubles each time: 0.5, 1, 2, 4 and 8 seconds, 15.5 in all. The check above
        // keeps the shift at 4 or below.
        std::this_thread::sleep_for(std::chrono::milliseconds(500) * (1 << interruptions));
        auto status = youtube_http_request(client, "PUT", destination);
        status.headers.emplace_back("Authorization", "Bearer " + token);
        // The "*" in place of a range asks how much has arrived and sends no file bytes; only the
        // total size is given.
        status.headers.emplace_back("Content-Range", "bytes */" + std::to_string(file.size));
        status.body = std::string();
        auto asked = send_http_request(status);
        if (!asked)
            continue;  // resent from the same offset
        // The file had arrived whole and only the reply to it was lost, so this answer already
        // describes the video. Sending again would be wrong.
        if (asked->status >= 200 && asked->status <= 299)
            return read_youtube_response(*asked);
        // Only 308 carries an offset to go on from. Any other status ends the upload at once, even
        // a 503 that would have been retried after a file send.
        if (asked->status != 308)
            return fail(UPLOAD_FAILED);
        auto next = resume_offset(*asked, file.size);
        if (!next)
            return fail(UPLOAD_FAILED);
        // The server's count replaces ours and can be lower than what was sent, as bytes under way
        // when the connection broke may not have been stored.
        offset = *next;
    }
}

}  // namespace

// Judges by the last extension alone, whatever its case: "clip.final.MOV" gives "video/quicktime".
// A name without a dot or with an unlisted extension counts as MP4; the content is not looked at.
std::string youtube_upload_content_type(std::string_view file_name)
{
    auto dot = file_name.rfind('.');
    std::string extension = dot == std::string_view::npos ? std::string() : ascii_lower(file_name.substr(dot + 1));
    if (extension == "mov")
        return "video/quicktime";
    if (extension == "avi")
        return "video/x-msvideo";
    if (extension == "wmv")
        return "video/x-ms-wmv";
    if (extension == "mpg" || extension == "mpeg")
        return "video/mpeg";
    if (extension == "webm")
        return "video/webm";
    return "video/mp4";
}

// Checks the address that the start request returned before it is used. The file and the bearer
// token go there, so it must be an https address whose host is the API domain or lies beneath it.
Result<std::string, std::string> youtube_upload_destination(const HttpResponse& response)
{
    constexpr const char* INVALID = "YouTube returned an invalid upload destination.";
    auto location = response.header("location");
    // Only printable ASCII and tabs pass, which keeps line breaks and other control characters out
    // of the address.
    if (!location || location->empty() ||
        !std::all_of(location->begin(), location->end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); }))
        return fail(INVALID);
    auto url = boost::urls::parse_absolute_uri(*location);
    if (!url || url->scheme() != "https" || !url->has_authority())
        return fail(INVALID);
    // The host is percent-decoded and lowercased first, so that different spellings of one host
    // compare equal.
    std::string host = ascii_lower(url->encoded_host().decode());
    const std::string& domain = google_hosts().api_domain;
    // The dot before the domain matters. With "example.com" as the domain, "up.example.com" passes
    // and "badexample.com" does not; the length test also refuses ".example.com", which has no
    // label before the dot.
    if (host != domain && !(host.size() > domain.size() + 1 && host.ends_with("." + domain)))
        return fail(INVALID);
    return *location;
}

// Works in two steps: a POST with the metadata obtains an upload address, then send_upload streams
// the file to it. Every argument is checked before the POST, so a bad one never leaves a
// half-started upload behind.
Result<json::value, std::string> upload_youtube_video(YoutubeMcpContext& context, const json::object& arguments)
{
    TRY(check_youtube_tool_arguments(arguments,
                                     {"filePath", "title", "description", "privacyStatus", "categoryId", "tags"}));
    auto path = TRY(optional_string_argument(arguments, "filePath", 4096));
    if (!path)
        return fail("A YouTube upload file is required.");
    if (path->find_first_of("\r\n") != std::string::npos)
        return fail("The YouTube upload path is invalid.");
    // The file stays open from here to the end of the transfer, so the size announced in the start
    // request and the bytes sent later belong to the same file.
    auto file = TRY(open_upload_file(context, *path));
    auto title = TRY(optional_string_argument(arguments, "title", 100));
    if (!title || title->empty())
        return fail("A YouTube video title is required.");
    auto description = TRY(optional_string_argument(arguments, "description", 5000));
    auto privacy = TRY(youtube_privacy_argument(arguments));
    auto category = TRY(optional_string_argument(arguments, "categoryId", 8));
    if (category && !std::all_of(category->begin(), category->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail("The YouTube category is invalid.");
    std::string content_type = youtube_upload_content_type(file.name);
    auto client = TRY(build_youtube_http_client(UPLOAD_TIMEOUT));
    auto token = TRY(youtube_access_token(context));
    auto tags = TRY(youtube_tags_argument(arguments));

    json::object snippet{{"title", *title},
                         {"description", description.value_or("")},
                         {"categoryId", category.value_or("22")}};
    if (tags) {
        json::array list;
        for (auto& tag : *tags)
            list.emplace_back(tag);
        snippet["tags"] = std::move(list);
    }
    // Without a privacy argument the video stays private, so nothing becomes public unless the
    // caller asks for it.
    json::object metadata{{"snippet", std::move(snippet)},
                          {"status", json::object{{"privacyStatus", privacy.value_or("private")}}}};

    auto start = youtube_http_request(client, "POST",
                                      url_with_query(google_hosts().youtube, "/upload/youtube/v3/videos",
                                                     {{"uploadType", "resumable"}, {"part", "snippet,status"}}));
    start.headers.emplace_back("Authorization", "Bearer " + token);
    // Size and type of the video are announced in these two headers, since this request's own body
    // is only the JSON metadata.
    start.headers.emplace_back("X-Upload-Content-Length", std::to_string(file.size));
    start.headers.emplace_back("X-Upload-Content-Type", content_type);
    start.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
    start.body = to_json_text(metadata, JsonKeyOrder::sorted);
    // Only the status and the Location header of this reply are used.
    start.discard_body = true;
    auto started = send_http_request(start);
    if (!started)
        return fail("The YouTube upload could not be initialized.");
    if (started->status < 200 || started->status > 299)
        return fail("YouTube rejected the upload request.");
    auto destination = TRY(youtube_upload_destination(*started));
    return send_upload(context, client, destination, file, content_type);
}

// The API's update replaces each part it is sent as a whole, so a field left out would be lost.
// The current snippet and status are therefore fetched, changed only where an argument is given,
// and sent back entire.
Result<json::value, std::string> update_youtube_video(YoutubeMcpContext& context, const json::object& arguments)
{
    TRY(check_youtube_tool_arguments(arguments, {"videoId", "title", "description", "privacyStatus", "tags"}));
    auto video = TRY(youtube_identifier_argument(arguments, "videoId"));
    auto current = TRY(youtube_api_get(context, google_hosts().youtube, "/youtube/v3/videos",
                                       {{"part", "id,snippet,status"}, {"id", video}}));
    boost::system::error_code error;
    const auto* item = current.find_pointer("/items/0", error);
    // An unknown video gives an empty item list rather than an error status, so the missing first
    // item is the sign.
    if (!item)
        return fail("The YouTube video was not found.");
    error.clear();
    const auto* channel = item->find_pointer("/snippet/channelId", error);
    // A missing or non-text channel id counts as not owned, so the update goes on only after a
    // positive match.
    if (!channel || !channel->is_string() || channel->get_string() != context.options.channel_id)
        return fail("The video is not owned by the connected channel.");
    // Returns a copy, or an empty object when the part is absent or of another type, so the edits
    // below leave the fetched answer untouched.
    auto member = [&](std::string_view name) {
        const auto* found = item->is_object() ? item->get_object().if_contains(name) : nullptr;
        return found && found->is_object() ? found->get_object() : json::object{};
    };
    json::object snippet = member("snippet");
    json::object status = member("status");
    // These checks run after the read but before the write: an invalid argument ends the call with
    // nothing changed on the channel.
    if (auto title = TRY(optional_string_argument(arguments, "title", 100)))
        snippet["title"] = *title;
    if (auto description = TRY(optional_string_argument(arguments, "description", 5000)))
        snippet["description"] = *description;
    if (auto tags = TRY(youtube_tags_argument(arguments))) {
        json::array list;
        for (auto& tag : *tags)
            list.emplace_back(tag);
        snippet["tags"] = std::move(list);
    }
    if (auto privacy = TRY(youtube_privacy_argument(arguments)))
        status["privacyStatus"] = *privacy;
    return put_youtube_video(context, json::object{{"id", video},
                                                   {"snippet", std::move(snippet)},
                                                   {"status", std::move(status)}});
}

// Posts a reply beneath the comment named by parentId. The text is required, although it is read
// with the optional reader, so absent and empty are both refused here.
Result<json::value, std::string> reply_to_youtube_comment(YoutubeMcpContext& context, const json::object& arguments)
{
    TRY(check_youtube_tool_arguments(arguments, {"parentId", "text"}));
    auto parent = TRY(youtube_identifier_argument(arguments, "parentId"));
    auto text = TRY(optional_string_argument(arguments, "text", 10000));
    if (!text || text->empty())
        return fail("A YouTube reply is required.");
    return youtube_api_post_json(context, "/youtube/v3/comments",
                                 json::object{
                                     {"snippet", json::object{{"parentId", parent}, {"textOriginal", *text}}}});
}

Result<json::value, std::string> add_youtube_video_to_playlist(YoutubeMcpContext& context,
                                                               const json::object& arguments)
{
    TRY(check_youtube_tool_arguments(arguments, {"playlistId", "videoId"}));
    auto playlist = TRY(youtube_identifier_argument(arguments, "playlistId"));
    auto video = TRY(youtube_identifier_argument(arguments, "videoId"));
    // The API takes the added item as a typed resource, so the video id has to travel with its
    // kind.
    return youtube_api_post_json(
        context, "/youtube/v3/playlistItems",
        json::object{
            {"snippet", json::object{{"playlistId", playlist},
                                     {"resourceId", json::object{{"kind", "youtube#video"}, {"videoId", video}}}}}});
}

}  // namespace qm
