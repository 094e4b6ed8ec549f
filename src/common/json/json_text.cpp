/*
 * Turns Boost JSON values into text and parses text back into values. The writers share one
 * recursive function, write_ordered, which appends to the caller's string and takes the key order
 * and an optional indent level, so compact, sorted and indented text differ only in those
 * arguments. Text that should be a JSON object first goes through CanonicalScan: if it already has
 * the writer's exact form it is copied, otherwise it is parsed and written again. The scanner and
 * the writer must therefore change together, since a form the scanner accepts but the writer would
 * not produce would be copied unchanged.
 */
#include "common/json/json_text.h"
#include "common/json/json_append.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace qm {

namespace {

// std::to_chars gives the shortest digits that read back as the same double, and the result is
// then adjusted: 1e21 comes out as "1e+21" and is stored as "1e21", while 3.0 comes out as "3" and
// is stored as "3.0".
void write_double(std::string& out, double number)
{
    // JSON has no infinity or NaN; to_chars would write them as words that a JSON parser refuses.
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    // Exponents without a plus sign ("1e21"), and a fraction on whole
    // numbers ("0.0"), as JavaScript readers and our stored texts expect.
    for (char c : text)
        if (c != '+')
            out += c;
    // Without the fraction a whole double would be read back as an integer and change its kind. A
    // text with an exponent already reads as a double.
    if (text.find_first_of(".eE") == std::string_view::npos)
        out += ".0";
}

bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// The place of the first byte from `from` on that needs an escape, or the
// text's size. Eight bytes are tested at a time; a word that may hold a
// control character, a quote or a backslash (the test may also flag the
// bytes after a true one) is searched byte by byte.
std::size_t plain_prefix(std::string_view text, std::size_t from)
{
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
    // Nonzero when some byte of the word is zero: subtracting one from 0x00 sets its high bit, and
    // "& ~word" drops bytes whose high bit was set from the start.
    auto has_zero_byte = [](std::uint64_t word) { return (word - ONES) & ~word & HIGH; };
    std::size_t i = from;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        // memcpy because the text may start at any address, where a direct 64-bit read could be
        // misaligned.
        std::memcpy(&word, text.data() + i, sizeof word);
        // Finds bytes under 0x20 by the same borrow: 0x0A - 0x20 wraps to 0xEA, high bit set, so
        // it is flagged; 0x41 - 0x20 is 0x21 and is not. A UTF-8 byte such as 0xC3 is masked out
        // by "& ~word".
        auto below_space = (word - ONES * 0x20) & ~word & HIGH;
        // XOR with a repeated character turns each match into a zero byte. Only zero or nonzero
        // matters here, so the machine's byte order does not.
        if (below_space | has_zero_byte(word ^ (ONES * '"')) | has_zero_byte(word ^ (ONES * '\\')))
            break;
    }
    // Finds the exact place inside the flagged word, and also covers the last bytes when fewer
    // than eight remain.
    while (i < text.size() && !needs_escape(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

// `plain` marks the start of the bytes not yet copied, and i the next byte to escape. For a"b the
// loop stops at i = 1, appends a, sets plain to 2 and writes the escaped quote; the append after
// the loop adds b. Bytes from 0x80 up pass through unchecked, so the output is valid UTF-8 only if
// the input is.
void write_string(std::string& out, std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    // Room for the usual case, no escapes: one growth at most.
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t plain = 0;
    for (std::size_t i = plain_prefix(text, 0); i < text.size(); i = plain_prefix(text, i + 1)) {
        auto byte = static_cast<unsigned char>(text[i]);
        // Runs of bytes that need no escape go in with one append.
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            const char escape[] = {'\\', 'u', '0', '0', HEX[byte >> 4], HEX[byte & 0x0F]};
            out.append(escape, sizeof escape);
        }
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

template <class Integer>
void write_integer(std::string& out, Integer number)
{
    // The longest 64-bit integers, signed or unsigned, take 20 characters, so to_chars cannot run
    // out of room.
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, end);
}

// `level` is the nesting depth when indenting by two spaces a level, none
// for compact text.
void write_ordered(std::string& out, const boost::json::value& value, JsonKeyOrder order,
                   std::optional<int> level = std::nullopt)
{
    auto new_line = [&](int depth) {
        out += '\n';
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    };
    // Set exactly when `level` is, so it may be read wherever `level` has been tested. From level
    // 0, members are indented by two spaces and the closing bracket by none.
    auto deeper = level ? std::optional<int>(*level + 1) : std::nullopt;
    switch (value.kind()) {
    case boost::json::kind::object: {
        out += '{';
        const auto& object = value.get_object();
        // Most objects are small and many are built in key order already:
        // those need neither a heap list nor a sort.
        constexpr std::size_t ON_STACK = 32;
        // Left uninitialized on purpose; only the first `count` entries are filled and read. The
        // pointers refer into `value`, which must not change during the write.
        std::array<const boost::json::key_value_pair*, ON_STACK> few;
        std::vector<const boost::json::key_value_pair*> many;
        const boost::json::key_value_pair** begin = few.data();
        if (object.size() > ON_STACK) {
            many.resize(object.size());
            begin = many.data();
        }
        std::size_t count = 0;
        for (const auto& member : object)
            begin[count++] = &member;
        auto by_key = [](const auto* a, const auto* b) { return a->key() < b->key(); };
        // Keys are unique within a Boost object, so an unstable sort still gives a single possible
        // order.
        if (order == JsonKeyOrder::sorted && !std::is_sorted(begin, begin + count, by_key))
            std::sort(begin, begin + count, by_key);
        bool first = true;
        for (const auto* member : std::span(begin, count)) {
            if (!first)
                out += ',';
            first = false;
            if (level)
                new_line(*deeper);
            write_string(out, member->key());
            out += level ? std::string_view(": ") : std::string_view(":");
            write_ordered(out, member->value(), order, deeper);
        }
        // The closing bracket gets its own line only after some member, which keeps an empty
        // object as "{}"; arrays do the same below.
        if (level && count > 0)
            new_line(*level);
        out += '}';
        return;
    }
    case boost::json::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value.get_array()) {
            if (!first)
                out += ',';
            first = false;
            if (level)
                new_line(*deeper);
            write_ordered(out, element, order, deeper);
        }
        if (level && !value.get_array().empty())
            new_line(*level);
        out += ']';
        return;
    }
    case boost::json::kind::double_: write_double(out, value.get_double()); return;
    case boost::json::kind::string: write_string(out, value.get_string()); return;
    case boost::json::kind::int64: write_integer(out, value.get_int64()); return;
    case boost::json::kind::uint64: write_integer(out, value.get_uint64()); return;
    case boost::json::kind::bool_:
        out += value.get_bool() ? std::string_view("true") : std::string_view("false");
        return;
    case boost::json::kind::null: out += "null"; return;
    }
}

// A scanner for JSON text already in the form write_ordered gives it: no
// white space, strings escaped exactly as write_string escapes them and
// valid UTF-8, integers of at most 18 digits, no key twice in one object.
// Such text is its own compact form; anything else goes through the value.
class CanonicalScan {
public:
    explicit CanonicalScan(std::string_view text) : text_(text) {}

