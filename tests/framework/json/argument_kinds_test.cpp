// Every argument kind read from a call's body: what each accepts at the edges of its range, and the framework's
// own refusals, which name the argument and the command.

#include "framework/args.h"
#include "framework/json.h"

#include <array>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using fw::json;

// Feeds small JSON bodies through fw::Args and compares what comes back with a table. A body is
// parsed by parse_json_strict(), placed in an fw::Call and read under the name n by the function
// that readers() holds for the row's kind. outcome() then turns the typed result into JSON through
// the as_json() overloads, so that values and refusals of different types fit one expected column.
// The second test runs the same readers on a raw body.
constexpr std::string_view kCommand = "sample";

// A record that takes a two-element list of strings.
struct Pair {
    std::string first, second;
    // The size is checked before the elements are indexed, because indexing a const JSON array
    // past its end is undefined. The message is a bare reason; the expected results show it inside
    // the sentence that names command and argument.
    static fw::Result<Pair> from_json(const json& value) {
        if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string())
            return fw::fail("expected two strings");
        return Pair{value[0].get<std::string>(), value[1].get<std::string>()};
    }
};

// These overloads cover the types the readers return, so that outcome() can stay a single
// template. A new result type needs its own overload above outcome().
json as_json(const std::string& value) {
    return value;
}
json as_json(bool value) {
    return value;
}
json as_json(std::uint32_t value) {
    return value;
}
json as_json(std::uint64_t value) {
    return value;
}
json as_json(std::int64_t value) {
    return value;
}
json as_json(const json& value) {
    return value;
}
json as_json(const std::vector<std::uint64_t>& value) {
    return value;
}
json as_json(const std::array<double, 4>& value) {
    return value;
}
// Two plain strings in braces make a JSON array, not an object, so a Pair goes back to the form
// from_json() accepts.
json as_json(const Pair& value) {
    return {value.first, value.second};
}
// An absent optional becomes null, so the table expects ok(nullptr) both for an argument sent as
// null and for one left out.
template <class T> json as_json(const std::optional<T>& value) {
    return value ? as_json(*value) : json(nullptr);
}

// {"ok": value} or {"error": message}, so that a table can name either.
template <class T> json outcome(const fw::Result<T>& result) {
    if (!result) return {{"error", result.error()}};
    return {{"ok", as_json(*result)}};
}

using Reader = std::function<json(const fw::Args&)>;

// Built on the first call and shared by both tests. The keys must match the kinds named in the
// table, since at() throws for an unknown one, and a reader added here is also run against the raw
// body.
const std::map<std::string, Reader>& readers() {
    static const std::map<std::string, Reader> all = {
        {"string", [](const fw::Args& args) { return outcome(args.string("n")); }},
        {"optional string", [](const fw::Args& args) { return outcome(args.optional_string("n")); }},
        {"boolean", [](const fw::Args& args) { return outcome(args.boolean("n")); }},
        {"u32", [](const fw::Args& args) { return outcome(args.u32("n")); }},
        {"u64", [](const fw::Args& args) { return outcome(args.u64("n")); }},
        {"i64", [](const fw::Args& args) { return outcome(args.i64("n")); }},
        {"indices", [](const fw::Args& args) { return outcome(args.indices("n")); }},
        {"four numbers", [](const fw::Args& args) { return outcome(args.four_numbers("n")); }},
        {"any", [](const fw::Args& args) { return outcome(args.any("n")); }},
        {"record", [](const fw::Args& args) { return outcome(args.record<Pair>("n")); }},
        {"optional record", [](const fw::Args& args) { return outcome(args.optional_record<Pair>("n")); }},
    };
    return all;
}

// Spells out the whole refusal, so the comparison covers the wording and not just the fact of an
// error. A change to the framework's sentence has to be made here too.
json invalid(std::string_view why) {
    return {{"error", fmt::format("Command {} received an invalid argument \"n\": {}", kCommand, why)}};
}

const json kMissing = {{"error", fmt::format("Command {} is missing the required argument \"n\".", kCommand)}};
const json kNotAnInteger32 = invalid("expected an integer from 0 to 4294967295");
const json kNotAnInteger64 = invalid("expected an integer from 0 to 18446744073709551615");
const json kNotSigned64 = invalid("expected a signed 64-bit integer");
const json kNotIndices = invalid("expected a list of non-negative integers");
const json kNotFour = invalid("expected a list of exactly four numbers");

json ok(json value) {
    return {{"ok", std::move(value)}};
}

