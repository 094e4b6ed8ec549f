#pragma once
// The shared record reader and writer.
//
// Request and reply records are plain structs described once with
// BOOST_DESCRIBE_STRUCT; members are snake_case and their JSON keys are the
// camelCase form. Reading produces the exact refusal texts the command layer
// answers with ("missing field `x`", "invalid type: …, expected …", …);
// a record can also be read from a JSON array, by position.
//
// Per-record options live in RecordTraits<T> (specialise it next to the
// record): deny unknown fields, take missing members from the record's
// defaults, rename a key. Enums described with BOOST_DESCRIBE_ENUM travel as
// their enumerator names in the style that EnumTraits<E> gives.

#include "common/result.h"

#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qm {

// A member that is left out of the written JSON when empty (plain
// std::optional members are written as null). Reads like std::optional.
template <class T>
struct Omittable : std::optional<T> {
    using std::optional<T>::optional;
    Omittable& operator=(T value)
    {
        std::optional<T>::operator=(std::move(value));
        return *this;
    }
};

struct DefaultRecordTraits {
    // Refuse keys that are not members ("unknown field `x`, expected …").
    static constexpr bool deny_unknown_fields = false;
    // Members missing from the JSON keep their default-initialised value
    // instead of failing with "missing field".
    static constexpr bool defaults_for_missing = false;
    // A key other than the camelCase form of `member`; empty keeps it.
    static constexpr std::string_view rename(std::string_view /*member*/) { return {}; }
    // A member that keeps its default-initialised value when its key is
    // missing, or when the array form ends before it; an explicit null is
    // still read by the member's type.
    static constexpr bool has_default(std::string_view /*member*/) { return false; }
    // An empty optional member that is left out of the written JSON instead
    // of being written as null.
    static constexpr bool omit_when_empty(std::string_view /*member*/) { return false; }
    // The record's name in refusals ("struct X"); empty: the type's own name.
    static constexpr std::string_view name = {};
    // A short array is refused as "… with 1 elements" also for a record of
    // one field, where callers match that text.
    static constexpr bool plural_element_count = false;
};

// Specialise as `template <> struct RecordTraits<X> : DefaultRecordTraits { … };`
// overriding only what differs.
template <class T>
struct RecordTraits : DefaultRecordTraits {
};

// A value read without a tag: the alternatives are tried in order and the
// first that reads is taken. Specialise as
//   template <> struct UntaggedTraits<X> {
//       using alternatives = boost::mp11::mp_list<std::string, X>;
//       static constexpr std::string_view name = "X";
//       static X make(std::string&&);   // one per alternative other than X
//   };
// An alternative may be X itself, read as its described struct. When none
// fits: "data did not match any variant of untagged enum X".
template <class T>
struct UntaggedTraits;

// A value read by an internal tag: an object whose member `tag` names the
// variant and whose other members are the variant's, or an array whose
// element 0 is the tag and whose further elements are the variant's members
// in order. Specialise as
//   template <> struct TaggedTraits<X> {
//       static constexpr std::string_view name = "X";      // "internally tagged enum X"
//       static constexpr std::string_view tag = "type";
//       static constexpr TagForm tag_form = TagForm::name;
//       using variants = boost::mp11::mp_list<A, B>;         // described structs
//       static constexpr std::array<std::string_view, 2> tags{"a", "b"};
//       static constexpr std::array<std::string_view, 2> variant_names{"A", "B"};
//   };
// X is built from the variant read as X(std::move(a)), or by `make` when the
// traits have one; `alternative(x, visitor)` (needed when X is not a
// std::variant of the records) hands the writer the record to write.
// `max_depth`, when given, bounds how deeply X may nest inside itself.
template <class T>
struct TaggedTraits;

// How the tag itself may be given: a variant name; a name or its index among
// the variants; or a name written like a unit enumerator (a string or an
// object with one member whose key is the name).
enum class TagForm { name, name_or_index, unit_enum };

enum class NameStyle { as_is, camel, kebab, upper_snake };