    // Scans from position 0, so an instance serves for one call. The whole text must be used up:
    // even a newline after the last brace makes it fail.
    bool object_text() { return at('{') && value(0) && position_ == text_.size(); }

private:
    // Passing one of these limits does not make the text invalid; it only sends it to the parser.
    // The outermost object's members are at depth 1, so values inside 16 nested containers pass,
    // and a 17th container passes only when empty.
    static constexpr int MAX_DEPTH = 16;
    // Bounds the pairwise key comparison to 64 * 63 / 2 = 2016 per object, and the size of the key
    // list that each nested object() call puts on the stack.
    static constexpr std::size_t MAX_KEYS = 64;
    // Any 18-digit number fits a signed 64-bit integer, whose maximum has 19 digits, so the parser
    // would keep it as the same integer.
    static constexpr std::size_t MAX_DIGITS = 18;

    bool at(char c) const { return position_ < text_.size() && text_[position_] == c; }

    // Needs position_ to be within the text, which value() has checked. What follows the word is
    // left to the caller: "truex" fails there for want of a comma or bracket.
    bool literal(std::string_view word)
    {
        if (text_.substr(position_, word.size()) != word)
            return false;
        position_ += word.size();
        return true;
    }

    // On success position_ stands just past the value, which the callers rely on when they look
    // for the next separator. After a failure it may stand anywhere, and the scan is given up.
    bool value(int depth)
    {
        if (position_ >= text_.size() || depth > MAX_DEPTH)
            return false;
        switch (text_[position_]) {
        case '{': return object(depth + 1);
        case '[': return array(depth + 1);
        case '"': return string();
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        // White space and stray characters land here too, and fail because integer() finds no
        // digits.
        default: return integer();
        }
    }

