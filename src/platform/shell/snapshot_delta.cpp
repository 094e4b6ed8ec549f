#include "platform/shell/snapshot_delta.h"

#include "common/text.h"

#include <openssl/evp.h>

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
        while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']' && text_[at_] != ' ' &&
               text_[at_] != '\n' && text_[at_] != '\r' && text_[at_] != '\t')
            ++at_;
        return at_ > start;
    }

    // Walks an object's members, calling `member(key)` with the position at
    // the member's value; `member` reads the value, or returns false to have
    // it skipped.
    template <class Member>
    bool object(Member&& member)
    {
        return items('{', '}', [&] {
            std::string_view key;
            if (!string(key) || !take(':'))
                return false;
            // Keys are compared as written: an escaped one matches none.
            auto read = member(key.find('\\') == std::string_view::npos ? key : std::string_view());
            return read && (*read || value());
        });
    }

    // Walks an array's items, calling `item()` at each.
    template <class Item>
    bool array(Item&& item)
    {
        return items('[', ']', item);
    }

private:
    // The comma-separated items between `open` and `close`, each read by `item()`.
    template <class Item>
    bool items(char open, char close, Item&& item)
    {
        if (!take(open))
            return false;
        if (take(close))
            return true;
        for (;;) {
            if (!item())
                return false;
            if (take(','))
                continue;
            return take(close);
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// Member callbacks answer: nothing for a malformed value, true when they read
// the value, false to have it skipped.
using Read = std::optional<bool>;

// A run's lists of rows that are only added to at the end and trimmed from
// the front.
bool is_row_list(std::string_view key) { return key == "output" || key == "events"; }

bool read_run(Scanner& scan, std::vector<RunSpan>& runs)
{
    scan.skip_space();
    auto start = scan.position();
    std::string_view id;
    bool plain_id = false;
    std::vector<ListSpan> lists;
    bool read = scan.object([&](std::string_view key) -> Read {
        if (is_row_list(key) && scan.peek('[')) {
            ListSpan list{key, {scan.position(), 0}, {}};
            bool items = scan.array([&] {
                scan.skip_space();
                auto item = scan.position();
                if (!scan.value())
                    return false;
                list.items.push_back({item, scan.position() - item});
                return true;
            });
            if (!items)
                return std::nullopt;
            list.list.size = scan.position() - list.list.offset;
            lists.push_back(std::move(list));
            return true;
        }
        if (key != "id" || !scan.peek('"'))
            return false;
        if (!scan.string(id))
            return std::nullopt;
        plain_id = !id.empty() && id.find('\\') == std::string_view::npos;
        return true;
    });
    if (!read)
        return false;
    // A list written twice is sent as it is: the reader keeps only one.
    bool twice = false;
    for (std::size_t i = 1; i < lists.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            twice = twice || lists[i].key == lists[j].key;
    if (twice)
        lists.clear();
    if (plain_id)
        runs.push_back({id, start, scan.position() - start, std::move(lists)});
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

namespace {

// SHA-256 over parts given in turn, one context reused for every digest.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {}

    bool start() { return context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1; }
    bool add(const void* data, std::size_t size) { return EVP_DigestUpdate(context_.get(), data, size) == 1; }
    bool finish(unsigned char (&bytes)[32])
    {
        unsigned int length = 0;
        return EVP_DigestFinal_ex(context_.get(), bytes, &length) == 1 && length == 32;
    }

    // A row's digest: the first eight bytes of its text's SHA-256.
    std::optional<std::uint64_t> row(std::string_view text)
    {
        unsigned char bytes[32];
        if (!start() || !add(text.data(), text.size()) || !finish(bytes))
            return std::nullopt;
        std::uint64_t digest;
        std::memcpy(&digest, bytes, sizeof digest);
        return digest;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// The held list's last `count` rows, from `from` on.
struct HeldRows {
    std::size_t from = 0;
    std::size_t count = 0;
};

// Where a list's rows continue the held list's: the held rows from `from`
// on are the list's first ones. Nothing when they do not.
std::optional<HeldRows> held_rows(const std::vector<std::uint64_t>& held, const std::vector<std::uint64_t>& now)
{
    if (now.empty())
        return std::nullopt;
    auto at = std::find(held.begin(), held.end(), now.front());
    if (at == held.end())
        return std::nullopt;
    auto from = static_cast<std::size_t>(at - held.begin());
    auto count = held.size() - from;
    if (count > now.size() || !std::equal(at, held.end(), now.begin()))
        return std::nullopt;
    return HeldRows{from, count};
}

// A part of the reply's text written otherwise.
struct Replacement {
    TextSpan span;
    std::string text;
};

}  // namespace

EncodedReply SnapshotDeltas::encode(const SnapshotReader& reader, std::shared_ptr<const std::string> text)
{
    if (!text || text->size() < min_bytes_)
        return {std::move(text)};
    auto spans = snapshot_runs(*text);
    if (!spans)
        return {std::move(text)};

    // What is remembered of the reply, in the text's order until it is
    // sorted by id: each run's digest, which reads its row lists as their
    // rows' digests (so that each byte is read once), and those rows'
    // digests. A reply whose digests fail goes whole.
    Sent sent;
    sent.runs.reserve(spans->size());
    std::vector<std::shared_ptr<SentLists>> rows(spans->size());
    Sha256 rows_sha;
    Sha256 run_sha;
    for (std::size_t i = 0; i < spans->size(); ++i) {
        const auto& span = (*spans)[i];
        SentRun run{std::string(span.id), {}, nullptr};
        auto lists = std::make_shared<SentLists>();
        bool read = run_sha.start();
        std::size_t from = span.offset;
        for (const auto& list : span.lists) {
            SentList digests{std::string(list.key), {}};
            digests.items.reserve(list.items.size());
            for (const auto& item : list.items) {
                auto digest = rows_sha.row(std::string_view(*text).substr(item.offset, item.size));
                read = read && digest;
                digests.items.push_back(digest.value_or(0));
            }
            read = read && run_sha.add(text->data() + from, list.list.offset - from) &&
                   run_sha.add(digests.items.data(), digests.items.size() * sizeof(std::uint64_t));
            from = list.list.offset + list.list.size;
            lists->push_back(std::move(digests));
        }
        read = read && run_sha.add(text->data() + from, span.offset + span.size - from) &&
               run_sha.finish(run.digest.bytes);
        if (!read)
            return {std::move(text)};
        rows[i] = std::move(lists);
        sent.runs.push_back(std::move(run));
    }
    std::vector<std::string_view> ids;
    ids.reserve(spans->size());
    for (const auto& span : *spans)
        ids.push_back(span.id);
    std::sort(ids.begin(), ids.end());
    // A run id listed twice is never left out, as the reader could not tell
    // its two places apart.
    std::vector<std::string_view> twice;
    for (std::size_t i = 1; i < ids.size(); ++i)
        if (ids[i] == ids[i - 1])
            twice.push_back(ids[i]);
    auto repeated = [&](std::string_view id) { return std::find(twice.begin(), twice.end(), id) != twice.end(); };

    // What the base held of each run, when the reader names one this
    // remembers.
    std::vector<const SentRun*> held(spans->size(), nullptr);
    std::optional<Sent> base;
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
            auto named = std::find_if(entry.sent.begin(), entry.sent.end(),
                                      [&](const Sent& s) { return s.number == *reader.base; });
            // A copy: the runs' rows are shared, and the list may drop it
            // once the lock is let go.
            if (named != entry.sent.end())
                base = *named;
        }
    }
    sent.number = *reply.generation;
    if (base) {
        for (std::size_t i = 0; i < spans->size(); ++i) {
            auto id = (*spans)[i].id;
            auto at = std::lower_bound(base->runs.begin(), base->runs.end(), id,
                                       [](const SentRun& a, std::string_view b) { return a.id < b; });
            if (at != base->runs.end() && at->id == id && !repeated(id))
                held[i] = &*at;
        }
    }

    std::vector<Replacement> replacements;
    for (std::size_t i = 0; i < spans->size(); ++i) {
        const auto& span = (*spans)[i];
        auto& run = sent.runs[i];
        if (held[i] && held[i]->digest == run.digest) {
            run.lists = held[i]->lists;
            replacements.push_back(
                {{span.offset, span.size}, std::string(KEPT_OPEN) + std::string(span.id) + std::string(KEPT_CLOSE)});
            continue;
        }
        auto& lists = rows[i];
        if (held[i] && held[i]->lists) {
            for (std::size_t l = 0; l < span.lists.size(); ++l) {
                const auto& list = span.lists[l];
                auto before = std::find_if(held[i]->lists->begin(), held[i]->lists->end(),
                                           [&](const SentList& b) { return b.key == list.key; });
                if (before == held[i]->lists->end())
                    continue;
                auto kept = held_rows(before->items, (*lists)[l].items);
                if (!kept)
                    continue;
                std::string written = "{\"keptItems\":[" + std::to_string(kept->from) + "," +
                                      std::to_string(kept->count) + "],\"more\":[";
                for (std::size_t item = kept->count; item < list.items.size(); ++item) {
                    if (item > kept->count)
                        written += ',';
                    written.append(*text, list.items[item].offset, list.items[item].size);
                }
                written += "]}";
                replacements.push_back({list.list, std::move(written)});
            }
        }
        run.lists = std::move(lists);
    }
    remember(reader.id, std::move(sent));

    if (replacements.empty()) {
        reply.text = std::move(text);
        return reply;
    }
    reply.base = base->number;
    std::string out;
    std::size_t from = 0;
    for (const auto& replacement : replacements) {
        out.append(*text, from, replacement.span.offset - from);
        out += replacement.text;
        from = replacement.span.offset + replacement.span.size;
    }
    out.append(*text, from, std::string::npos);
    reply.text = std::make_shared<const std::string>(std::move(out));
    return reply;
}

// Keeps what was sent, the newest replies of the reader first.
void SnapshotDeltas::remember(const std::string& reader, Sent sent)
{
    std::sort(sent.runs.begin(), sent.runs.end(), [](const SentRun& a, const SentRun& b) { return a.id < b.id; });
    std::lock_guard lock(mutex_);
    auto found = std::find_if(readers_.begin(), readers_.end(), [&](const Reader& r) { return r.id == reader; });
    // A reader forgotten meanwhile starts again with its next call.
    if (found == readers_.end())
        return;
    auto& list = found->sent;
    auto at = std::find_if(list.begin(), list.end(), [&](const Sent& s) { return s.number < sent.number; });
    list.insert(at, std::move(sent));
    if (list.size() > REPLIES_KEPT_PER_READER)
        list.pop_back();
}

}  // namespace qm::shell::bridge