// Enumerators travel as their described names in `style`; an enumeration
// whose names are not its identifiers gives them instead by a static
// `names()` (a range of texts indexed by the enumerator's value).
template <class E>
struct EnumTraits {
    static constexpr NameStyle style = NameStyle::as_is;
};

namespace record {

std::string snake_to_camel(std::string_view name);
std::string convert_name(std::string_view name, NameStyle style);

// serde-style descriptions of an unexpected JSON value: "string \"x\"",
// "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map",
// "sequence".
std::string describe_unexpected(const boost::json::value& value);
// "invalid type: …, expected …", and where the value is a record's member
// (or an element inside one) " at field `tabs[0].kind`", naming it.
std::string invalid_type(const boost::json::value& value, std::string_view expected);

// While it lives, what is read is the member `key` (or the element `index`)
// of what was being read: the field that a type error names. One path per
// thread, as reading is.
class FieldScope {
public:
    explicit FieldScope(std::string_view key);
    explicit FieldScope(std::size_t index);
    ~FieldScope();
    FieldScope(const FieldScope&) = delete;
    FieldScope& operator=(const FieldScope&) = delete;

private:
    std::size_t restore_;
};
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string>& names);

// The unqualified name of T, from the compiler's signature text.
template <class T>
constexpr std::string_view type_name()
{
    std::string_view text = __PRETTY_FUNCTION__;
    auto start = text.find("T = ");
    if (start == std::string_view::npos)
        return "record";
    start += 4;
    auto end = text.find_first_of(";]", start);
    auto full = text.substr(start, end - start);
    auto template_start = full.find('<');
    auto base = template_start == std::string_view::npos ? full : full.substr(0, template_start);
    auto colon = base.rfind("::");
    return colon == std::string_view::npos ? full : full.substr(colon + 2);
}

// The name a record is refused by: its traits' name, else its type's.
template <class T>
constexpr std::string_view record_name()
{
    if constexpr (!RecordTraits<T>::name.empty())
        return RecordTraits<T>::name;
    else
        return type_name<T>();
}

using Error = std::string;

template <class T>
struct is_optional : std::false_type {
};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
};
template <class T>
struct is_optional<Omittable<T>> : std::true_type {
};

template <class T>
struct is_omittable : std::false_type {
};
template <class T>
struct is_omittable<Omittable<T>> : std::true_type {
};

template <class T>
struct is_vector : std::false_type {
};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
};

template <class T>
struct is_string_map : std::false_type {
};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {
};

template <class T, class = void>
struct is_untagged : std::false_type {
};
template <class T>
struct is_untagged<T, std::void_t<typename UntaggedTraits<T>::alternatives>> : std::true_type {
};

template <class T, class = void>
struct is_tagged : std::false_type {
};
template <class T>
struct is_tagged<T, std::void_t<typename TaggedTraits<T>::variants>> : std::true_type {
};

template <class T>
struct is_std_array : std::false_type {
};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {
};

template <class E, class = void>
struct has_enum_names : std::false_type {
};
template <class E>
struct has_enum_names<E, std::void_t<decltype(EnumTraits<E>::names())>> : std::true_type {
};

template <class T>
inline constexpr bool is_described_struct = boost::describe::has_describe_members<T>::value;
// The public members a record travels with: those of its described bases
// first, in their order, then its own.
template <class T>
using described_members =
    boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;
template <class T>
inline constexpr bool is_described_enum = boost::describe::has_describe_enumerators<T>::value ||
                                          (std::is_enum_v<T> && has_enum_names<T>::value);

