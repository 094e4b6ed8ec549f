#include "platform/shell/snapshot_delta.h"

#include "common/text.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace qm::shell::bridge {

namespace {

// A forward reader of compact or spaced JSON text that only finds where
// values begin and end; it checks the structure, not the scalars.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::size_t position() const { return at_; }

    void skip_space()
    {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
            ++at_;
    }

    bool take(char c)
    {
        skip_space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool peek(char c)
    {
        skip_space();
        return at_ < text_.size() && text_[at_] == c;
    }

    // A string at the position: its raw text between the quotes.
    bool string(std::string_view& raw)
    {
        skip_space();
        if (at_ >= text_.size() || text_[at_] != '"')
            return false;
        std::size_t start = ++at_;
        for (;;) {
            const void* found = std::memchr(text_.data() + at_, '"', text_.size() - at_);
            if (!found)
                return false;
            std::size_t quote = static_cast<const char*>(found) - text_.data();
            std::size_t slashes = 0;
            while (quote - slashes > start && text_[quote - slashes - 1] == '\\')
                ++slashes;
            at_ = quote + 1;
            if (slashes % 2 == 0) {
                raw = text_.substr(start, quote - start);
                return true;
            }
        }
    }

    // Skips one value of any kind.
    bool value()
    {
        skip_space();
        if (at_ >= text_.size())
            return false;
        char c = text_[at_];
        if (c == '"') {
            std::string_view raw;
            return string(raw);
        }
        if (c == '{' || c == '[') {
            std::size_t depth = 0;
            while (at_ < text_.size()) {
                char d = text_[at_];
                if (d == '"') {
                    std::string_view raw;
                    if (!string(raw))
                        return false;
                    continue;
                }
                ++at_;
                if (d == '{' || d == '[')
                    ++depth;
                else if ((d == '}' || d == ']') && --depth == 0)
                    return true;
            }
            return false;
        }
        std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']' &&
               text_[at_] != ' ' && text_[at_] != '\n' && text_[at_] != '\r' && text_[at_] != '\t')
            ++at_;
        return at_ > start;
    }

    // Walks an object's members, calling `member(key)` with the position at
    // the member's value; `member` reads the value, or returns false to have
    // it skipped.
    template <class Member>
    bool object(Member&& member)
    {
        if (!take('{'))
            return false;
        if (take('}'))
            return true;
        for (;;) {
            std::string_view key;
            if (!string(key) || !take(':'))
                return false;
            // Keys are compared as written: an escaped one matches none.
            auto read = member(key.find('\\') == std::string_view::npos ? key : std::string_view());
            if (!read)
                return false;
            if (!*read && !value())
                return false;
            if (take(','))
                continue;
            return take('}');
        }
    }

