#pragma once
// Reading an enumerator back from its wire name, as stored rows and records
// write it.

#include "common/json/record.h"

#include <boost/describe/enum.hpp>
#include <boost/mp11/algorithm.hpp>

#include <optional>
#include <string_view>

namespace qm {

// The enumerator whose wire name (in the style of EnumTraits<E>) is exactly `text`.
template <class E>
std::optional<E> enum_from_wire_name(std::string_view text)
{
    std::optional<E> found;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
        if (!found && record::convert_name(d.name, EnumTraits<E>::style) == text)
            found = d.value;
    });
    return found;
}

}  // namespace qm
