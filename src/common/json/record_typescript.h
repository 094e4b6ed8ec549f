#pragma once
// TypeScript declarations of the values that record.h reads and writes.
//
// A value travels one of two ways. Read (a request): an optional member may
// be missing or null, a member with a default may be missing. Written (a
// reply): an optional member is null when empty, an Omittable one (or one
// the traits omit) is left out. Each named type (a described struct or
// enumeration, a tagged or untagged variant) is declared once as `Name`;
// where reading takes another shape than writing gives, the read shape is
// declared as `NameInput` beside it. Only the shapes that a root reaches are
// declared.
//
// Include this header only where declarations are made: it instantiates one
// small describer per type.

#include "common/json/record.h"

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qm {

// The TypeScript form of a type that has a reader or writer of its own
// (a specialisation of record::read or record::write): specialise as
//   template <> struct TypeScriptTraits<X> { static constexpr std::string_view expression = "string | null"; };
// where the rows that carry X are built; or, for a value that its own
// writer writes in the shape of a described type D, with
// `using shape = D;`.
template <class T>
struct TypeScriptTraits;

}  // namespace qm

namespace qm::record {

enum class Flow { read, write };

class TypeScriptModule {
public:
    using TypeKey = const void*;

    struct Named {
        std::string name;
        std::size_t index = 0;
        bool complete = false;
        // Per flow: the declaration after `export type Name = ` (or the
        // body of `export interface Name `), and the named types it refers to.
        std::array<std::string, 2> body;
        std::array<bool, 2> interface {
        };
        std::array<std::vector<TypeKey>, 2> uses;
    };

    // The type expression of T as it travels `flow`, to be given to
    // `resolve` once every root is in; the named types in it are declared
    // by `declarations()`.
    template <class T>
    std::string root(Flow flow);

    // Every named type that a root reaches, one declaration per shape,
    // ordered by name; or the names that two types of different shapes
    // share. A type reached both ways in two shapes is declared twice.
    Result<std::string, std::string> declarations();
    // A root's expression with the names `declarations()` chose.
    std::string resolve(std::string_view expression) const;

    // For the describers below.
    bool known(TypeKey key) const { return types_.contains(key); }
    Named& begin(TypeKey key, std::string name);
    // Stands for the type's name in `flow` until the names are chosen.
    std::string reference(TypeKey key, Flow flow) const;

private:
    bool same_shapes(TypeKey key, std::map<TypeKey, bool>& decided) const;
    std::string canonical(TypeKey key, Flow flow, std::map<TypeKey, bool>& decided) const;