    // Walks an array's items, calling `item()` at each.
    template <class Item>
    bool array(Item&& item)
    {
        if (!take('['))
            return false;
        if (take(']'))
            return true;
        for (;;) {
            if (!item())
                return false;
            if (take(','))
                continue;
            return take(']');
        }
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// Member callbacks answer: nothing for a malformed value, true when they read
// the value, false to have it skipped.
using Read = std::optional<bool>;

bool read_run(Scanner& scan, std::vector<RunSpan>& runs)
{
    scan.skip_space();
    auto start = scan.position();
    std::string_view id;
    bool plain_id = false;
    bool read = scan.object([&](std::string_view key) -> Read {
        if (key != "id" || !scan.peek('"'))
            return false;
        if (!scan.string(id))
            return std::nullopt;
        plain_id = !id.empty() && id.find('\\') == std::string_view::npos;
        return true;
    });
    if (!read)
        return false;
    if (plain_id)
        runs.push_back({id, start, scan.position() - start});
    return true;
}

bool read_task(Scanner& scan, std::vector<RunSpan>& runs)
{
    if (!scan.peek('{'))
        return scan.value();
    return scan.object([&](std::string_view key) -> Read {
        if (key != "runs" || !scan.peek('['))
            return false;
        if (!scan.array([&] { return scan.peek('{') ? read_run(scan, runs) : scan.value(); }))
            return std::nullopt;
        return true;
    });
}

constexpr std::string_view KEPT_OPEN = "{\"kept\":\"";
constexpr std::string_view KEPT_CLOSE = "\"}";

bool plain_reader_id(std::string_view id)
{
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace

std::optional<std::vector<RunSpan>> snapshot_runs(std::string_view text)
{
    Scanner scan(text);
    std::vector<RunSpan> runs;
    bool has_tasks = false;
    bool has_workspaces = false;
    bool has_profiles = false;
    bool read = scan.object([&](std::string_view key) -> Read {
        has_workspaces = has_workspaces || key == "workspaces";
        has_profiles = has_profiles || key == "terminalProfiles";
        if (key != "tasks" || !scan.peek('['))
            return false;
        has_tasks = true;
        if (!scan.array([&] { return read_task(scan, runs); }))
            return std::nullopt;
        return true;
    });
    scan.skip_space();
    if (!read || !has_tasks || !has_workspaces || !has_profiles || scan.position() != text.size())
        return std::nullopt;
    return runs;
}

std::optional<SnapshotReader> snapshot_reader(std::optional<std::string_view> reader,
                                              std::optional<std::string_view> base)
{
    if (!reader || !plain_reader_id(*reader))
        return std::nullopt;
    SnapshotReader named{std::string(*reader), std::nullopt};
    if (auto number = base ? parse_decimal(*base) : std::nullopt; number && *number > 0)
        named.base = *number;
    return named;
}

std::string EncodedReply::header_lines() const
{
    std::string lines;
    if (generation)
        lines += "X-Quillmarrow-Snapshot: " + std::to_string(*generation) + "\r\n";
    if (base)
        lines += "X-Quillmarrow-Snapshot-Base: " + std::to_string(*base) + "\r\n";
    return lines;
}

EncodedReply SnapshotDeltas::encode(const SnapshotReader& reader, std::shared_ptr<const std::string> text)
{
    if (!text || text->size() < min_bytes_)
        return {std::move(text)};
    auto spans = snapshot_runs(*text);
    if (!spans)
        return {std::move(text)};

    // Each run's digest, in the text's order; what is remembered of the
    // reply, sorted by id.
    std::vector<Digest> digests(spans->size());
    Sent sent;
    sent.runs.reserve(spans->size());
    for (std::size_t i = 0; i < spans->size(); ++i) {
        const auto& span = (*spans)[i];
        SHA256(reinterpret_cast<const unsigned char*>(text->data() + span.offset), span.size, digests[i].bytes);
        sent.runs.push_back(SentRun{std::string(span.id), digests[i]});
    }
    auto by_id = [](const SentRun& a, const SentRun& b) { return a.id < b.id; };
    std::sort(sent.runs.begin(), sent.runs.end(), by_id);
    // A run id listed twice is never left out, as the reader could not tell
    // its two places apart.
    std::vector<std::string_view> twice;
    for (std::size_t i = 1; i < sent.runs.size(); ++i)
        if (sent.runs[i].id == sent.runs[i - 1].id)
            twice.push_back(sent.runs[i].id);
    auto repeated = [&](std::string_view id) { return std::find(twice.begin(), twice.end(), id) != twice.end(); };
    // Which runs the base held the same.
    std::vector<bool> kept(spans->size(), false);

    EncodedReply reply;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(readers_.begin(), readers_.end(), [&](const Reader& r) { return r.id == reader.id; });
        if (found == readers_.end()) {
            readers_.push_front(Reader{reader.id});
            if (readers_.size() > READERS_KEPT)
                readers_.pop_back();
        } else {
            readers_.splice(readers_.begin(), readers_, found);
        }
        auto& entry = readers_.front();
        reply.generation = entry.next_number++;
        if (reader.base) {
            auto base = std::find_if(entry.sent.begin(), entry.sent.end(),
                                     [&](const Sent& s) { return s.number == *reader.base; });
            if (base != entry.sent.end()) {
                reply.base = base->number;
                for (std::size_t i = 0; i < spans->size(); ++i) {
                    auto id = (*spans)[i].id;
                    auto at = std::lower_bound(base->runs.begin(), base->runs.end(), id,
                                               [](const SentRun& a, std::string_view b) { return a.id < b; });
                    kept[i] = at != base->runs.end() && at->id == id && at->digest == digests[i] && !repeated(id);
                }
            }
        }
        sent.number = *reply.generation;
        entry.sent.push_front(std::move(sent));
        if (entry.sent.size() > REPLIES_KEPT_PER_READER)
            entry.sent.pop_back();
    }
    if (!reply.base || std::none_of(kept.begin(), kept.end(), [](bool k) { return k; })) {
        reply.base.reset();
        reply.text = std::move(text);
        return reply;
    }

    std::string out;
    std::size_t from = 0;
    for (std::size_t i = 0; i < spans->size(); ++i) {
        if (!kept[i])
            continue;
        const auto& span = (*spans)[i];
        out.append(*text, from, span.offset - from);
        out += KEPT_OPEN;
        out += span.id;
        out += KEPT_CLOSE;
        from = span.offset + span.size;
    }
    out.append(*text, from, std::string::npos);
    reply.text = std::make_shared<const std::string>(std::move(out));
    return reply;
}

}  // namespace qm::shell::bridge