template <class T>
std::string expected_text()
{
    if constexpr (std::is_same_v<T, bool>)
        return "a boolean";
    else if constexpr (std::is_same_v<T, std::string>)
        return "a string";
    else if constexpr (std::is_same_v<T, double>)
        return "f64";
    else if constexpr (std::is_same_v<T, float>)
        return "f32";
    else if constexpr (std::is_integral_v<T>)
        return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
    else if constexpr (is_optional<T>::value)
        return expected_text<typename T::value_type>();
    else if constexpr (is_vector<T>::value)
        return "a sequence";
    else if constexpr (is_std_array<T>::value)
        return "an array of length " + std::to_string(std::tuple_size_v<T>);
    else if constexpr (is_string_map<T>::value || std::is_same_v<T, boost::json::object>)
        return "a map";
    else if constexpr (std::is_same_v<T, std::monostate>)
        return "unit";
    else if constexpr (is_described_struct<T>)
        return "struct " + std::string(record_name<T>());
    else if constexpr (is_described_enum<T>)
        return "string or map";
    else
        return "any value";
}

template <class T>
Result<T, Error> read(const boost::json::value& value);

template <class E>
std::vector<std::string> enum_names()
{
    std::vector<std::string> names;
    if constexpr (has_enum_names<E>::value) {
        for (const auto& name : EnumTraits<E>::names())
            names.emplace_back(name);
    } else {
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>(
            [&](auto d) { names.push_back(convert_name(d.name, EnumTraits<E>::style)); });
    }
    return names;
}

template <class E>
std::string enum_name(E value)
{
    if constexpr (has_enum_names<E>::value) {
        const auto& names = EnumTraits<E>::names();
        auto index = static_cast<std::size_t>(value);
        return index < std::size(names) ? std::string(names[index]) : std::string();
    } else {
        std::string name;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
            if (d.value == value)
                name = convert_name(d.name, EnumTraits<E>::style);
        });
        return name;
    }
}

// The name of an enumerator as given: a string, or an object with one member
// whose key is the name and whose value is null or an empty object.
Result<std::string_view, Error> unit_variant_name(const boost::json::value& value);

// The index of `name` among `names`, or "unknown variant `name`, expected …".
Result<std::size_t, Error> variant_index(std::string_view name, const std::vector<std::string>& names);
// "unknown variant `name`, expected …", a long name cut.
Error unknown_variant(std::string_view name, const std::vector<std::string>& names);

template <class E>
Result<E, Error> read_enum(const boost::json::value& value)
{
    auto name = TRY(unit_variant_name(value));
    if constexpr (has_enum_names<E>::value) {
        return static_cast<E>(TRY(variant_index(name, enum_names<E>())));
    } else {
        std::optional<E> found;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
            if (!found && convert_name(d.name, EnumTraits<E>::style) == name)
                found = d.value;
        });
        if (!found)
            return tl::unexpected(unknown_variant(name, enum_names<E>()));
        return *found;
    }
}

// How a described struct is laid out in the JSON it is read from: `skip_key`
// is a member passed over (the tag of a tagged variant); in the array form
// the members start at `offset`, and a short array is refused as not
// `expected` (by default "struct X with N elements").
struct StructShape {
    std::string_view skip_key;
    std::size_t offset = 0;
    std::string expected;
};

// "X with N elements" ("with 1 element" unless `always_plural`).
std::string elements_text(std::string_view what, std::size_t count, bool always_plural = false);

template <class T>
std::string key_of(std::string_view member)
{
    auto renamed = RecordTraits<T>::rename(member);
    return renamed.empty() ? snake_to_camel(member) : std::string(renamed);
}

template <class T>
Result<T, Error> read_integer(const boost::json::value& value)
{
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    auto out_of_range = [&](auto v) {
        return "invalid value: integer `" + std::to_string(v) + "`, expected " + expected_text<T>();
    };
    if (value.is_int64()) {
        auto v = value.get_int64();
        if constexpr (std::is_signed_v<T>) {
            if (v < static_cast<std::int64_t>(lo) || v > static_cast<std::int64_t>(hi))
                return tl::unexpected(out_of_range(v));
        } else {
            if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(hi))
                return tl::unexpected(out_of_range(v));
        }
        return static_cast<T>(v);
    }
    if (value.is_uint64()) {
        auto v = value.get_uint64();
        if (v > static_cast<std::uint64_t>(hi))
            return tl::unexpected(out_of_range(v));
        return static_cast<T>(v);
    }
    return tl::unexpected(invalid_type(value, expected_text<T>()));
}

