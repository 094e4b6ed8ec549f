// The shared record reader: a JSON text read as a request record with the
// usual kinds of members (texts, numbers, flags, an enumeration, an optional
// member, a sequence of nested records, a map).

#include "common/json/record.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fuzzed {

enum class Shade { light, dark, high_contrast };
BOOST_DESCRIBE_ENUM(Shade, light, dark, high_contrast)

struct Item {
    std::string name;
    std::optional<std::int64_t> count;
    std::vector<std::string> tags;
};
BOOST_DESCRIBE_STRUCT(Item, (), (name, count, tags))

struct Request {
    std::string workspace_id;
    bool enabled = false;
    double ratio = 0;
    std::uint32_t port = 0;
    Shade shade = Shade::light;
    std::optional<std::string> note;
    std::vector<Item> items;
    std::map<std::string, std::string> labels;
};
BOOST_DESCRIBE_STRUCT(Request, (), (workspace_id, enabled, ratio, port, shade, note, items, labels))

}  // namespace fuzzed

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    boost::system::error_code error;
    auto value = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), error);
    if (error)
        return 0;
    (void)qm::record::read<fuzzed::Request>(value);
    (void)qm::record::read<std::vector<fuzzed::Item>>(value);
    return 0;
}
