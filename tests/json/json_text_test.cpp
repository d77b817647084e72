// Texts from outside read as exactly one JSON value, to their given end, and never deeper than the limit.

#include "framework/json.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using fw::json;
using namespace std::string_literals;

const std::string kNotJson = "The text is not valid JSON.";
const std::string kTooDeep = "The JSON text nests arrays and objects more than 512 deep.";
const std::string kDuplicate = "A JSON object names one member twice.";

std::string arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// `levels` objects, each the only member of the one around it.
std::string objects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i)
        text += R"({"a":)";
    text += "1";
    text += std::string(levels, '}');
    return text;
}

// Levels of arrays and objects down the first member or element of each.
std::size_t depth_of(const json& value) {
    std::size_t depth = 0;
    for (const json* at = &value; at && at->is_structured(); at = at->empty() ? nullptr : &*at->begin())
        ++depth;
    return depth;
}

TEST(JsonText, OnlyOneValueWithWhitespaceAroundItIsRead) {
    struct Case {
        std::string name;
        std::string text;
        std::string refusal; // empty when the text is read
    };
    const std::vector<Case> cases = {
        {"an object", R"({"a":[1,2]})", ""},
        {"whitespace around it", " \t\r\n[1] \n", ""},
        {"an escaped NUL inside a string", R"(["a\u0000b"])", ""},
        {"a NUL byte after the value", "{\"a\":1}\0{not json"s, kNotJson},
        {"a NUL byte after the value and whitespace", "[1] \0"s, kNotJson},
        {"a NUL byte alone", "\0"s, kNotJson},
        {"a NUL byte inside a string", "[\"a\0b\"]"s, kNotJson},
        {"invalid UTF-8 inside a string", "[\"a\xFF\"]", kNotJson},
        {"text after the value", "{} x", kNotJson},
        {"a second value", "{}{}", kNotJson},
        {"nothing", "", kNotJson},
        {"only whitespace", " \n", kNotJson},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto reader : {fw::parse_json, fw::parse_json_strict}) {
            auto parsed = reader(c.text);
            if (c.refusal.empty())
                EXPECT_TRUE(parsed.has_value()) << parsed.error();
            else
                EXPECT_EQ(parsed, fw::Result<json>(fw::fail(c.refusal)));
        }
    }
    EXPECT_EQ(fw::parse_json(R"(["a\u0000b"])")->at(0).get<std::string>(), "a\0b"s);
}

TEST(JsonText, NestingIsReadTo512LevelsAndRefusedBeyond) {
    struct Case {
        std::string name;
        std::string text;
        std::size_t depth; // down the first members and elements; 0 when refused as too deep
    };
    const std::vector<Case> cases = {
        {"511 arrays", arrays(511), 511},
        {"512 arrays", arrays(512), 512},
        {"513 arrays", arrays(513), 0},
        {"512 objects", objects(512), 512},
        {"513 objects", objects(513), 0},
        {"512 levels of objects and arrays", "[" + objects(511) + ",[[]]]", 512},
        {"513 levels of objects and arrays", "[" + objects(512) + "]", 0},
        {"too deep after a shallow sibling", "[1,{\"b\":" + arrays(512) + "}]", 0},
        // Brackets inside strings are text, however many, and escapes are followed to the string's true end.
        {"brackets inside a string", "[\"" + std::string(600, '[') + std::string(600, '{') + "\"]", 1},
        {"brackets after an escaped quote", "[\"\\\"" + std::string(600, '[') + "\"]", 1},
        {"512 arrays after a string ending in a backslash", "[\"\\\\\"," + arrays(511) + "]", 1},
        {"513 arrays after a string ending in a backslash", "[\"\\\\\"," + arrays(512) + "]", 0},
        {"1,000,000 arrays", arrays(1'000'000), 0},
        {"1,000,000 objects", objects(1'000'000), 0},
        {"1,000,000 arrays never closed", std::string(1'000'000, '['), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto reader : {fw::parse_json, fw::parse_json_strict}) {
            auto parsed = reader(c.text);
            if (c.depth == 0) {
                EXPECT_EQ(parsed, fw::Result<json>(fw::fail(kTooDeep)));
            } else {
                ASSERT_TRUE(parsed.has_value()) << parsed.error();
                EXPECT_EQ(depth_of(*parsed), c.depth);
                // What was read can be written and read again.
                EXPECT_EQ(reader(fw::to_text(*parsed)), *parsed);
            }
        }
    }
}

TEST(JsonText, OnlyTheStrictReaderRefusesAMemberNamedTwice) {
    const std::string text = R"({"a":1,"b":{"a":2,"a":3}})";
    EXPECT_EQ(fw::parse_json_strict(text), fw::Result<json>(fw::fail(kDuplicate)));
    EXPECT_EQ(fw::parse_json(text), (json{{"a", 1}, {"b", {{"a", 3}}}}));
    // The same name in different objects is no repetition.
    EXPECT_TRUE(fw::parse_json_strict(R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})").has_value());
}

} // namespace