// The members of a described struct as the reader walks them, in declared
// order: one table per record type, built on first use. Each member costs
// one small function that reads it; the walk itself (array or object form,
// duplicates, unknown and missing keys) is compiled once, in record.cpp.
struct MemberReader {
    bool optional = false;
    bool has_default = false;
    // Reads `value` into the member of the record at `record`; the refusal
    // text when it does not read.
    std::optional<Error> (*read)(void* record, const boost::json::value& value) = nullptr;
};

struct StructReader {
    // "struct X": what a value of another type is refused as.
    std::string name;
    bool deny_unknown_fields = false;
    bool defaults_for_missing = false;
    bool plural_element_count = false;
    std::vector<std::string> keys;
    std::vector<MemberReader> members;
};

// Reads the members of the record at `record` (of the table's type) from an
// object or an array laid out as `shape` says; the refusal text otherwise.
std::optional<Error> read_members(const boost::json::value& value, const StructShape& shape, const StructReader& reader,
                                  void* record);

template <class T, class D>
std::optional<Error> read_member(void* record, const boost::json::value& value)
{
    auto& member = static_cast<T*>(record)->*D::pointer;
    auto read_value = read<std::remove_cvref_t<decltype(member)>>(value);
    if (!read_value)
        return std::move(read_value).error();
    member = std::move(*read_value);
    return std::nullopt;
}

template <class T, class D>
using member_type = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;

template <class T, template <class...> class L, class... D>
StructReader make_struct_reader(L<D...>*)
{
    return StructReader{
        "struct " + std::string(record_name<T>()),
        RecordTraits<T>::deny_unknown_fields,
        RecordTraits<T>::defaults_for_missing,
        RecordTraits<T>::plural_element_count,
        {key_of<T>(D::name)...},
        {MemberReader{is_optional<member_type<T, D>>::value, RecordTraits<T>::has_default(D::name),
                      &read_member<T, D>}...},
    };
}

// Never destroyed: threads that outlive the exit still read records.
template <class T>
const StructReader& struct_reader()
{
    static const auto* reader = new StructReader(make_struct_reader<T>(static_cast<described_members<T>*>(nullptr)));
    return *reader;
}

template <class T>
Result<T, Error> read_struct(const boost::json::value& value, const StructShape& shape = {})
{
    T out{};
    if (auto error = read_members(value, shape, struct_reader<T>(), &out))
        return tl::unexpected(std::move(*error));
    return out;
}

template <class T>
Result<T, Error> read_untagged(const boost::json::value& value)
{
    std::optional<T> found;
    boost::mp11::mp_for_each<
        boost::mp11::mp_transform<boost::mp11::mp_identity, typename UntaggedTraits<T>::alternatives>>([&](auto type) {
        using Alternative = typename decltype(type)::type;
        if (found)
            return;
        if constexpr (std::is_same_v<Alternative, T>) {
            if (auto read_value = read_struct<T>(value))
                found = std::move(*read_value);
        } else {
            if (auto read_value = read<Alternative>(value))
                found = UntaggedTraits<T>::make(std::move(*read_value));
        }
    });
    if (!found)
        return tl::unexpected("data did not match any variant of untagged enum " +
                              std::string(UntaggedTraits<T>::name));
    return std::move(*found);
}

// The variant index that a tag names, in the form the traits allow.
Result<std::size_t, Error> read_tag(const boost::json::value& tag, TagForm form, const std::vector<std::string>& names);

template <class Traits, class = void>
struct has_max_depth : std::false_type {
};
template <class Traits>
struct has_max_depth<Traits, std::void_t<decltype(Traits::max_depth)>> : std::true_type {
};

