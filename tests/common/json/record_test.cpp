/*
 * Describes small records with Boost.Describe, adjusts some of them through trait specialisations,
 * and passes them through record::read and record::write. The description supplies the member
 * names and their order, and the traits decide on renaming, defaults, unknown keys and tags. Each
 * specialisation has to stand before the first use of its record, because a template cannot be
 * specialised after it has been instantiated. Error texts are compared word for word, so a change
 * in the reader's wording shows up here.
 */
#include "common/json/record.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <variant>

namespace qm::test_records {

// Read and written in kebab case through EnumTraits, so command_code is "command-code" in JSON.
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
    // May be missing or null in the input, unlike workspace_id, whose absence is refused.
    std::optional<std::string> note;
    std::vector<Inner> items;
    std::optional<Kind> kind;
};
// The order here is also the order for reading arrays: in ["w",1,true,null,[3]] the null goes to
// note and [3] to items.
BOOST_DESCRIBE_STRUCT(SampleRequest, (), (workspace_id, count, enabled, note, items, kind))

struct StrictRequest {
    std::string action;
};
BOOST_DESCRIBE_STRUCT(StrictRequest, (), (action))

struct DefaultsRequest {
    // Stays 7 when the key is missing, because the traits of this record set defaults_for_missing.
    int size = 7;
    std::string name = "x";
};
BOOST_DESCRIBE_STRUCT(DefaultsRequest, (), (size, name))

struct Reply {
    std::string workspace_id;
    // Written as null when empty, whereas an empty Omittable leaves its key out altogether.
    std::optional<int> shown_as_null;
    Omittable<int> left_out;
    Kind kind = Kind::command_code;
};
BOOST_DESCRIBE_STRUCT(Reply, (), (workspace_id, shown_as_null, left_out, kind))

// A renamed key, a member with a default and an empty member left out.
struct TunedRecord {
    std::string path;
    int retries = 3;
    std::optional<std::string> label;
};
BOOST_DESCRIBE_STRUCT(TunedRecord, (), (path, retries, label))

struct Circle {
    double radius = 0;
};
BOOST_DESCRIBE_STRUCT(Circle, (), (radius))
struct Square {
    double side = 0;
    std::string colour;
};
BOOST_DESCRIBE_STRUCT(Square, (), (side, colour))
using Shape = std::variant<Circle, Square>;

// Members shared by several records, described once as their base.
struct Located {
    std::string workspace_id;
    std::string path;
};
BOOST_DESCRIBE_STRUCT(Located, (), (workspace_id, path))
struct Moved : Located {
    std::string to;
};
// Naming Located as the base is what brings its members in, ahead of to, both in the output and in
// the list of expected fields.
BOOST_DESCRIBE_STRUCT(Moved, (Located), (to))

}  // namespace qm::test_records

