#pragma once
// The error/result type of every fallible operation, and TRY to unwrap one.

#include <tl/expected.hpp>

#include <type_traits>
#include <utility>

namespace qm {

template <class T, class E>
using Result = tl::expected<T, E>;

using tl::unexpected;

namespace detail {
// The value of a successful result; nothing for Result<void, E>.
template <class R>
auto take_value(R&& result)
{
    if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>)
        return;
    else
        return std::move(*result);
}
}  // namespace detail

}  // namespace qm

// Unwraps a Result or returns its error from the enclosing function, so the
// happy path reads straight down. The enclosing function's return type must be
// constructible from tl::unexpected<E>.
#define TRY(expr)                                                                                                      \
    ({                                                                                                                 \
        auto&& qm_try_result_ = (expr);                                                                                \
        if (!qm_try_result_)                                                                                           \
            return ::tl::unexpected(std::move(qm_try_result_).error());                                                \
        ::qm::detail::take_value(std::move(qm_try_result_));                                                           \
    })