template <class T>
Result<T, Error> read_tagged(const boost::json::value& value)
{
    using Traits = TaggedTraits<T>;
    // Nesting depth of T inside itself on this thread; bounded when the traits
    // ask, so hostile input cannot recurse without end.
    thread_local std::size_t depth = 0;
    if constexpr (has_max_depth<Traits>::value) {
        if (depth > Traits::max_depth)
            return tl::unexpected(std::string("recursion limit exceeded"));
    }
    if (!value.is_object() && !value.is_array())
        return tl::unexpected(invalid_type(value, "internally tagged enum " + std::string(Traits::name)));
    const boost::json::value* tag = nullptr;
    if (value.is_object())
        tag = value.get_object().if_contains(Traits::tag);
    else if (!value.get_array().empty())
        tag = &value.get_array()[0];
    if (!tag)
        return tl::unexpected("missing field `" + std::string(Traits::tag) + "`");
    std::vector<std::string> tags(Traits::tags.begin(), Traits::tags.end());
    auto index = TRY(read_tag(*tag, Traits::tag_form, tags));

    ++depth;
    struct Leave {
        ~Leave() { --depth; }
    } leave;
    Result<T, Error> out = tl::unexpected(Error());
    boost::mp11::mp_with_index<boost::mp11::mp_size<typename Traits::variants>::value>(index, [&](auto I) {
        using Variant = boost::mp11::mp_at_c<typename Traits::variants, I>;
        constexpr std::size_t count = boost::mp11::mp_size<described_members<Variant>>::value;
        StructShape shape{Traits::tag, 1,
                          elements_text("struct variant " + std::string(Traits::variant_names[I]), count)};
        auto read_value = read_struct<Variant>(value, shape);
        if (!read_value)
            out = tl::unexpected(std::move(read_value).error());
        else if constexpr (requires { Traits::make(std::move(*read_value)); })
            out = Traits::make(std::move(*read_value));
        else
            out = T(std::move(*read_value));
    });
    return out;
}

template <class T>
Result<T, Error> read(const boost::json::value& value)
{
    if constexpr (std::is_same_v<T, boost::json::value>) {
        return value;
    } else if constexpr (std::is_same_v<T, boost::json::object>) {
        if (!value.is_object())
            return tl::unexpected(invalid_type(value, expected_text<T>()));
        return value.get_object();
    } else if constexpr (std::is_same_v<T, std::monostate>) {
        if (!value.is_null())
            return tl::unexpected(invalid_type(value, expected_text<T>()));
        return T{};
    } else if constexpr (is_untagged<T>::value) {
        return read_untagged<T>(value);
    } else if constexpr (is_tagged<T>::value) {
        return read_tagged<T>(value);
    } else if constexpr (is_optional<T>::value) {
        if (value.is_null())
            return T{};
        auto inner = read<typename T::value_type>(value);
        if (!inner)
            return tl::unexpected(std::move(inner).error());
        return T(std::move(*inner));
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_bool())
            return tl::unexpected(invalid_type(value, expected_text<T>()));
        return value.get_bool();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string())
            return tl::unexpected(invalid_type(value, expected_text<T>()));
        return std::string(value.get_string());
    } else if constexpr (std::is_floating_point_v<T>) {
        if (value.is_double())
            return static_cast<T>(value.get_double());
        if (value.is_int64())
            return static_cast<T>(value.get_int64());
        if (value.is_uint64())
            return static_cast<T>(value.get_uint64());
        return tl::unexpected(invalid_type(value, expected_text<T>()));
    } else if constexpr (std::is_integral_v<T>) {
        return read_integer<T>(value);
    } else if constexpr (is_vector<T>::value) {
        if (!value.is_array())
            return tl::unexpected(invalid_type(value, expected_text<T>()));
        T out;
        out.reserve(value.get_array().size());
        for (const auto& item : value.get_array()) {
            const FieldScope field(out.size());
            auto element = read<typename T::value_type>(item);
            if (!element)
                return tl::unexpected(std::move(element).error());
            out.push_back(std::move(*element));
        }
        return out;
    } else if constexpr (is_std_array<T>::value) {
        constexpr std::size_t size = std::tuple_size_v<T>;
        if (!value.is_array())
            return tl::unexpected(invalid_type(value, expected_text<T>()));
        if (value.get_array().size() != size)
            return tl::unexpected("invalid length " + std::to_string(value.get_array().size()) + ", expected " +
                                  expected_text<T>());
        T out;
        for (std::size_t index = 0; index < size; ++index) {
            const FieldScope field(index);
            auto element = read<typename T::value_type>(value.get_array()[index]);
            if (!element)
                return tl::unexpected(std::move(element).error());
            out[index] = std::move(*element);
        }
        return out;
    } else if constexpr (is_string_map<T>::value) {
        if (!value.is_object())
            return tl::unexpected(invalid_type(value, expected_text<T>()));
        T out;
        for (const auto& entry : value.get_object()) {
            auto element = read<typename T::mapped_type>(entry.value());
            if (!element)
                return tl::unexpected(std::move(element).error());
            out.insert_or_assign(std::string(entry.key()), std::move(*element));
        }
        return out;
    } else if constexpr (is_described_enum<T>) {
        return read_enum<T>(value);
    } else if constexpr (is_described_struct<T>) {
        return read_struct<T>(value);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reader for this type");
    }
}

