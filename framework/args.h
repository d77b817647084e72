#pragma once
// Reading a command's named arguments from a call. Each reader refuses with a message that names the argument
// and the command, so a refused call has had no effect at all.

#include "framework/call.h"
#include "framework/json.h"
#include "framework/result.h"
#include "framework/url.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

class Args {
public:
    explicit Args(const Call& call) : call_(call) {}

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<std::uint64_t> u64(std::string_view key) const;
    Result<std::int64_t> i64(std::string_view key) const;
    Result<std::vector<std::uint64_t>> indices(std::string_view key) const;
    Result<std::array<double, 4>> four_numbers(std::string_view key) const;
    Result<json> any(std::string_view key) const;
    Result<Url> url(std::string_view key) const;
    Result<Channel> channel(std::string_view key) const;

    // A record type R offers `static Result<R> from_json(const json&)`.
    template <class R> Result<R> record(std::string_view key) const {
        const json* value = TRY(required(key));
        auto parsed = R::from_json(*value);
        if (!parsed) return fail(invalid(key, parsed.error()));
        return parsed;
    }
    template <class R> Result<std::optional<R>> optional_record(std::string_view key) const {
        const json* value = TRY(optional(key));
        if (!value) return std::optional<R>();
        auto parsed = R::from_json(*value);
        if (!parsed) return fail(invalid(key, parsed.error()));
        return std::optional<R>(std::move(*parsed));
    }

    // The message for an argument whose value does not fit its kind.
    std::string invalid(std::string_view key, std::string_view why) const;

private:
    // The member, or a refusal when it is absent or the payload holds no argument object.
    Result<const json*> member(std::string_view key) const;
    Result<const json*> required(std::string_view key) const;
    // Null and absence both read as nothing.
    Result<const json*> optional(std::string_view key) const;

    const Call& call_;
};

} // namespace fw