namespace qm {
template <>
struct RecordTraits<test_records::StrictRequest> : DefaultRecordTraits {
    // Turns a key that matches no member into a refusal. Records without it skip such keys, as
    // SampleRequest does with "extra".
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<test_records::DefaultsRequest> : DefaultRecordTraits {
    static constexpr bool defaults_for_missing = true;
};
template <>
struct RecordTraits<test_records::TunedRecord> : DefaultRecordTraits {
    // Receives the C++ member name, and an empty result keeps the usual camelCase key. The new key
    // replaces the old one: {"path":"a"} is refused for lacking `file`.
    static constexpr std::string_view rename(std::string_view member) { return member == "path" ? "file" : ""; }
    static constexpr bool has_default(std::string_view member) { return member == "retries" || member == "label"; }
    // Drops the key when label is empty, where an ordinary optional would be written as null.
    static constexpr bool omit_when_empty(std::string_view member) { return member == "label"; }
};
template <>
struct RecordTraits<test_records::Moved> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct TaggedTraits<test_records::Shape> {
    static constexpr std::string_view name = "Shape";
    static constexpr std::string_view tag = "kind";
    static constexpr TagForm tag_form = TagForm::name;
    using variants = boost::mp11::mp_list<test_records::Circle, test_records::Square>;
    // Matched by position with variants and variant_names: index 1 is Square, tagged "square" in
    // JSON and called Square in error texts. A new shape needs an entry at the same place in all
    // three.
    static constexpr std::array<std::string_view, 2> tags{"circle", "square"};
    static constexpr std::array<std::string_view, 2> variant_names{"Circle", "Square"};
};
template <>
struct EnumTraits<test_records::Kind> {
    static constexpr NameStyle style = NameStyle::kebab;
};
}  // namespace qm

namespace qm {
namespace {

using namespace test_records;

// Gives the error text of a read, or a marker when the input is accepted, so an unexpected success
// shows up as a plain text mismatch.
template <class T>
std::string refusal(const char* json)
{
    // The JSON has to be well formed, since this parse throws on a syntax error; only the record
    // reading reports through the result.
    auto result = record::read<T>(boost::json::parse(json));
    return result ? std::string("<accepted>") : result.error();
}

TEST(RecordReader, ReadsCamelCaseMembersAndOptionals)
{
    auto result = record::read<SampleRequest>(boost::json::parse(
        R"({"workspaceId":"w1","count":3,"enabled":true,"items":[{"label":"a"}],"kind":"command-code","extra":1})"));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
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
    // Reading stops at the first problem: {"workspaceId":"w","count":-1} also lacks `enabled`, yet
    // only the range error is reported. A wrong type inside a member ends with the path to it,
    // while a number out of range or an unknown variant is reported without one.
    const Case cases[] = {
        {refusal<SampleRequest>(R"({"count":1,"enabled":true,"items":[]})"), "missing field `workspaceId`"},
        {refusal<SampleRequest>(R"({"workspaceId":5})"),
         "invalid type: integer `5`, expected a string at field `workspaceId`"},
        {refusal<SampleRequest>(R"({"workspaceId":"w","count":-1})"), "invalid value: integer `-1`, expected u32"},
        {refusal<SampleRequest>(R"({"workspaceId":"w","count":1.5})"),
         "invalid type: floating point `1.5`, expected u32 at field `count`"},
        {refusal<SampleRequest>(R"({"workspaceId":"w","count":1,"enabled":"yes"})"),
         "invalid type: string \"yes\", expected a boolean at field `enabled`"},
        {refusal<SampleRequest>(R"({"workspaceId":"w","count":1,"enabled":true,"items":{}})"),
         "invalid type: map, expected a sequence at field `items`"},
        // A field inside an element names its way there; so does the array
        // form, by the member's key.
        {refusal<SampleRequest>(R"({"workspaceId":"w","count":1,"enabled":true,"items":[{"label":"a"},{"label":2}]})"),
         "invalid type: integer `2`, expected a string at field `items[1].label`"},
        {refusal<SampleRequest>(R"(["w",1,true,null,[3]])"),
         "invalid type: integer `3`, expected struct Inner at field `items[0]`"},
        {refusal<SampleRequest>(R"({"workspaceId":"w","count":1,"enabled":true,"items":[],"kind":"Codex"})"),
         "unknown variant `Codex`, expected `codex` or `command-code`"},
        {refusal<SampleRequest>(R"("text")"), "invalid type: string \"text\", expected struct SampleRequest"},
        {refusal<SampleRequest>("null"), "invalid type: null, expected struct SampleRequest"},
        {refusal<StrictRequest>(R"({"action":"quit","other":1})"), "unknown field `other`, expected `action`"},
        {refusal<StrictRequest>("[]"), "invalid length 0, expected struct StrictRequest with 1 element"},
        {refusal<StrictRequest>(R"(["a","b"])"), "invalid length 2, expected fewer elements in array"},
        {refusal<StrictRequest>(R"({"action":true})"),
         "invalid type: boolean `true`, expected a string at field `action`"},
        {refusal<SampleRequest>(R"({"workspaceId":"w","count":1,"enabled":true,"items":[],"kind":{"codex":1}})"),
         "invalid type: integer `1`, expected unit variant at field `kind`"},
        {refusal<SampleRequest>(
             R"({"workspaceId":"w","count":1,"enabled":true,"items":[],"kind":{"a":null,"b":null}})"),
         "invalid type: map, expected string or map at field `kind`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(RecordReader, RefusalsEchoOnlyTheStartOfALongValue)
{
    const std::string long_text(1'000'000, 'a');
    const std::string start(100, 'a');
    // Left open just before the value of enabled, so a case adds that value, any further members
    // and the closing brace.
    const std::string sample = R"({"workspaceId":"w","count":1,"enabled":)";
    struct Case {
        // Selects StrictRequest, which the case with an unknown key needs, instead of
        // SampleRequest.
        bool strict;
        std::string json;
        std::string want;
    };
    // In the last case 99 one-byte letters and a two-byte é make 101 bytes: the first é is kept
    // whole and the second gives way to the ellipsis.
    const Case cases[] = {
        {false, sample + R"(true,"items":")" + long_text + "\"}",
         "invalid type: string \"" + start + "…\", expected a sequence at field `items`"},
        {false, sample + R"(true,"items":[],"kind":")" + long_text + "\"}",
         "unknown variant `" + start + "…`, expected `codex` or `command-code`"},
        {true, R"({"action":"quit",")" + long_text + "\":1}", "unknown field `" + start + "…`, expected `action`"},
        // A text at the limit is echoed whole; a cut never splits a character.
        {false, sample + "\"" + std::string(100, 'b') + "\"}",
         "invalid type: string \"" + std::string(100, 'b') + "\", expected a boolean at field `enabled`"},
        {false, sample + "\"" + std::string(99, 'c') + "éé\"}",
         "invalid type: string \"" + std::string(99, 'c') + "é…\", expected a boolean at field `enabled`"},
    };
    for (const auto& c : cases) {
        auto got = c.strict ? refusal<StrictRequest>(c.json.c_str()) : refusal<SampleRequest>(c.json.c_str());
        EXPECT_EQ(got, c.want);
    }
}

TEST(RecordReader, ReadsRecordsFromArraysByPosition)
{
    auto result = record::read<StrictRequest>(boost::json::parse(R"(["quit"])"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->action, "quit");
}

TEST(RecordReader, ABaseMembersComeFirst)
{
    // The keys come in a different order from the description, which does not matter for objects;
    // writing the record back restores the described order.
    auto moved = record::read<Moved>(boost::json::parse(R"({"to":"b","path":"a","workspaceId":"w"})"));
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->workspace_id, "w");
    EXPECT_EQ(moved->path, "a");
    EXPECT_EQ(moved->to, "b");
    EXPECT_EQ(refusal<Moved>(R"({"x":1})"), "unknown field `x`, expected one of `workspaceId`, `path`, `to`");
    EXPECT_EQ(refusal<Moved>(R"({"to":"b"})"), "missing field `workspaceId`");
    EXPECT_EQ(boost::json::serialize(record::write(*moved)), R"({"workspaceId":"w","path":"a","to":"b"})");
}

TEST(RecordReader, AnEnumeratorMayBeAnObjectNamingIt)
{
    // An object with a single key names the enumerator when its value is null or an empty object.
    // Other values are refused, such as the 1 in {"codex":1}.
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

TEST(RecordReader, RenamesDefaultsAndTaggedVariants)
{
    struct Case {
        std::string got;
        std::string want;
    };
    // Joins the members with slashes and shows an empty label as "-", so "a/3/-" means default
    // retries and no label.
    auto tuned = [](const char* json) {
        auto result = record::read<TunedRecord>(boost::json::parse(json));
        if (!result)
            return result.error();
        return result->path + "/" + std::to_string(result->retries) + "/" + result->label.value_or("-");
    };
    auto shape = [](const char* json) {
        auto result = record::read<Shape>(boost::json::parse(json));
        if (!result)
            return result.error();
        // std::to_string prints a double with six decimals, hence "2.000000" in the expected
        // texts.
        if (const auto* square = std::get_if<Square>(&*result))
            return "square " + std::to_string(square->side) + " " + square->colour;
        return "circle " + std::to_string(std::get<Circle>(*result).radius);
    };
    // An array may stop early when the members left over have defaults: ["a"] gives retries 3, but
    // [] has nothing for path. For a shape the tag takes the first place, so in ["square",2] the 2
    // goes to side, colour has no value and the read is refused.
    const Case cases[] = {
        {tuned(R"({"file":"a"})"), "a/3/-"},
        {tuned(R"({"file":"a","retries":5,"label":"x"})"), "a/5/x"},
        {tuned(R"({"path":"a"})"), "missing field `file`"},
        {tuned(R"(["a"])"), "a/3/-"},
        {tuned(R"(["a",1,null])"), "a/1/-"},
        {tuned(R"([])"), "invalid length 0, expected struct TunedRecord with 3 elements"},
        {tuned(R"(["a",1,"x","y"])"), "invalid length 4, expected fewer elements in array"},
        {shape(R"({"kind":"square","side":2,"colour":"red"})"), "square 2.000000 red"},
        {shape(R"(["circle",1.5])"), "circle 1.500000"},
        {shape(R"(["square",2])"), "invalid length 2, expected struct variant Square with 2 elements"},
        {shape(R"({"kind":"square","side":2})"), "missing field `colour`"},
        {shape(R"({"kind":"oval"})"), "unknown variant `oval`, expected `circle` or `square`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(RecordWriter, WritesCamelCaseInDescriptionOrder)
{
    Reply reply{"w1", std::nullopt, std::nullopt, Kind::command_code};
    EXPECT_EQ(boost::json::serialize(record::write(reply)),
              R"({"workspaceId":"w1","shownAsNull":null,"kind":"command-code"})");
    // Once set, the member appears at its described place, before kind.
    reply.left_out = 4;
    EXPECT_EQ(boost::json::serialize(record::write(reply)),
              R"({"workspaceId":"w1","shownAsNull":null,"leftOut":4,"kind":"command-code"})");
    // JSON has no NaN or infinity.
    EXPECT_EQ(boost::json::serialize(record::write(std::vector<double>{1.5, std::nan(""), HUGE_VAL})),
              "[1.5E0,null,null]");
    // retries is written although 3 is its default; having a default affects reading only.
    EXPECT_EQ(boost::json::serialize(record::write(TunedRecord{"a", 3, std::nullopt})), R"({"file":"a","retries":3})");
    // The tag goes first, ahead of the members of the variant held.
    EXPECT_EQ(boost::json::serialize(record::write(Shape{Square{2, "red"}})),
              R"({"kind":"square","side":2E0,"colour":"red"})");
}

}  // namespace
}  // namespace qm