TEST(ArgumentKinds, EachKindTakesWhatFitsItAndRefusesTheRestByName) {
    struct Case {
        std::string kind;
        std::string body; // the call's body as the page sent it
        json expected;
    };
    // The integer kinds go by how a number is written as well as by its value: 1.0 and 1e3 are
    // whole but parse as floating-point numbers and are refused. The edges sit one step apart,
    // with 4294967295 accepted and 4294967296 refused for u32. 9223372036854775808 fits an
    // unsigned 64-bit integer, yet is one above the i64 maximum. The four-number kind also takes
    // integers and turns them into doubles, so 2 is expected as 2.0.
    const std::vector<Case> cases = {
        // Unsigned 32-bit.
        {"u32", R"({"n":0})", ok(0)},
        {"u32", R"({"n":4294967295})", ok(4294967295u)},
        {"u32", R"({"n":4294967296})", kNotAnInteger32},
        {"u32", R"({"n":-1})", kNotAnInteger32},
        {"u32", R"({"n":1.0})", kNotAnInteger32},
        {"u32", R"({"n":1e3})", kNotAnInteger32},
        {"u32", R"({"n":"7"})", kNotAnInteger32},
        // Unsigned 64-bit.
        {"u64", R"({"n":18446744073709551615})", ok(18446744073709551615u)},
        {"u64", R"({"n":18446744073709551616})", kNotAnInteger64},
        {"u64", R"({"n":-1})", kNotAnInteger64},
        {"u64", R"({"n":-9223372036854775808})", kNotAnInteger64},
        {"u64", R"({"n":1.0})", kNotAnInteger64},
        {"u64", R"({"n":1e3})", kNotAnInteger64},
        {"u64", R"({"n":true})", kNotAnInteger64},
        {"u64", R"({"n":null})", kNotAnInteger64},
        {"u64", R"({})", kMissing},
        // Signed 64-bit.
        {"i64", R"({"n":-1})", ok(-1)},
        {"i64", R"({"n":-9223372036854775808})", ok(std::numeric_limits<std::int64_t>::min())},
        {"i64", R"({"n":9223372036854775807})", ok(std::numeric_limits<std::int64_t>::max())},
        {"i64", R"({"n":9223372036854775808})", kNotSigned64},
        {"i64", R"({"n":-9223372036854775809})", kNotSigned64},
        {"i64", R"({"n":-0.0})", kNotSigned64},
        {"i64", R"({"n":1.0})", kNotSigned64},
        {"i64", R"({"n":1e3})", kNotSigned64},
        // Lists of indices.
        {"indices", R"({"n":[]})", ok(json::array())},
        {"indices", R"({"n":[0,18446744073709551615]})", ok({0u, 18446744073709551615u})},
        {"indices", R"({"n":[2,-1]})", kNotIndices},
        {"indices", R"({"n":[1.0]})", kNotIndices},
        {"indices", R"({"n":[1,null]})", kNotIndices},
        {"indices", R"({"n":[[1]]})", kNotIndices},
        {"indices", R"({"n":{"0":1}})", kNotIndices},
        {"indices", R"({"n":3})", kNotIndices},
        // Bounds: exactly four numbers, integers or not.
        {"four numbers", R"({"n":[0,0,0,0]})", ok({0.0, 0.0, 0.0, 0.0})},
        {"four numbers", R"({"n":[-1.5,2,1e3,18446744073709551615]})", ok({-1.5, 2.0, 1000.0, 18446744073709551615.0})},
        {"four numbers", R"({"n":[1,2,3]})", kNotFour},
        {"four numbers", R"({"n":[1,2,3,4,5]})", kNotFour},
        {"four numbers", R"({"n":[1,2,"3",4]})", kNotFour},
        {"four numbers", R"({"n":[1,2,null,4]})", kNotFour},
        {"four numbers", R"({"n":{"x":1,"y":2,"w":3,"h":4}})", kNotFour},
        // Null is a value for a required kind, and nothing for an optional one.
        {"string", R"({"n":null})", invalid("expected a string")},
        {"string", R"({})", kMissing},
        {"string", R"({"N":"x"})", kMissing},
        {"boolean", R"({"n":0})", invalid("expected true or false")},
        {"any", R"({"n":null})", ok(nullptr)},
        {"any", R"({})", kMissing},
        {"record", R"({"n":null})", invalid("expected two strings")},
        {"record", R"({})", kMissing},
        {"optional string", R"({"n":null})", ok(nullptr)},
        {"optional string", R"({})", ok(nullptr)},
        {"optional string", R"({"n":""})", ok("")},
        {"optional string", R"({"n":1})", invalid("expected a string or null")},
        {"optional record", R"({"n":null})", ok(nullptr)},
        {"optional record", R"({})", ok(nullptr)},
        {"optional record", R"({"n":["a","b"]})", ok({"a", "b"})},
        {"optional record", R"({"n":["a"]})", invalid("expected two strings")},
        // A body of null sends no arguments at all; a body that is no object cannot be read by name.
        {"string", "null", kMissing},
        {"optional string", "null", ok(nullptr)},
        {"u32", "[1]", invalid("the call must send an object of named arguments")},
        {"optional string", R"("n")", invalid("the call must send an object of named arguments")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " from " + c.body);
        // The body has to be well-formed JSON in every row: the refusals under test come from
        // Args, not from the parser.
        auto body = fw::parse_json_strict(c.body);
        ASSERT_TRUE(body.has_value()) << body.error();
        fw::Call call;
        call.command = std::string(kCommand);
        call.payload.body = *body;
        // Numbers compare by value whatever integer type holds them, so the signed 0 in ok(0)
        // equals the unsigned 0 that the u32 reader returns.
        EXPECT_EQ(readers().at(c.kind)(fw::Args(call)), c.expected);
    }
}

TEST(ArgumentKinds, ARawBodyHasNoNamedArguments) {
    fw::Call call;
    call.command = std::string(kCommand);
    call.payload.body = fw::RawBody{{1, 2, 3}, {}};
    // Optional kinds are included: unlike a null body, which they read as an absent argument, a
    // raw body is an error for them as well.
    for (const auto& [kind, reader] : readers()) {
        SCOPED_TRACE(kind);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(reader(fw::Args(call)),
                  (json{{"error", fmt::format("Command {} takes named arguments, so \"n\" cannot be read from a raw "
                                              "body.",
                                              kCommand)}}));
    }
}

} // namespace
