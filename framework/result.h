#pragma once
// Failures travel as values: the string is the message the user sees.

#include <expected>
#include <string>
#include <utility>

namespace fw {

template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

} // namespace fw

// Propagates a failure out of the enclosing function, else yields the value (GNU statement expression).
#define TRY(expr)                                                                                                      \
    ({                                                                                                                 \
        auto&& try_result_ = (expr);                                                                                   \
        if (!try_result_) return std::unexpected(std::move(try_result_).error());                                      \
        std::move(try_result_).value();                                                                                \
    })

// The same inside a coroutine.
#define CO_TRY(expr)                                                                                                   \
    ({                                                                                                                 \
        auto&& try_result_ = (expr);                                                                                   \
        if (!try_result_) co_return std::unexpected(std::move(try_result_).error());                                   \
        std::move(try_result_).value();                                                                                \
    })