    std::map<TypeKey, Named> types_;
    std::vector<TypeKey> by_index_;
    std::array<std::vector<TypeKey>, 2> roots_;
    std::map<std::pair<std::size_t, Flow>, std::string> names_;
};

namespace typescript {

template <class T>
inline constexpr char type_key = 0;

template <class T>
struct is_monostate : std::bool_constant<std::is_same_v<T, std::monostate> || std::is_same_v<T, std::nullptr_t>> {
};

// A JSON text of `text`: a string literal type or a quoted key.
std::string quoted(std::string_view text);
// `key` as a property name: bare when it is an identifier, quoted otherwise.
std::string property(std::string_view key);
// `expression[]`, in brackets when it is a union.
std::string array_of(const std::string& expression);

template <class T>
std::string expression(TypeScriptModule& module, Flow flow, std::vector<TypeScriptModule::TypeKey>& uses);

template <class T>
constexpr std::string_view declared_name()
{
    if constexpr (is_untagged<T>::value)
        return UntaggedTraits<T>::name;
    else if constexpr (is_tagged<T>::value)
        return TaggedTraits<T>::name;
    else
        return type_name<T>();
}

// The members of struct T between braces, as they travel `flow`; `lead`
// comes first (a variant's tag).
template <class T>
std::string members(TypeScriptModule& module, Flow flow, std::vector<TypeScriptModule::TypeKey>& uses,
                    const std::string& lead = {})
{
    std::string text = lead;
    boost::mp11::mp_for_each<described_members<T>>([&](auto d) {
        using M = member_type<T, decltype(d)>;
        auto key = property(key_of<T>(d.name));
        if constexpr (is_optional<M>::value) {
            auto inner = expression<typename M::value_type>(module, flow, uses);
            bool left_out = flow == Flow::read || is_omittable<M>::value || RecordTraits<T>::omit_when_empty(d.name);
            if (flow == Flow::read)
                text += "  " + key + "?: " + inner + " | null;\n";
            else if (left_out)
                text += "  " + key + "?: " + inner + ";\n";
            else
                text += "  " + key + ": " + inner + " | null;\n";
        } else {
            bool may_miss = flow == Flow::read &&
                            (RecordTraits<T>::defaults_for_missing || RecordTraits<T>::has_default(d.name));
            text += "  " + key + (may_miss ? "?: " : ": ") + expression<M>(module, flow, uses) + ";\n";
        }
    });
    if (text.empty())
        return {};
    return "{\n" + text + "}";
}

template <class T>
void declare_tagged(TypeScriptModule& module, TypeScriptModule::Named& named)
{
    using Traits = TaggedTraits<T>;
    for (auto flow : {Flow::read, Flow::write}) {
        auto index = static_cast<std::size_t>(flow);
        std::string body;
        boost::mp11::mp_for_each<boost::mp11::mp_iota<boost::mp11::mp_size<typename Traits::variants>>>([&](auto I) {
            using Variant = boost::mp11::mp_at_c<typename Traits::variants, I>;
            auto tag = "  " + property(Traits::tag) + ": " + typescript::quoted(Traits::tags[I]) + ";\n";
            if (!body.empty())
                body += " | ";
            body += members<Variant>(module, flow, named.uses[index], tag);
        });
        named.body[index] = body;
    }
}

template <class T>
void declare_untagged(TypeScriptModule& module, TypeScriptModule::Named& named)
{
    std::string read;
    auto& read_uses = named.uses[static_cast<std::size_t>(Flow::read)];
    boost::mp11::mp_for_each<
        boost::mp11::mp_transform<boost::mp11::mp_identity, typename UntaggedTraits<T>::alternatives>>([&](auto type) {
        using Alternative = typename decltype(type)::type;
        if (!read.empty())
            read += " | ";
        if constexpr (std::is_same_v<Alternative, T>) {
            auto body = members<T>(module, Flow::read, read_uses);
            read += body.empty() ? "Record<string, never>" : body;
        } else {
            read += expression<Alternative>(module, Flow::read, read_uses);
        }
    });
    named.body[static_cast<std::size_t>(Flow::read)] = read;
    // The writer writes such a value as its described struct; one that is
    // not one is never written.
    auto write_index = static_cast<std::size_t>(Flow::write);
    if constexpr (is_described_struct<T>) {
        named.body[write_index] = members<T>(module, Flow::write, named.uses[write_index]);
        named.interface[write_index] = !named.body[write_index].empty();
        if (!named.interface[write_index])
            named.body[write_index] = "Record<string, never>";
    } else {
        named.body[write_index] = read;
        named.uses[write_index] = read_uses;
    }
}

template <class T>
void declare(TypeScriptModule& module)
{
    constexpr auto key = &type_key<T>;
    if (module.known(key))
        return;
    auto& named = module.begin(key, std::string(declared_name<T>()));
    if constexpr (is_untagged<T>::value) {
        declare_untagged<T>(module, named);
    } else if constexpr (is_tagged<T>::value) {
        declare_tagged<T>(module, named);
    } else if constexpr (is_described_enum<T>) {
        std::string body;
        for (const auto& name : enum_names<T>())
            body += (body.empty() ? "" : " | ") + typescript::quoted(name);
        named.body = {body, body};
    } else {
        for (auto flow : {Flow::read, Flow::write}) {
            auto index = static_cast<std::size_t>(flow);
            named.body[index] = members<T>(module, flow, named.uses[index]);
            named.interface[index] = !named.body[index].empty();
            if (!named.interface[index])
                named.body[index] = "Record<string, never>";
        }
    }
    named.complete = true;
}

template <class T>
std::string expression(TypeScriptModule& module, Flow flow, std::vector<TypeScriptModule::TypeKey>& uses)
{
    if constexpr (requires { TypeScriptTraits<T>::expression; }) {
        return std::string(TypeScriptTraits<T>::expression);
    } else if constexpr (requires { typename TypeScriptTraits<T>::shape; }) {
        return expression<typename TypeScriptTraits<T>::shape>(module, flow, uses);
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        return "unknown";
    } else if constexpr (std::is_same_v<T, boost::json::object>) {
        return "Record<string, unknown>";
    } else if constexpr (std::is_same_v<T, boost::json::array>) {
        return "unknown[]";
    } else if constexpr (is_monostate<T>::value) {
        return "null";
    } else if constexpr (is_untagged<T>::value || is_tagged<T>::value || is_described_enum<T> ||
                         (is_described_struct<T> && !is_optional<T>::value)) {
        declare<T>(module);
        uses.push_back(&type_key<T>);
        return module.reference(&type_key<T>, flow);
    } else if constexpr (is_optional<T>::value) {
        return expression<typename T::value_type>(module, flow, uses) + " | null";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                         std::is_same_v<T, const char*>) {
        return "string";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return "number";
    } else if constexpr (is_vector<T>::value) {
        return array_of(expression<typename T::value_type>(module, flow, uses));
    } else if constexpr (is_std_array<T>::value) {
        std::string element = expression<typename T::value_type>(module, flow, uses);
        std::string text = "[";
        for (std::size_t index = 0; index < std::tuple_size_v<T>; ++index)
            text += (index ? ", " : "") + element;
        return text + "]";
    } else if constexpr (is_string_map<T>::value) {
        return "Record<string, " + expression<typename T::mapped_type>(module, flow, uses) + ">";
    } else {
        static_assert(sizeof(T) == 0, "no TypeScript form for this type");
    }
}

}  // namespace typescript

template <class T>
std::string TypeScriptModule::root(Flow flow)
{
    auto& uses = roots_[static_cast<std::size_t>(flow)];
    return typescript::expression<T>(*this, flow, uses);
}

}  // namespace qm::record