template <class T>
boost::json::value write(const T& value);

// The members of a described struct as the writer writes them, in declared
// order: one table per record type, built on first use.
struct MemberWriter {
    // An empty optional member that is left out instead of written as null.
    bool omit_when_empty = false;
    // Adds the member of the record at `record` to `object` under `key`.
    void (*write)(const void* record, boost::json::object& object, const std::string& key,
                  bool omit_when_empty) = nullptr;
};

struct StructWriter {
    std::vector<std::string> keys;
    std::vector<MemberWriter> members;
};

template <class T, class D>
void write_member(const void* record, boost::json::object& object, const std::string& key, bool omit_when_empty)
{
    const auto& member = static_cast<const T*>(record)->*D::pointer;
    if constexpr (is_optional<member_type<T, D>>::value) {
        if (!member.has_value() && omit_when_empty)
            return;
    }
    object.emplace(key, write(member));
}

template <class T, template <class...> class L, class... D>
StructWriter make_struct_writer(L<D...>*)
{
    return StructWriter{
        {key_of<T>(D::name)...},
        {MemberWriter{is_omittable<member_type<T, D>>::value || RecordTraits<T>::omit_when_empty(D::name),
                      &write_member<T, D>}...},
    };
}

// Never destroyed, as the reader's tables.
template <class T>
const StructWriter& struct_writer()
{
    static const auto* writer = new StructWriter(make_struct_writer<T>(static_cast<described_members<T>*>(nullptr)));
    return *writer;
}

// Members in declared order, after whatever `object` already holds.
template <class T>
void write_members(boost::json::object& object, const T& value)
{
    const auto& writer = struct_writer<T>();
    for (std::size_t index = 0; index < writer.members.size(); ++index)
        writer.members[index].write(&value, object, writer.keys[index], writer.members[index].omit_when_empty);
}

template <class T>
boost::json::value write_struct(const T& value)
{
    boost::json::object object;
    write_members(object, value);
    return object;
}

// The tag first, then the variant's members.
template <class T>
boost::json::value write_tagged(const T& value)
{
    using Traits = TaggedTraits<T>;
    boost::json::object object;
    auto write_variant = [&](const auto& variant) {
        using Variant = std::remove_cvref_t<decltype(variant)>;
        constexpr std::size_t index = boost::mp11::mp_find<typename Traits::variants, Variant>::value;
        object.emplace(Traits::tag, Traits::tags[index]);
        write_members(object, variant);
    };
    if constexpr (requires { Traits::alternative(value, write_variant); })
        Traits::alternative(value, write_variant);
    else
        std::visit(write_variant, value);
    return object;
}

