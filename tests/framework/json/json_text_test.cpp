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

// The kinds of value each text becomes, element by element: u unsigned, i signed, f double, s string, b boolean,
// n null.
std::string kinds(const json& array) {
    std::string text;
    for (const json& element : array)
        text += element.is_number_unsigned()  ? 'u'
                : element.is_number_integer() ? 'i'
                : element.is_number_float()   ? 'f'
                : element.is_string()         ? 's'
                : element.is_boolean()        ? 'b'
                : element.is_null()           ? 'n'
                                              : '?';
    return text;
}

TEST(JsonText, ValuesAreReadAsTheGrammarDefinesThem) {
    struct Case {
        std::string name;
        std::string text;
        std::string kinds; // of the array's elements; empty when the text is refused
        std::string written = {};
    };
    const std::vector<Case> cases = {
        {"integers", "[0,-0,7,18446744073709551615,-9223372036854775808]", "uiuui",
         "[0,0,7,18446744073709551615,-9223372036854775808]"},
        {"integers past 64 bits", "[18446744073709551616,-9223372036854775809]", "ff",
         "[1.8446744073709552e+19,-9.223372036854776e+18]"},
        {"fractions and exponents", "[1.5,-0.0,1E3,2e-3,1e+2,1e-400]", "ffffff", "[1.5,-0.0,1000.0,0.002,100.0,0.0]"},
        {"a double past the largest", "[1e400]", ""},
        {"a negative double past the largest", "[-1e400]", ""},
        {"literals", "[true,false,null]", "bbn"},
        {"a byte order mark before the value", "\xEF\xBB\xBF[1]", "u"},
        {"a byte order mark after whitespace", " \xEF\xBB\xBF[1]", ""},
        {"half a byte order mark", "\xEF\xBB[1]", ""},
        {"escapes", R"(["\"\\\/\b\f\n\r\t\u00e9\uD83D\ude00"])", "s",
         "[\"\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xF0\x9F\x98\x80\"]"},
        {"a high surrogate alone", R"(["\ud800"])", ""},
        {"a high surrogate before another escape", R"(["\ud800\u0041"])", ""},
        {"a low surrogate alone", R"(["\udc00"])", ""},
        {"an unknown escape", R"(["\x"])", ""},
        {"short hexadecimal digits", R"(["\u12"])", ""},
        {"UTF-8 of two, three and four bytes, and DEL",
         "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\x7F\"]", "s"},
        {"an overlong encoding", "[\"\xC0\x80\"]", ""},
        {"an overlong three-byte encoding", "[\"\xE0\x9F\xBF\"]", ""},
        {"an encoded surrogate", "[\"\xED\xA0\x80\"]", ""},
        {"past the last code point", "[\"\xF4\x90\x80\x80\"]", ""},
        {"a cut sequence at the end of a string", "[\"\xE2\x82\"]", ""},
        {"a control character in a string", "[\"a\x1F\"]", ""},
        {"a leading zero", "[01]", ""},
        {"a point without digits", "[1.]", ""},
        {"digits only after the point", "[.5]", ""},
        {"a sign alone", "[-]", ""},
        {"a plus sign", "[+1]", ""},
        {"an exponent without digits", "[1e+]", ""},
        {"a comma after the last element", "[1,]", ""},
        {"a comma after the last member", R"({"a":1,})", ""},
        {"a name that is not a string", "{1:2}", ""},
        {"a member without a colon", R"({"a" 1})", ""},
        {"a cut literal", "[tru]", ""},
        {"a literal with more letters", "[nulls]", ""},
        {"an unclosed string", R"(["abc)", ""},
        {"an unclosed array", "[1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto reader : {fw::parse_json, fw::parse_json_strict}) {
            auto parsed = reader(c.text);
            if (c.kinds.empty()) {
                EXPECT_EQ(parsed, fw::Result<json>(fw::fail(kNotJson)));
                continue;
            }
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(kinds(*parsed), c.kinds);
            if (!c.written.empty()) EXPECT_EQ(fw::to_text(*parsed), c.written);
        }
    }
}

// Strings are scanned a block of bytes at a time: whatever needs a look is found wherever it falls in a block.
TEST(JsonText, StringsReadAlikeWhereverTheirSpecialBytesFall) {
    for (std::size_t before = 0; before < 40; ++before) {
        SCOPED_TRACE(before);
        const std::string head(before, 'a'), tail(40 - before, 'b');
        auto parsed = fw::parse_json_strict("[\"" + head + "\\n\xC3\xA9\\\"" + tail + "\",\"" + head + "\"]");
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, (json{head + "\n\xC3\xA9\"" + tail, head}));
        for (const char* fault : {"\x01", "\xFF", "\xC3", "\\q"})
            EXPECT_EQ(fw::parse_json_strict("[\"" + head + fault + tail + "\"]"), fw::Result<json>(fw::fail(kNotJson)))
                << fault;
        // A bracket after an escaped quote is still inside the string, however far it lies.
        EXPECT_TRUE(fw::parse_json_strict("[\"" + head + "\\\"" + std::string(600, '[') + "\"]").has_value());
    }
}

// Text written straight as a JSON string is the very text the value writer gives for the same string, wherever
// the bytes that need escaping fall in a block.
TEST(JsonText, StringsAreWrittenStraightAsTheValueWriterWritesThem) {
    std::string every_control;
    for (char c = 1; c < 0x20; ++c)
        every_control += c;
    for (std::size_t before = 0; before < 20; ++before) {
        SCOPED_TRACE(before);
        const std::string head(before, 'a'), tail(20 - before, 'b');
        for (const std::string& special :
             {"\""s, "\\"s, "\n"s, "\x1F"s, "\x7F"s, std::string(1, '\0'), every_control, "\xC3\xA9"s,
              "\xE2\x80\xA8"s, "\xF0\x9F\x98\x80"s, " !#[]{}~"s}) {
            const std::string text = head + special + tail;
            std::string written = "x";
            fw::append_json_string(written, text);
            EXPECT_EQ(written, "x" + fw::to_text(json(text))) << testing::PrintToString(special);
        }
    }
    std::string empty;
    fw::append_json_string(empty, "");
    EXPECT_EQ(empty, R"("")");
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
    // A broken text is refused as such, even when it names a member twice before the fault.
    EXPECT_EQ(fw::parse_json_strict(R"({"a":1,"a":2)"), fw::Result<json>(fw::fail(kNotJson)));
    EXPECT_EQ(fw::parse_json(R"({"a":1,"b":2,"a":[3]})"), (json{{"a", {3}}, {"b", 2}}));
}

} // namespace
