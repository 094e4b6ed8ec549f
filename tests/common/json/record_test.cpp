#include "common/json/record.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qm::test_records {

enum class Kind { codex, command_code };
BOOST_DESCRIBE_ENUM(Kind, codex, command_code)

struct Inner {
    std::string label;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (label))

struct SampleRequest {
    std::string workspace_id;
    std::uint32_t count = 0;
    bool enabled = false;
    std::optional<std::string> note;
    std::vector<Inner> items;
    std::optional<Kind> kind;
};
BOOST_DESCRIBE_STRUCT(SampleRequest, (), (workspace_id, count, enabled, note, items, kind))

struct StrictRequest {
    std::string action;
};
BOOST_DESCRIBE_STRUCT(StrictRequest, (), (action))

struct DefaultsRequest {
    int size = 7;
    std::string name = "x";
};
BOOST_DESCRIBE_STRUCT(DefaultsRequest, (), (size, name))

struct Reply {
    std::string workspace_id;
    std::optional<int> shown_as_null;
    Omittable<int> left_out;
    Kind kind = Kind::command_code;
};
BOOST_DESCRIBE_STRUCT(Reply, (), (workspace_id, shown_as_null, left_out, kind))

}  // namespace qm::test_records

namespace qm {
template <>
struct RecordTraits<test_records::StrictRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<test_records::DefaultsRequest> : DefaultRecordTraits {
    static constexpr bool defaults_for_missing = true;
};
template <>
struct EnumTraits<test_records::Kind> {
    static constexpr NameStyle style = NameStyle::kebab;
};
}  // namespace qm

namespace qm {
namespace {

using namespace test_records;

template <class T>
std::string refusal(const char* json)
{
    auto result = record::read<T>(boost::json::parse(json));
    return result ? std::string("<accepted>") : result.error();
}

TEST(RecordReader, ReadsCamelCaseMembersAndOptionals)
{
    auto result = record::read<SampleRequest>(boost::json::parse(
        R"({"workspaceId":"w1","count":3,"enabled":true,"items":[{"label":"a"}],"kind":"command-code","extra":1})"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->workspace_id, "w1");
    EXPECT_EQ(result->count, 3u);
    EXPECT_TRUE(result->enabled);
    EXPECT_FALSE(result->note.has_value());
    ASSERT_EQ(result->items.size(), 1u);
    EXPECT_EQ(result->items[0].label, "a");
    EXPECT_EQ(result->kind, Kind::command_code);
}

TEST(RecordReader, RefusalTexts)
{
    struct Case {
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {refusal<SampleRequest>(R"({"count":1,"enabled":true,"items":[]})"), "missing field `workspaceId`"},
        {refusal<SampleRequest>(R"({"workspaceId":5})"), "invalid type: integer `5`, expected a string"},
        {refusal<SampleRequest>(R"({"workspaceId":"w","count":-1})"), "invalid value: integer `-1`, expected u32"},
        {refusal<SampleRequest>(R"({"workspaceId":"w","count":1.5})"),
         "invalid type: floating point `1.5`, expected u32"},
        {refusal<SampleRequest>(R"({"workspaceId":"w","count":1,"enabled":"yes"})"),
         "invalid type: string \"yes\", expected a boolean"},
        {refusal<SampleRequest>(R"({"workspaceId":"w","count":1,"enabled":true,"items":{}})"),
         "invalid type: map, expected a sequence"},
        {refusal<SampleRequest>(R"({"workspaceId":"w","count":1,"enabled":true,"items":[],"kind":"Codex"})"),
         "unknown variant `Codex`, expected `codex` or `command-code`"},
        {refusal<SampleRequest>(R"("text")"), "invalid type: string \"text\", expected struct SampleRequest"},
        {refusal<SampleRequest>("null"), "invalid type: null, expected struct SampleRequest"},
        {refusal<StrictRequest>(R"({"action":"quit","other":1})"), "unknown field `other`, expected `action`"},
        {refusal<StrictRequest>("[]"), "invalid length 0, expected struct StrictRequest with 1 element"},
        {refusal<StrictRequest>(R"(["a","b"])"), "invalid length 2, expected fewer elements in array"},
        {refusal<StrictRequest>(R"({"action":true})"), "invalid type: boolean `true`, expected a string"},
        {refusal<SampleRequest>(R"({"workspaceId":"w","count":1,"enabled":true,"items":[],"kind":{"codex":1}})"),
         "invalid type: integer `1`, expected unit variant"},
        {refusal<SampleRequest>(R"({"workspaceId":"w","count":1,"enabled":true,"items":[],"kind":{"a":null,"b":null}})"),
         "invalid type: map, expected string or map"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(RecordReader, ReadsRecordsFromArraysByPosition)
{
    auto result = record::read<StrictRequest>(boost::json::parse(R"(["quit"])"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->action, "quit");
}

TEST(RecordReader, AnEnumeratorMayBeAnObjectNamingIt)
{
    for (const char* kind : {R"("codex")", R"({"codex":null})", R"({"codex":{}})"}) {
        auto result = record::read<SampleRequest>(boost::json::parse(
            std::string(R"({"workspaceId":"w","count":1,"enabled":true,"items":[],"kind":)") + kind + "}"));
        ASSERT_TRUE(result) << kind << ": " << result.error();
        EXPECT_EQ(result->kind, Kind::codex);
    }
}

TEST(RecordReader, MissingMembersTakeDefaultsWhenTheRecordSaysSo)
{
    auto result = record::read<DefaultsRequest>(boost::json::parse(R"({"name":"y"})"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size, 7);
    EXPECT_EQ(result->name, "y");
}

TEST(RecordWriter, WritesCamelCaseInDescriptionOrder)
{
    Reply reply{"w1", std::nullopt, std::nullopt, Kind::command_code};
    EXPECT_EQ(boost::json::serialize(record::write(reply)),
              R"({"workspaceId":"w1","shownAsNull":null,"kind":"command-code"})");
    reply.left_out = 4;
    EXPECT_EQ(boost::json::serialize(record::write(reply)),
              R"({"workspaceId":"w1","shownAsNull":null,"leftOut":4,"kind":"command-code"})");
    // JSON has no NaN or infinity.
    EXPECT_EQ(boost::json::serialize(record::write(std::vector<double>{1.5, std::nan(""), HUGE_VAL})),
              "[1.5E0,null,null]");
}

}  // namespace
}  // namespace qm
