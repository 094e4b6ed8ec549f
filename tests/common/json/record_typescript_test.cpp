/*
 * Checks the TypeScript text that TypeScriptModule generates from described C++ records, enums and
 * variants. The sample types come first, and the trait specializations after them adjust names,
 * defaults and tags. A test registers root types with a flow, read or write, asks the module for
 * its declarations, and resolves each root to the type expression that refers to it. Several tests
 * compare the whole text, so spacing and the order of declarations count.
 */
#include "common/json/record_typescript.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <map>
#include <variant>

namespace qm::typescript_records {

enum class Kind { codex, command_code };
BOOST_DESCRIBE_ENUM(Kind, codex, command_code)

struct Label {
    std::string text;
};
BOOST_DESCRIBE_STRUCT(Label, (), (text))

// One member of each kind of value, written and read alike.
struct Everything {
    bool flag = false;
    std::int64_t count = 0;
    double ratio = 0;
    std::string workspace_id;
    std::vector<Label> labels;
    std::map<std::string, std::vector<std::string>> groups;
    std::array<int, 2> pair{};
    Kind kind = Kind::codex;
    boost::json::value extra;
};
// Boost.Describe sees just the members listed here, so a new field must be added to this list and
// to the expected text below.
BOOST_DESCRIBE_STRUCT(Everything, (), (flag, count, ratio, workspace_id, labels, groups, pair, kind, extra))

// Read: optional members may be missing or null, members with a default may
// be missing. Written: an optional member is null, an omitted one left out.
struct Tuned {
    std::string path;
    // The initializer alone does not make the member optional for a reader; has_default in the
    // traits does.
    int retries = 3;
    std::optional<std::string> note;
    Omittable<std::string> hint;
    // Same C++ type as note, but omit_when_empty in the traits changes how it is written: "label?:
    // string" against "note: string | null".
    std::optional<std::string> label;
};
BOOST_DESCRIBE_STRUCT(Tuned, (), (path, retries, note, hint, label))

struct Defaults {
    int size = 7;
    std::optional<Kind> kind;
};
BOOST_DESCRIBE_STRUCT(Defaults, (), (size, kind))

struct Holder {
    std::optional<Tuned> tuned;
};
BOOST_DESCRIBE_STRUCT(Holder, (), (tuned))

struct Circle {
    double radius = 0;
};
BOOST_DESCRIBE_STRUCT(Circle, (), (radius))
struct Empty {};
// Described with no members, so its arm of the Shape union holds the tag and nothing else.
BOOST_DESCRIBE_STRUCT(Empty, (), ())
using Shape = std::variant<Circle, Empty>;

// Read from a bare text or from its members.
struct Source {
    std::string url;
};
BOOST_DESCRIBE_STRUCT(Source, (), (url))

namespace other {
// Shares its unqualified name with the outer Label but not its members, which makes the two clash
// within one module.
struct Label {
    int size = 0;
};
BOOST_DESCRIBE_STRUCT(Label, (), (size))
}  // namespace other

namespace same {
// Equal to the outer Label in name and members, though a distinct C++ type.
struct Label {
    std::string text;
};
BOOST_DESCRIBE_STRUCT(Label, (), (text))
}  // namespace same

}  // namespace qm::typescript_records

namespace qm {
template <>
struct RecordTraits<typescript_records::Tuned> : DefaultRecordTraits {
    // The hyphen in file-path is not allowed in a bare TypeScript property name, which is why the
    // expected key is quoted.
    static constexpr std::string_view rename(std::string_view member) { return member == "path" ? "file-path" : ""; }
    // Affects reading alone: the member becomes "retries?: number", so it may be missing but not
    // null, while the written form stays "retries: number".
    static constexpr bool has_default(std::string_view member) { return member == "retries"; }
    static constexpr bool omit_when_empty(std::string_view member) { return member == "label"; }
};
template <>
struct RecordTraits<typescript_records::Defaults> : DefaultRecordTraits {
    // Covers the whole record, so size turns into "size?: number" when read without being named in
    // has_default.
    static constexpr bool defaults_for_missing = true;
};
template <>
struct EnumTraits<typescript_records::Kind> {
    static constexpr NameStyle style = NameStyle::kebab;
};
template <>
struct TaggedTraits<typescript_records::Shape> {
    // Shape is just an alias of a std::variant, so the name of the declaration has to be given
    // here.
    static constexpr std::string_view name = "Shape";
    static constexpr std::string_view tag = "kind";
    static constexpr TagForm tag_form = TagForm::name;
    using variants = boost::mp11::mp_list<typescript_records::Circle, typescript_records::Empty>;
    // Entries match the variants list by position: "circle" goes with Circle and its radius,
    // "empty" with Empty. Reordering one list alone would put a tag on the wrong members.
    static constexpr std::array<std::string_view, 2> tags{"circle", "empty"};
    static constexpr std::array<std::string_view, 2> variant_names{"Circle", "Empty"};
};
template <>
struct UntaggedTraits<typescript_records::Source> {
    using alternatives = boost::mp11::mp_list<std::string, typescript_records::Source>;
    static constexpr std::string_view name = "Source";
    // Builds the record from the bare text alternative, moving the string into url.
    static typescript_records::Source make(std::string&& url) { return {std::move(url)}; }
};
}  // namespace qm