    bool object(int depth)
    {
        ++position_;
        if (at('}')) {
            ++position_;
            return true;
        }
        std::string_view keys[MAX_KEYS];
        std::size_t count = 0;
        for (;;) {
            auto start = position_;
            if (!at('"') || !string())
                return false;
            // The key is compared in its written form, quotes included. That is enough because
            // string() accepts a single spelling for each character, so equal keys have equal
            // text.
            std::string_view key = text_.substr(start, position_ - start);
            if (count == MAX_KEYS)
                return false;
            for (std::size_t i = 0; i < count; ++i)
                if (keys[i] == key)
                    return false;
            keys[count++] = key;
            if (!at(':'))
                return false;
            ++position_;
            if (!value(depth))
                return false;
            if (at('}')) {
                ++position_;
                return true;
            }
            if (!at(','))
                return false;
            // After a comma the loop demands another key, so a trailing comma as in {"a":1,} is
            // refused.
            ++position_;
        }
    }

    bool array(int depth)
    {
        ++position_;
        if (at(']')) {
            ++position_;
            return true;
        }
        for (;;) {
            if (!value(depth))
                return false;
            if (at(']')) {
                ++position_;
                return true;
            }
            if (!at(','))
                return false;
            ++position_;
        }
    }

    bool integer()
    {
        auto start = position_;
        if (at('-'))
            ++position_;
        auto digits = position_;
        while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9')
            ++position_;
        auto count = position_ - digits;
        // No digits covers a lone "-" as well, and makes the read of the first digit below valid.
        if (count == 0 || count > MAX_DIGITS)
            return false;
        // "0" alone; never "-0" or a leading zero.
        if (text_[digits] == '0' && (count > 1 || digits != start))
            return false;
        // A fraction or an exponent makes a double, whose text may change.
        return !(at('.') || at('e') || at('E'));
    }

    // Starts on the opening quote and ends just past the closing one. Text that ends before the
    // closing quote fails.
    bool string()
    {
        ++position_;
        while (position_ < text_.size()) {
            auto byte = static_cast<unsigned char>(text_[position_]);
            if (byte == '"') {
                ++position_;
                return true;
            }
            // A raw control character is not allowed in a JSON string, and write_string would have
            // escaped it.
            if (byte < 0x20)
                return false;
            if (byte == '\\') {
                if (!escape())
                    return false;
            } else if (byte >= 0x80) {
                if (!utf8())
                    return false;
            } else {
                ++position_;
            }
        }
        return false;
    }

    // Only the escapes write_string writes: the short ones, and \u00XX in
    // lower case for the other control characters.
    bool escape()
    {
        if (position_ + 1 >= text_.size())
            return false;
        switch (text_[position_ + 1]) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': position_ += 2; return true;
        case 'u': break;
        default: return false;
        }
        // The length test comes first, so the two hex digits read below are inside the text.
        if (position_ + 6 > text_.size() || text_.substr(position_ + 2, 2) != "00")
            return false;
        auto high = text_[position_ + 4];
        auto low = text_[position_ + 5];
        if (high != '0' && high != '1')
            return false;
        int code = (high - '0') * 16;
        if (low >= '0' && low <= '9')
            code += low - '0';
        else if (low >= 'a' && low <= 'f')
            code += low - 'a' + 10;
        else
            return false;
        if (code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t')
            return false;
        position_ += 6;
        return true;
    }

