/*
 * Turns the named members of a call's JSON arguments into typed values, or into an error message.
 * The typed readers reach their value through the required or optional lookup, both of which rest
 * on one member lookup that separates an unusable payload from an absent key. Each reader then
 * checks the JSON type before converting, so a value of the wrong kind becomes a refusal. The
 * integer readers share one range check.
 */
#include "framework/args.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace fw {
namespace {
constexpr std::string_view kArgumentObjectKind = "an object of named arguments";
}

std::string Args::invalid(std::string_view key, std::string_view why) const {
    return fmt::format("Command {} received an invalid argument \"{}\": {}", call_.command, key, why);
}

// Has three outcomes: a failure when the payload cannot hold named arguments, nullptr when the key
// is absent, or a pointer to the value. That pointer refers into the call's own JSON, so it must
// not outlive the call's payload.
Result<const json*> Args::member(std::string_view key) const {
    const json* arguments = call_.payload.arguments();
    if (!arguments)
        return fail(fmt::format("Command {} takes named arguments, so \"{}\" cannot be read from a raw body.",
                                call_.command, key));
    // Null arguments count as an empty set: a required key is then reported as missing, and an
    // optional one reads as nothing.
    if (arguments->is_null()) return nullptr;
    if (!arguments->is_object()) return fail(invalid(key, fmt::format("the call must send {}", kArgumentObjectKind)));
    auto found = arguments->find(key);
    if (found == arguments->end()) return nullptr;
    return &*found;
}

// Only absence is refused here. An explicit null comes back as a pointer to a null value, so
// string() answers "expected a string" rather than "missing".
Result<const json*> Args::required(std::string_view key) const {
    const json* value = TRY(member(key));
    if (!value) return fail(fmt::format("Command {} is missing the required argument \"{}\".", call_.command, key));
    return value;
}

// A raw body or a non-object payload still fails here; being optional excuses only the key.
Result<const json*> Args::optional(std::string_view key) const {
    const json* value = TRY(member(key));
    if (!value || value->is_null()) return nullptr;
    return value;
}

Result<std::string> Args::string(std::string_view key) const {
    const json* value = TRY(required(key));
    if (!value->is_string()) return fail(invalid(key, "expected a string"));
    return value->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
    const json* value = TRY(optional(key));
    if (!value) return std::optional<std::string>();
    if (!value->is_string()) return fail(invalid(key, "expected a string or null"));
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> Args::boolean(std::string_view key) const {
    const json* value = TRY(required(key));
    if (!value->is_boolean()) return fail(invalid(key, "expected true or false"));
    return value->get<bool>();
}

namespace {
// Integers only: 3.0 is a number with a fraction part as far as the page is concerned.
template <class Int> std::optional<Int> integer_in_range(const json& value) {
    // This test comes first because is_number_integer() is also true for unsigned values, and
    // reading 18446744073709551615 as int64 would not keep its value.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
        return static_cast<Int>(number);
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<Int>) {
            // The sign must be checked before the cast: -1 would turn into 18446744073709551615
            // and pass the limit of a 64-bit Int.
            if (number < 0) return std::nullopt;
            if (static_cast<std::uint64_t>(number) > std::numeric_limits<Int>::max()) return std::nullopt;
        } else {
            if (number < std::numeric_limits<Int>::min() || number > std::numeric_limits<Int>::max())
                return std::nullopt;
        }
        return static_cast<Int>(number);
    }
    return std::nullopt;
}

// The value must not be null; callers pass the result of required().
template <class Int>
Result<Int> read_integer(const Args& args, const json* value, std::string_view key, std::string_view kind) {
    auto number = integer_in_range<Int>(*value);
    if (!number) return fail(args.invalid(key, fmt::format("expected {}", kind)));
    return *number;
}
} // namespace

Result<std::uint32_t> Args::u32(std::string_view key) const {
    return read_integer<std::uint32_t>(*this, TRY(required(key)), key, "an integer from 0 to 4294967295");
}

Result<std::uint64_t> Args::u64(std::string_view key) const {
    return read_integer<std::uint64_t>(*this, TRY(required(key)), key, "an integer from 0 to 18446744073709551615");
}

Result<std::int64_t> Args::i64(std::string_view key) const {
    return read_integer<std::int64_t>(*this, TRY(required(key)), key, "a signed 64-bit integer");
}

// One unfit element refuses the whole list. An empty list is accepted, and order and duplicates
// are kept.
Result<std::vector<std::uint64_t>> Args::indices(std::string_view key) const {
    const json* value = TRY(required(key));
    if (!value->is_array()) return fail(invalid(key, "expected a list of non-negative integers"));
    std::vector<std::uint64_t> indices;
    indices.reserve(value->size());
    for (const json& element : *value) {
        auto index = integer_in_range<std::uint64_t>(element);
        if (!index) return fail(invalid(key, "expected a list of non-negative integers"));
        indices.push_back(*index);
    }
    return indices;
}

Result<std::array<double, 4>> Args::four_numbers(std::string_view key) const {
    const json* value = TRY(required(key));
    if (!value->is_array() || value->size() != 4) return fail(invalid(key, "expected a list of exactly four numbers"));
    std::array<double, 4> numbers{};
    for (std::size_t i = 0; i < 4; ++i) {
        // Integers pass too and are converted, so [0, 0, 800, 600.5] is accepted.
        if (!(*value)[i].is_number()) return fail(invalid(key, "expected a list of exactly four numbers"));
        numbers[i] = (*value)[i].get<double>();
    }
    return numbers;
}

// Accepts every JSON type, null included.
Result<json> Args::any(std::string_view key) const {
    return *TRY(required(key));
}

Result<Url> Args::url(std::string_view key) const {
    const json* value = TRY(required(key));
    if (!value->is_string()) return fail(invalid(key, "expected an absolute address"));
    auto url = Url::parse(value->get<std::string>());
    if (!url) return fail(invalid(key, fmt::format("expected an absolute address ({})", url.error())));
    return url;
}

Result<Channel> Args::channel(std::string_view key) const {
    const json* value = TRY(required(key));
    // Checked after the lookup, so a missing key is reported as missing even to a caller without
    // channels.
    if (!call_.open_channel) return fail(invalid(key, "channels are not available to this caller"));
    auto channel = call_.open_channel(*value);
    if (!channel) return fail(invalid(key, channel.error()));
    return channel;
}

} // namespace fw