namespace qm {
namespace {

namespace ts = typescript_records;
using record::Flow;

// Returns the root's type expression and the declarations, from a fresh module so that calls
// cannot affect each other. A refusal is returned as text, so a failed comparison shows its
// reason.
template <class T>
std::pair<std::string, std::string> declared(Flow flow)
{
    record::TypeScriptModule module;
    auto root = module.root<T>(flow);
    auto declarations = module.declarations();
    return {module.resolve(root), declarations ? *declarations : "<refused: " + declarations.error() + ">"};
}

TEST(RecordTypeScriptTest, DeclaresEachKindOfValue)
{
    auto [root, text] = declared<ts::Everything>(Flow::write);
    EXPECT_EQ(root, "Everything");
    // The int64 and the double both become number, and workspace_id turns into camel case. Kind is
    // declared before Label although labels comes first among the members, so declarations do not
    // follow member order.
    EXPECT_EQ(text, R"(export interface Everything {
  flag: boolean;
  count: number;
  ratio: number;
  workspaceId: string;
  labels: Label[];
  groups: Record<string, string[]>;
  pair: [number, number];
  kind: Kind;
  extra: unknown;
}

export type Kind = "codex" | "command-code";

export interface Label {
  text: string;
}
)");
    // Read alike: one declaration serves both ways.
    EXPECT_EQ(declared<ts::Everything>(Flow::read).second, text);
}

TEST(RecordTypeScriptTest, OptionalMembersTravelAsTheReaderAndWriterTreatThem)
{
    struct Case {
        Flow flow;
        std::string root;
        std::string text;
    };
    const Case cases[] = {
        {Flow::write, "Tuned", R"(export interface Tuned {
  "file-path": string;
  retries: number;
  note: string | null;
  hint?: string;
  label?: string;
}
)"},
        {Flow::read, "Tuned", R"(export interface Tuned {
  "file-path": string;
  retries?: number;
  note?: string | null;
  hint?: string | null;
  label?: string | null;
}
)"},
    };
    for (const auto& c : cases) {
        auto [root, text] = declared<ts::Tuned>(c.flow);
        EXPECT_EQ(root, c.root);
        EXPECT_EQ(text, c.text);
    }
    // The optional enum may be null as well as missing, while size, which merely has a default,
    // may only be missing.
    EXPECT_EQ(declared<ts::Defaults>(Flow::read).second, R"(export interface Defaults {
  size?: number;
  kind?: Kind | null;
}

export type Kind = "codex" | "command-code";
)");
}

TEST(RecordTypeScriptTest, ANestedRecordTakesTheShapeOfItsWay)
{
    record::TypeScriptModule module;
    // Both ways go into one module here. Tuned differs between them, so each way needs its own
    // declaration, and Holder follows because it contains Tuned. The read form then takes the
    // Input suffix; in a module with the read way alone it is plain Tuned, as the cases above
    // show.
    auto read = module.root<ts::Holder>(Flow::read);
    // The array belongs to the root expression, "Holder[]"; the declaration is still that of
    // Holder.
    auto written = module.root<std::vector<ts::Holder>>(Flow::write);
    auto text = module.declarations();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(module.resolve(read), "HolderInput");
    EXPECT_EQ(module.resolve(written), "Holder[]");
    EXPECT_NE(text->find("export interface HolderInput {\n  tuned?: TunedInput | null;\n}"), std::string::npos)
        << *text;
    EXPECT_NE(text->find("export interface Holder {\n  tuned: Tuned | null;\n}"), std::string::npos) << *text;
    EXPECT_NE(text->find("export interface Tuned {"), std::string::npos) << *text;
    EXPECT_NE(text->find("export interface TunedInput {"), std::string::npos) << *text;
}

TEST(RecordTypeScriptTest, VariantsAreUnions)
{
    EXPECT_EQ(declared<ts::Shape>(Flow::write).second, R"(export type Shape = {
  kind: "circle";
  radius: number;
} | {
  kind: "empty";
};
)");
    // The null of an optional root appears in the expression and not in the declaration of Source.
    auto [root, text] = declared<std::optional<ts::Source>>(Flow::read);
    EXPECT_EQ(root, "Source | null");
    EXPECT_EQ(text, "export type Source = string | {\n  url: string;\n};\n");
    // Bare text is accepted only when reading, so the written form is the plain record.
    EXPECT_EQ(declared<ts::Source>(Flow::write).second, "export interface Source {\n  url: string;\n}\n");
    // Without the parentheses, TypeScript would read "number | null[]" as a number or an array of
    // nulls.
    EXPECT_EQ(declared<std::vector<std::optional<int>>>(Flow::write).first, "(number | null)[]");
    EXPECT_EQ(declared<std::monostate>(Flow::write).first, "null");
}

TEST(RecordTypeScriptTest, TypesOfOneNameAndShapeShareADeclaration)
{
    record::TypeScriptModule module;
    // Differs from the next root in both C++ type and flow, yet the equal shape needs neither a
    // second declaration nor an Input suffix.
    auto read = module.root<ts::Label>(Flow::read);
    auto written = module.root<ts::same::Label>(Flow::write);
    auto text = module.declarations();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "export interface Label {\n  text: string;\n}\n");
    EXPECT_EQ(module.resolve(read), "Label");
    EXPECT_EQ(module.resolve(written), "Label");
}

TEST(RecordTypeScriptTest, TwoTypesOfOneNameAreRefused)
{
    record::TypeScriptModule module;
    module.root<ts::Label>(Flow::write);
    module.root<ts::other::Label>(Flow::write);
    // The clash is reported here and not by root(), so callers have to check this result.
    auto text = module.declarations();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "two different types are named Label");
}

}  // namespace
}  // namespace qm
