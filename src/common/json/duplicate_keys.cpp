#include "common/json/duplicate_keys.h"
#include "common/json/parse_noting_repeated_key.h"

#include <boost/container/small_vector.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_set>

namespace qm {

namespace {

namespace json = boost::json;

// Keeps the keys seen in each open object and notes the first repeated one;
// after it, nothing more is tracked.
// The keys of the open objects share one stack, searched in place while an
// object is small; a large object moves its keys into a set of its own. A
// text of millions of small objects thus costs no allocation per key.
class KeyTracker {
public:
    const std::optional<RepeatedKey>& repeated() const { return repeated_; }
    std::optional<RepeatedKey> take_repeated() { return std::move(repeated_); }

    void array_begin()
    {
        if (!repeated_)
            ++depth_;
    }
    void array_end()
    {
        if (!repeated_)
            --depth_;
    }
    void object_begin()
    {
        if (repeated_)
            return;
        if (depth_++ == 0)
            outermost_is_object_ = true;
        objects_.push_back({keys_.size(), nullptr});
    }
    void object_end()
    {
        if (repeated_)
            return;
        --depth_;
        keys_.resize(objects_.back().first_key);
        objects_.pop_back();
    }
    void key_part(json::string_view part)
    {
        if (!repeated_)
            key_.append(part.data(), part.size());
    }
    // The key's last part; false once some object has repeated a key.
    bool key(json::string_view part)
    {
        if (repeated_)
            return false;
        key_.append(part.data(), part.size());
        if (depth_ == 1 && outermost_is_object_)
            member_ = key_;
        if (!add_key())
            repeated_ = RepeatedKey{outermost_is_object_ ? member_ : std::string(), std::move(key_)};
        key_.clear();
        return !repeated_;
    }

private:
    // Keys an object may have before it gets its own set.
    static constexpr std::size_t KEYS_SEARCHED_IN_PLACE = 16;

    struct OpenObject {
        // Where its keys begin on the stack.
        std::size_t first_key = 0;
        std::unique_ptr<std::unordered_set<std::string>> many;
    };

    // Adds the key to the innermost open object; false when it was there.
    bool add_key()
    {
        auto& open = objects_.back();
        if (open.many)
            return open.many->insert(key_).second;
        auto first = keys_.begin() + static_cast<std::ptrdiff_t>(open.first_key);
        if (std::find(first, keys_.end(), key_) != keys_.end())
            return false;
        if (keys_.size() - open.first_key < KEYS_SEARCHED_IN_PLACE) {
            keys_.push_back(key_);
            return true;
        }
        open.many = std::make_unique<std::unordered_set<std::string>>(std::make_move_iterator(first),
                                                                      std::make_move_iterator(keys_.end()));
        keys_.erase(first, keys_.end());
        open.many->insert(key_);
        return true;
    }

    // Inline room for the usual call body: a few nested objects of a few
    // keys each cost no allocation.
    boost::container::small_vector<OpenObject, 8> objects_;
    boost::container::small_vector<std::string, 16> keys_;
    std::string key_;
    // The current member of the outermost object, while the text is one.
    std::string member_;
    int depth_ = 0;
    bool outermost_is_object_ = false;
    std::optional<RepeatedKey> repeated_;
};

// Finds the first repeated key and stops there; builds nothing.
struct KeyHandler {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    KeyTracker keys;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_array_begin(json::error_code&)
    {
        keys.array_begin();
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&)
    {
        keys.array_end();
        return true;
    }
    bool on_object_begin(json::error_code&)
    {
        keys.object_begin();
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&)
    {
        keys.object_end();
        return true;
    }
    bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_key_part(json::string_view part, std::size_t, json::error_code&)
    {
        keys.key_part(part);
        return true;
    }
    bool on_key(json::string_view part, std::size_t, json::error_code&) { return keys.key(part); }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
    bool on_double(double, json::string_view, json::error_code&) { return true; }
    bool on_bool(bool, json::error_code&) { return true; }
    bool on_null(json::error_code&) { return true; }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

// Builds the value as Boost's own parser does (the last of repeated keys
// stays) and, until it finds one, tracks the keys: one pass for both.
struct ValueHandler {
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    ValueHandler(json::storage_ptr stack_storage, unsigned char* buffer, std::size_t size)
        : values(std::move(stack_storage), buffer, size)
    {
    }

    json::value_stack values;
    KeyTracker keys;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_array_begin(json::error_code&)
    {
        keys.array_begin();
        return true;
    }
    bool on_array_end(std::size_t n, json::error_code&)
    {
        keys.array_end();
        values.push_array(n);
        return true;
    }
    bool on_object_begin(json::error_code&)
    {
        keys.object_begin();
        return true;
    }
    bool on_object_end(std::size_t n, json::error_code&)
    {
        keys.object_end();
        values.push_object(n);
        return true;
    }
    bool on_string_part(json::string_view part, std::size_t, json::error_code&)
    {
        values.push_chars(part);
        return true;
    }
    bool on_string(json::string_view part, std::size_t, json::error_code&)
    {
        values.push_string(part);
        return true;
    }
    bool on_key_part(json::string_view part, std::size_t, json::error_code&)
    {
        keys.key_part(part);
        values.push_chars(part);
        return true;
    }
    bool on_key(json::string_view part, std::size_t, json::error_code&)
    {
        keys.key(part);
        values.push_key(part);
        return true;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&)
    {
        values.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&)
    {
        values.push_uint64(u);
        return true;
    }
    bool on_double(double d, json::string_view, json::error_code&)
    {
        values.push_double(d);
        return true;
    }
    bool on_bool(bool b, json::error_code&)
    {
        values.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&)
    {
        values.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

std::optional<RepeatedKey> find_repeated_key(std::string_view text)
{
    json::basic_parser<KeyHandler> parser(json::parse_options{});
    json::error_code error;
    parser.write_some(false, text.data(), text.size(), error);
    return parser.handler().keys.take_repeated();
}

ParsedJson parse_json_noting_repeated_key(std::string_view text, boost::system::error_code& error,
                                          json::storage_ptr value_storage, json::storage_ptr stack_storage)
{
    unsigned char buffer[BOOST_JSON_STACK_BUFFER_SIZE];
    json::basic_parser<ValueHandler> parser(json::parse_options{}, std::move(stack_storage), buffer, sizeof buffer);
    parser.handler().values.reset(std::move(value_storage));
    auto used = parser.write_some(false, text.data(), text.size(), error);
    if (!error && used < text.size())
        error = json::error::extra_data;
    if (error)
        return {};
    return {parser.handler().values.release(), parser.handler().keys.take_repeated()};
}

bool json_text_has_duplicate_keys(std::string_view text) { return find_repeated_key(text).has_value(); }

}  // namespace qm
