// The index events as the poll reply writes them: each kind with its own
// snake_case members in a fixed order.

#include "common/json/record.h"
#include "index/repository_index.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

namespace json = boost::json;

// Two steps: index_event_record picks the members that belong to the event's kind, and
// record::write turns them into JSON.
std::string written_event(const WorkspaceIndexEvent& event)
{
    return json::serialize(record::write(index_event_record(event)));
}

TEST(IndexReplies, EventsAsThePollWritesThem)
{
    using Type = WorkspaceIndexEvent::Type;
    struct Case {
        WorkspaceIndexEvent event;
        std::string expected;
    };
    // Every event has all its fields filled, so a member written for the wrong kind shows up in
    // the text. The numbers differ (2 imports, 3 symbols, 9 processed files), so swapped fields
    // show as well.
    const Case cases[] = {
        {{Type::FileIndexed, "src/a.rs", 2, "abc", 3, 9, "unused"},
         R"({"type":"fileIndexed","relative_path":"src/a.rs","imports":2,"revision":"abc","symbols":3})"},
        {{Type::FileRemoved, "src/a.rs", 2, "abc", 3, 9, "unused"},
         R"({"type":"fileRemoved","relative_path":"src/a.rs"})"},
        {{Type::Progress, "src/a.rs", 2, "abc", 3, 9, "unused"}, R"({"type":"progress","processed_files":9})"},
        {{Type::RescanRequired, "src/a.rs", 2, "abc", 3, 9, "unused"}, R"({"type":"rescanRequired"})"},
        {{Type::Error, "src/a.rs", 2, "abc", 3, 9, "lost"}, R"({"type":"error","message":"lost"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(written_event(c.event), c.expected);
}

}  // namespace
}  // namespace qm