    // One well-formed UTF-8 sequence (no overlong form, surrogate or code
    // point past U+10FFFF).
    bool utf8()
    {
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[position_ + i]); };
        auto lead = byte(0);
        std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        // Leads below 0xC2 are continuation bytes or overlong two-byte forms. The length test must
        // come before any read past the lead byte.
        if (lead < 0xC2 || lead > 0xF4 || position_ + length > text_.size())
            return false;
        // The second byte's range is narrower after four leads: 0xE0 and 0xF0 would otherwise
        // allow overlong forms, 0xED the surrogates from U+D800, and 0xF4 values past U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
        else if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
        if (byte(1) < low || byte(1) > high)
            return false;
        for (std::size_t i = 2; i < length; ++i)
            if (byte(i) < 0x80 || byte(i) > 0xBF)
                return false;
        position_ += length;
        return true;
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

}  // namespace

void append_json_text(std::string& out, const boost::json::value& value)
{
    write_ordered(out, value, JsonKeyOrder::as_stored);
}

void append_json_string(std::string& out, std::string_view text) { write_string(out, text); }

bool append_json_object_text(std::string& out, std::string_view text)
{
    if (CanonicalScan(text).object_text()) {
        out += text;
        return true;
    }
    // Reached for valid JSON in another form as well as for broken text. Nothing is appended until
    // the parse has succeeded and given an object, so `out` is unchanged when the result is false.
    boost::system::error_code error;
    auto value = boost::json::parse(text, error);
    if (error || !value.is_object())
        return false;
    write_ordered(out, value, JsonKeyOrder::as_stored);
    return true;
}

std::string to_json_text(const boost::json::value& value, JsonKeyOrder order)
{
    std::string out;
    write_ordered(out, value, order);
    return out;
}

// The limit is in bytes and inclusive. It is tested after the full text is built, so it bounds the
// result, not the memory used on the way.
Result<std::string, JsonTextFailure> bounded_json_text(const boost::json::value& value, std::size_t limit,
                                                       JsonKeyOrder order)
{
    std::string text;
    try {
        text = to_json_text(value, order);
    } catch (...) {
        return tl::unexpected(JsonTextFailure::unencodable);
    }
    if (text.size() > limit)
        return tl::unexpected(JsonTextFailure::too_long);
    return text;
}

std::string to_indented_json_text(const boost::json::value& value, JsonKeyOrder order)
{
    std::string out;
    write_ordered(out, value, order, 0);
    return out;
}

// The text "null" gives a present optional holding a JSON null, which differs from the empty one
// returned for absent or malformed text.
std::optional<boost::json::value> parse_optional_json(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    boost::system::error_code error;
    auto value = boost::json::parse(*text, error);
    if (error)
        return std::nullopt;
    return value;
}

std::optional<boost::json::value> parse_json_text(std::string_view text)
{
    boost::json::parse_options options;
    // Boost's default is 32 levels, the limit the other parse calls here keep. Text nested deeper
    // than 128 is an error and gives none.
    options.max_depth = 128;
    boost::system::error_code error;
    auto value = boost::json::parse(text, error, {}, options);
    if (error)
        return std::nullopt;
    return value;
}

// False means only that the member has another type. An absent or null member returns true and
// leaves `out` as it was, so a caller reusing `out` keeps its earlier value.
bool optional_string_member(const boost::json::object& object, std::string_view key, std::optional<std::string>& out)
{
    const auto* value = object.if_contains(key);
    if (!value || value->is_null())
        return true;
    if (!value->is_string())
        return false;
    out = std::string(value->get_string());
    return true;
}

// Arrays keep their element order, but their elements are sorted inside. Values that are neither
// array nor object are copied as they are.
boost::json::value with_sorted_keys(const boost::json::value& value)
{
    if (value.is_array()) {
        boost::json::array array;
        array.reserve(value.get_array().size());
        for (const auto& element : value.get_array())
            array.push_back(with_sorted_keys(element));
        return array;
    }
    if (!value.is_object())
        return value;
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& member : value.get_object())
        members.push_back(&member);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    boost::json::object object;
    object.reserve(members.size());
    // A Boost object keeps insertion order, so adding members in key order is what makes the
    // stored order sorted.
    for (const auto* member : members)
        object.emplace(member->key(), with_sorted_keys(member->value()));
    return object;
}

}  // namespace qm
