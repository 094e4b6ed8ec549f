#include "common/json/duplicate_keys.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace qm {

namespace {

namespace json = boost::json;

// Keeps the keys seen in each open object; everything else is ignored.
// The keys of the open objects share one stack, searched in place while an
// object is small; a large object moves its keys into a set of its own. A
// text of millions of small objects thus costs no allocation per key.
struct KeyHandler {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    // Keys an object may have before it gets its own set.
    static constexpr std::size_t KEYS_SEARCHED_IN_PLACE = 16;

    struct OpenObject {
        // Where its keys begin on the stack.
        std::size_t first_key = 0;
        std::unique_ptr<std::unordered_set<std::string>> many;
    };

    std::vector<OpenObject> objects;
    std::vector<std::string> keys;
    std::string key;
    // The current member of the outermost object, while the text is one.
    std::string member;
    int depth = 0;
    bool outermost_is_object = false;
    std::optional<RepeatedKey> repeated;

    // Adds the key to the innermost open object; false when it was there.
    bool add_key()
    {
        auto& open = objects.back();
        if (open.many)
            return open.many->insert(key).second;
        auto first = keys.begin() + static_cast<std::ptrdiff_t>(open.first_key);
        if (std::find(first, keys.end(), key) != keys.end())
            return false;
        if (keys.size() - open.first_key < KEYS_SEARCHED_IN_PLACE) {
            keys.push_back(key);
            return true;
        }
        open.many = std::make_unique<std::unordered_set<std::string>>(std::make_move_iterator(first),
                                                                        std::make_move_iterator(keys.end()));
        keys.erase(first, keys.end());
        open.many->insert(key);
        return true;
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_array_begin(json::error_code&)
    {
        ++depth;
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&)
    {
        --depth;
        return true;
    }
    bool on_object_begin(json::error_code&)
    {
        if (depth++ == 0)
            outermost_is_object = true;
        objects.push_back({keys.size(), nullptr});
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&)
    {
        --depth;
        keys.resize(objects.back().first_key);
        objects.pop_back();
        return true;
    }
    bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_key_part(json::string_view part, std::size_t, json::error_code&)
    {
        key.append(part.data(), part.size());
        return true;
    }
    bool on_key(json::string_view part, std::size_t, json::error_code&)
    {
        key.append(part.data(), part.size());
        if (depth == 1 && outermost_is_object)
            member = key;
        if (!add_key())
            repeated = RepeatedKey{outermost_is_object ? member : std::string(), std::move(key)};
        key.clear();
        return !repeated;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
    bool on_double(double, json::string_view, json::error_code&) { return true; }
    bool on_bool(bool, json::error_code&) { return true; }
    bool on_null(json::error_code&) { return true; }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

std::optional<RepeatedKey> find_repeated_key(std::string_view text)
{
    json::basic_parser<KeyHandler> parser(json::parse_options{});
    json::error_code error;
    parser.write_some(false, text.data(), text.size(), error);
    return std::move(parser.handler().repeated);
}

bool json_text_has_duplicate_keys(std::string_view text)
{
    return find_repeated_key(text).has_value();
}

}  // namespace qm
