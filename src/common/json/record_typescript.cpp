#include "common/json/record_typescript.h"

#include <boost/json/serialize.hpp>

#include <cctype>
#include <functional>
#include <set>
#include <utility>

namespace qm::record {

namespace typescript {

std::string quoted(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

std::string property(std::string_view key)
{
    bool identifier = !key.empty() && !std::isdigit(static_cast<unsigned char>(key.front()));
    for (char c : key)
        identifier = identifier && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$');
    return identifier ? std::string(key) : quoted(key);
}

std::string array_of(const std::string& expression)
{
    if (expression.find('|') != std::string::npos || expression.find('{') != std::string::npos)
        return "(" + expression + ")[]";
    return expression + "[]";
}

}  // namespace typescript

namespace {

// A reference in a body until the names are chosen: \x01 index flow \x02.
constexpr char REFERENCE_START = '\x01';
constexpr char REFERENCE_END = '\x02';

// `text` with each reference replaced by what `name` gives for it.
std::string replace_references(std::string_view text, const std::function<std::string(std::size_t, Flow)>& name)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        auto start = text.find(REFERENCE_START, at);
        if (start == std::string_view::npos) {
            out += text.substr(at);
            break;
        }
        auto end = text.find(REFERENCE_END, start);
        out += text.substr(at, start - at);
        auto flow = text[end - 1] == 'r' ? Flow::read : Flow::write;
        out += name(std::stoul(std::string(text.substr(start + 1, end - start - 2))), flow);
        at = end + 1;
    }
    return out;
}

}  // namespace

TypeScriptModule::Named& TypeScriptModule::begin(TypeKey key, std::string name)
{
    auto& named = types_[key];
    named.name = std::move(name);
    named.index = by_index_.size();
    by_index_.push_back(key);
    return named;
}

std::string TypeScriptModule::reference(TypeKey key, Flow flow) const
{
    return REFERENCE_START + std::to_string(types_.at(key).index) + (flow == Flow::read ? 'r' : 'w') + REFERENCE_END;
}

// The body of a flow with each reference to a type of one shape made
// independent of the flow.
std::string TypeScriptModule::canonical(TypeKey key, Flow flow, std::map<TypeKey, bool>& decided) const
{
    const auto& named = types_.at(key);
    auto index = static_cast<std::size_t>(flow);
    return (named.interface[index] ? "interface " : "type ") +
           replace_references(named.body[index], [&](std::size_t other, Flow way) {
               bool same = same_shapes(by_index_[other], decided);
               return "#" + std::to_string(other) + (same ? "" : way == Flow::read ? "r" : "w");
           });
}

bool TypeScriptModule::same_shapes(TypeKey key, std::map<TypeKey, bool>& decided) const
{
    if (auto found = decided.find(key); found != decided.end())
        return found->second;
    // A type that refers to itself is taken as of one shape while it is decided.
    decided[key] = true;
    bool same = canonical(key, Flow::read, decided) == canonical(key, Flow::write, decided);
    decided[key] = same;
    return same;
}

Result<std::string, std::string> TypeScriptModule::declarations()
{
    std::set<std::pair<TypeKey, Flow>> reached;
    std::vector<std::pair<TypeKey, Flow>> pending;
    for (auto flow : {Flow::read, Flow::write})
        for (auto key : roots_[static_cast<std::size_t>(flow)])
            pending.emplace_back(key, flow);
    while (!pending.empty()) {
        auto next = pending.back();
        pending.pop_back();
        if (!reached.insert(next).second)
            continue;
        for (auto key : types_.at(next.first).uses[static_cast<std::size_t>(next.second)])
            pending.emplace_back(key, next.second);
    }

    // A type's read shape is `NameInput` only where its written shape, a
    // different one, is declared too.
    std::map<TypeKey, bool> decided;
    names_.clear();
    for (const auto& [key, named] : types_) {
        bool both = reached.contains({key, Flow::read}) && reached.contains({key, Flow::write});
        bool input = both && !same_shapes(key, decided);
        names_[{named.index, Flow::write}] = named.name;
        names_[{named.index, Flow::read}] = input ? named.name + "Input" : named.name;
    }

    // One declaration per name: two types of one name and one shape (the
    // same request in two areas) share it; of one name and two shapes, they
    // are refused.
    std::map<std::string, std::string> declared;
    std::set<std::string> clashes;
    for (const auto& [key, flow] : reached) {
        const auto& named = types_.at(key);
        auto index = static_cast<std::size_t>(flow);
        auto name = names_.at({named.index, flow});
        auto body = resolve(named.body[index]);
        auto text = named.interface[index] ? "export interface " + name + " " + body + "\n"
                                           : "export type " + name + " = " + body + ";\n";
        auto [found, added] = declared.try_emplace(name, text);
        if (!added && found->second != text)
            clashes.insert(name);
    }
    if (!clashes.empty()) {
        std::string names;
        for (const auto& name : clashes)
            names += (names.empty() ? "" : ", ") + name;
        return tl::unexpected("two different types are named " + names);
    }
    std::string out;
    for (const auto& [name, declaration] : declared)
        out += (out.empty() ? "" : "\n") + declaration;
    return out;
}

std::string TypeScriptModule::resolve(std::string_view expression) const
{
    return replace_references(expression, [&](std::size_t index, Flow flow) { return names_.at({index, flow}); });
}

}  // namespace qm::record