template <class T>
boost::json::value write(const T& value)
{
    if constexpr (std::is_same_v<T, boost::json::value>) {
        return value;
    } else if constexpr (std::is_same_v<T, boost::json::object> || std::is_same_v<T, boost::json::array>) {
        return boost::json::value(value);
    } else if constexpr (std::is_same_v<T, std::monostate>) {
        return nullptr;
    } else if constexpr (is_optional<T>::value) {
        if (!value.has_value())
            return nullptr;
        return write(*value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return boost::json::string(value);
    } else if constexpr (std::is_same_v<T, const char*>) {
        return boost::json::string(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        // JSON has no NaN or infinity: they are written as null.
        if (!std::isfinite(value))
            return nullptr;
        return value;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return value;
    } else if constexpr (is_tagged<T>::value) {
        return write_tagged(value);
    } else if constexpr (is_vector<T>::value || is_std_array<T>::value) {
        boost::json::array array;
        array.reserve(value.size());
        for (const auto& item : value)
            array.push_back(write(item));
        return array;
    } else if constexpr (is_string_map<T>::value) {
        boost::json::object object;
        for (const auto& [key, item] : value)
            object.emplace(key, write(item));
        return object;
    } else if constexpr (is_described_enum<T>) {
        return boost::json::string(enum_name(value));
    } else if constexpr (is_described_struct<T>) {
        return write_struct(value);
    } else {
        static_assert(sizeof(T) == 0, "no JSON writer for this type");
    }
}

// The member types that nearly every record has are read and written by
// one copy, in record.cpp, instead of one in every unit that reads a record.
extern template Result<bool, Error> read<bool>(const boost::json::value&);
extern template Result<double, Error> read<double>(const boost::json::value&);
extern template Result<std::int32_t, Error> read<std::int32_t>(const boost::json::value&);
extern template Result<std::uint32_t, Error> read<std::uint32_t>(const boost::json::value&);
extern template Result<std::int64_t, Error> read<std::int64_t>(const boost::json::value&);
extern template Result<std::uint64_t, Error> read<std::uint64_t>(const boost::json::value&);
extern template Result<std::string, Error> read<std::string>(const boost::json::value&);
extern template Result<std::optional<bool>, Error> read<std::optional<bool>>(const boost::json::value&);
extern template Result<std::optional<std::int64_t>, Error> read<std::optional<std::int64_t>>(const boost::json::value&);
extern template Result<std::optional<std::uint64_t>, Error> read<std::optional<std::uint64_t>>(
    const boost::json::value&);
extern template Result<std::optional<std::string>, Error> read<std::optional<std::string>>(const boost::json::value&);
extern template Result<Omittable<std::string>, Error> read<Omittable<std::string>>(const boost::json::value&);
extern template Result<std::vector<std::string>, Error> read<std::vector<std::string>>(const boost::json::value&);
extern template Result<std::optional<std::vector<std::string>>, Error> read<std::optional<std::vector<std::string>>>(
    const boost::json::value&);
extern template Result<std::map<std::string, std::string>, Error> read<std::map<std::string, std::string>>(
    const boost::json::value&);
extern template boost::json::value write<bool>(const bool&);
extern template boost::json::value write<double>(const double&);
extern template boost::json::value write<std::int32_t>(const std::int32_t&);
extern template boost::json::value write<std::uint32_t>(const std::uint32_t&);
extern template boost::json::value write<std::int64_t>(const std::int64_t&);
extern template boost::json::value write<std::uint64_t>(const std::uint64_t&);
extern template boost::json::value write<std::string>(const std::string&);
extern template boost::json::value write<std::optional<bool>>(const std::optional<bool>&);
extern template boost::json::value write<std::optional<std::int64_t>>(const std::optional<std::int64_t>&);
extern template boost::json::value write<std::optional<std::uint64_t>>(const std::optional<std::uint64_t>&);
extern template boost::json::value write<std::optional<std::string>>(const std::optional<std::string>&);
extern template boost::json::value write<Omittable<std::string>>(const Omittable<std::string>&);
extern template boost::json::value write<std::vector<std::string>>(const std::vector<std::string>&);
extern template boost::json::value write<std::optional<std::vector<std::string>>>(
    const std::optional<std::vector<std::string>>&);
extern template boost::json::value write<std::map<std::string, std::string>>(const std::map<std::string, std::string>&);

}  // namespace record
}  // namespace qm
