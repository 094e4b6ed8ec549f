/*
 * Reads an agent kind from JSON by sending both accepted shapes, a plain id string and an object
 * with one member, through the same id lookup, so an unknown id gives the same error in either.
 */
#include "agents/agent_kind_record.h"

namespace qm::record {

template <>
Result<AgentKind, Error> read<AgentKind>(const boost::json::value& value)
{
    auto by_id = [](std::string_view text) -> Result<AgentKind, Error> {
        if (auto kind = agent_kind_from_id(text))
            return *kind;
        return tl::unexpected(unknown_variant(text, enum_names<AgentKind>()));
    };
    if (const auto* text = value.if_string())
        return by_id(std::string_view(text->data(), text->size()));
    if (const auto* object = value.if_object()) {
        if (object->size() != 1)
            return tl::unexpected(invalid_type(value, "string or map with a single key"));
        const auto& member = *object->begin();
        auto kind = TRY(by_id(std::string_view(member.key().data(), member.key().size())));
        // The key is looked up before its value is checked, so an unknown id with a non-null value
        // reports the id.
        if (!member.value().is_null())
            return tl::unexpected(invalid_type(member.value(), "unit variant"));
        return kind;
    }
    return tl::unexpected(invalid_type(value, "string or map"));
}

}  // namespace qm::record
