// The rules of computer-use sessions that need no desktop: the argument readers, the orb's look, the platform
// reply mapping, action validation, the role, task and scope limits, tokens and the caller gate.

#include "computer/computer_support.h"
#include "computer/fake_native.h"
#include "src/computer/action.h"
#include "src/computer/commands.h"
#include "src/computer/session.h"
#include "src/computer/state.h"
#include "src/computer/white_space.h"
#include "support/fakes.h"

#include <gtest/gtest.h>
#include <set>

namespace {

using computer_test::FakeNative;
using fw::json;
using namespace q0rv::computer;

// Both readers are checked through one string per row, so accepted input and refusals share a
// table. Objects and arrays are treated differently: an object with a surplus key is accepted and
// the key dropped, while an array must hold exactly two elements. When a field is absent the
// refusal names it.
TEST(Readers, ScopeAndAppearanceTakeAnObjectOrAPairOfStrings) {
    // Declared inside the test and used for both tables, since a JSON value and one expected
    // string suit either reader.
    struct Case {
        json value;
        std::string expected; // "first|second", or the refusal
    } scope_cases[] = {
        {{{"bundle", "org.example.App"}, {"title", "Main"}}, "org.example.App|Main"},
        {{{"bundle", "a"}, {"title", "b"}, {"extra", 1}}, "a|b"},
        {json::array({"org.example.App", "Main"}), "org.example.App|Main"},
        {json::array({"only one"}), "invalid length 1, expected struct ComputerScope with 2 elements"},
        {json::array({"a", "b", "c"}), "invalid length 3, expected struct ComputerScope with 2 elements"},
        {json::array({"a", 2}), "invalid type: integer `2`, expected a string"},
        {{{"bundle", "org.example.App"}}, "missing field `title`"},
        {{{"title", "Main"}}, "missing field `bundle`"},
        {{{"bundle", nullptr}, {"title", "Main"}}, "invalid type: null, expected a string"},
        {"org.example.App", "invalid type: string \"org.example.App\", expected struct ComputerScope"},
        {5, "invalid type: integer `5`, expected struct ComputerScope"},
        {true, "invalid type: boolean `true`, expected struct ComputerScope"},
    };
    // A successful read is folded into the two fields joined by a bar, and a failed one gives its
    // error text. The dump in the message shows which row broke.
    for (const Case& test : scope_cases) {
        auto read = ComputerScope::from_json(test.value);
        EXPECT_EQ(read ? read->bundle + "|" + read->title : read.error(), test.expected) << test.value.dump();
    }
    // The reader checks shape and type but does not judge content: an empty finish passes here as
    // "find|". An empty object lacks both fields, and the refusal names `role`, the first one.
    struct Case appearance_cases[] = {
        {{{"role", "sell"}, {"finish", "matte"}}, "sell|matte"},
        {json::array({"find", ""}), "find|"},
        {{{"finish", "matte"}}, "missing field `role`"},
        {json::array({"find"}), "invalid length 1, expected struct OrbAppearance with 2 elements"},
        {json::object(), "missing field `role`"},
        {1.5, "invalid type: floating point `1.5`, expected struct OrbAppearance"},
    };
    for (const Case& test : appearance_cases) {
        auto read = OrbAppearance::from_json(test.value);
        EXPECT_EQ(read ? read->role + "|" + read->finish : read.error(), test.expected) << test.value.dump();
    }
}

// Role and finish are judged separately, so one can be replaced while the other stays: "Find" with
// "gloss" becomes "chief" with "gloss". Matching is case-sensitive. A finish is cleared to an
// empty string when it has a capital, an underscore, a non-ASCII letter or more than 40
// characters; a hyphen is accepted.
TEST(Readers, AppearanceNormalisesUnknownRolesAndFinishes) {
    struct Case {
        OrbAppearance given;
        OrbAppearance expected;
    } cases[] = {
        {{"designer", "Matte"}, {"chief", ""}},
        {{"sell", ""}, {"sell", ""}},
        {{"build", "brushed-steel"}, {"build", "brushed-steel"}},
        {{"Find", "gloss"}, {"chief", "gloss"}},
        {{"find", std::string(40, 'a')}, {"find", std::string(40, 'a')}},
        {{"find", std::string(41, 'a')}, {"find", ""}},
        {{"chief", "soft_glow"}, {"chief", ""}},
        {{"chief", "m\xC3\xA4tt"}, {"chief", ""}},
        {{"", ""}, {"chief", ""}},
    };
    for (const Case& test : cases) {
        // normalized() is called on an rvalue, so it works on a copy. The row is const, and its
        // original values are still needed for the failure message.
        OrbAppearance given = test.given;
        EXPECT_EQ(std::move(given).normalized(), test.expected) << test.given.role << " " << test.given.finish;
    }
}

// An error becomes a message when the reply is an object whose "error" is a string. With a number
// or null there, or with the object wrapped in an array, the whole reply is returned as a value.
// An invalid UTF-8 byte does not fail the parse: \xFF comes back as U+FFFD, the bytes EF BF BD.
TEST(NativeBridge, RepliesMapToValuesOrMessages) {
    FakeNative& fake = FakeNative::instance();
    // The fake is one shared instance, so replies or calls left by another test would otherwise
    // carry over into this one.
    fake.reset();
    struct Case {
        std::optional<std::string> reply;
        std::string expected; // the value's text, or the message
    } cases[] = {
        {std::nullopt, std::string(kNoNativeResult)},
        {"not json", std::string(kInvalidNativeResult)},
        {"", std::string(kInvalidNativeResult)},
        {R"({"error": "Window not found."})", "Window not found."},
        {R"({"error": 5})", R"({"error":5})"},
        {R"({"error": null, "ok": true})", R"({"error":null,"ok":true})"},
        {R"([{"error": "inside an array"}])", R"([{"error":"inside an array"}])"},
        {"{\"name\": \"bad \xFF byte\"}", "{\"name\":\"bad \xEF\xBF\xBD byte\"}"},
        {R"({"ok": true})", R"({"ok":true})"},
    };
    for (const Case& test : cases) {
        // The reply is scripted under the operation's name and must be in place before native() is
        // called. An empty optional stands for the platform giving no reply, which is a different
        // case from an empty string.
        fake.reply("apps", test.reply);
        auto result = native(&FakeNative::entry, "apps", json::object());
        EXPECT_EQ(result ? result->dump() : result.error(), test.expected) << test.reply.value_or("NULL");
    }
    // The payload travels as compact text, keys in ascending order.
    fake.reset();
    // The second reset drops the calls recorded by the loop, so the count below covers this call
    // alone. No reply is scripted for "pointer", so the assertion relies on the fake's default
    // reply being a successful one.
    ASSERT_TRUE(native(&FakeNative::entry, "pointer", json{{"state", "done"}, {"generation", 3}, {"finish", ""}}));
    // An assertion that stops the test, because the next lines index the first recorded call.
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0].operation, "pointer");
    EXPECT_EQ(fake.calls()[0].payload.dump(), R"({"finish":"","generation":3,"state":"done"})");
}

// The rows sit on both sides of each limit. Coordinates run from 0 up to but not including 1, so
// 0.999 passes while 1 and 1.0 are refused. A control path has 1 to 32 integers from 0 to 199, and
// 1.0 is refused for being a floating-point number. "expected" must be present but may be empty. A
// launch identifier needs a dot and passes at 2 + 197 = 199 characters but not at 200.
TEST(ActionValidation, EveryKindAndRuleInOrder) {
    // Exactly the longest key accepted; the row that adds one more "k" makes 51 and is refused.
    const std::string long_key(50, 'k');
    // The text row with a NUL passes an explicit length of 3, since a string built from the bare
    // literal would end at the NUL and hold just "a".
    struct Case {
        json action;
        std::string expected; // the kind, or the refusal
    } cases[] = {
        {"click", std::string(kMissingAction)},
        {json::array(), std::string(kMissingAction)},
        {json::object(), std::string(kMissingAction)},
        {{{"action", 1}}, std::string(kMissingAction)},
        {{{"action", "Click"}, {"x", 0.5}, {"y", 0.5}}, std::string(kUnsupportedAction)},
        {{{"action", "hover"}}, std::string(kUnsupportedAction)},
        {{{"action", "click"}, {"x", 0}, {"y", 0.999}}, "click"},
        {{{"action", "double_click"}, {"x", 0.5}, {"y", 0.5}, {"extra", "ignored"}}, "double_click"},
        {{{"action", "right_click"}, {"x", 1}, {"y", 0.5}}, std::string(kCoordinatesOutside)},
        {{{"action", "click"}, {"x", 1.0}, {"y", 0.5}}, std::string(kCoordinatesOutside)},
        {{{"action", "click"}, {"x", -0.1}, {"y", 0.5}}, std::string(kCoordinatesOutside)},
        {{{"action", "click"}, {"x", "0.5"}, {"y", 0.5}}, std::string(kCoordinatesOutside)},
        {{{"action", "click"}, {"x", 0.5}}, std::string(kCoordinatesOutside)},
        {{{"action", "drag"}, {"x", 0.1}, {"y", 0.1}, {"toX", 0.9}, {"toY", 0.9}}, "drag"},
        {{{"action", "drag"}, {"x", 0.1}, {"y", 0.1}, {"toX", 0.9}}, std::string(kCoordinatesOutside)},
        {{{"action", "scroll"}}, std::string(kInvalidScrollDirection)},
        {{{"action", "scroll"}, {"direction", "Up"}}, std::string(kInvalidScrollDirection)},
        {{{"action", "scroll"}, {"direction", "left"}}, "scroll"},
        {{{"action", "type"}, {"text", ""}}, "type"},
        {{{"action", "type"}}, std::string(kInvalidText)},
        {{{"action", "type"}, {"text", std::string("a\0b", 3)}}, std::string(kInvalidText)},
        {{{"action", "type"}, {"text", std::string(4000, 'x')}}, "type"},
        {{{"action", "type"}, {"text", std::string(4001, 'x')}}, std::string(kInvalidText)},
        {{{"action", "key"}, {"key", long_key}}, "key"},
        {{{"action", "key"}, {"key", long_key + "k"}}, std::string(kInvalidKey)},
        {{{"action", "key"}, {"key", ""}}, std::string(kInvalidKey)},
        {{{"action", "key"}, {"key", 5}}, std::string(kInvalidKey)},
        {{{"action", "press"}, {"path", {0, 199}}, {"expected", ""}}, "press"},
        {{{"action", "press"}, {"path", {0, 200}}, {"expected", "x"}}, std::string(kInvalidControlReference)},
        {{{"action", "press"}, {"path", json::array()}, {"expected", "x"}}, std::string(kInvalidControlReference)},
        {{{"action", "press"}, {"path", json(std::vector<int>(33, 0))}, {"expected", "x"}},
         std::string(kInvalidControlReference)},
        {{{"action", "press"}, {"path", json(std::vector<int>(32, 0))}, {"expected", "x"}}, "press"},
        {{{"action", "press"}, {"path", {1.0}}, {"expected", "x"}}, std::string(kInvalidControlReference)},
        {{{"action", "press"}, {"path", {-1}}, {"expected", "x"}}, std::string(kInvalidControlReference)},
        {{{"action", "press"}, {"path", {0}}}, std::string(kInvalidControlReference)},
        {{{"action", "set_text"}, {"path", {0}}, {"expected", "x"}, {"text", std::string(4000, 'y')}}, "set_text"},
        {{{"action", "set_text"}, {"path", {0}}, {"expected", "x"}, {"text", std::string(4001, 'y')}},
         std::string(kInvalidText)},
        // The control reference is checked before the text.
        {{{"action", "set_text"}, {"path", {200}}, {"expected", "x"}, {"text", 5}},
         std::string(kInvalidControlReference)},
        {{{"action", "launch"}, {"bundle", "org.example.App"}}, "launch"},
        {{{"action", "launch"}, {"bundle", "noDots"}}, std::string(kInvalidAppIdentifier)},
        {{{"action", "launch"}, {"bundle", "org.example/App"}}, std::string(kInvalidAppIdentifier)},
        {{{"action", "launch"}, {"bundle", "a." + std::string(197, 'b')}}, "launch"},
        {{{"action", "launch"}, {"bundle", "a." + std::string(198, 'b')}}, std::string(kInvalidAppIdentifier)},
    };
    for (const Case& test : cases) {
        auto kind = validate_action(test.action);
        // Some rows carry 4000 characters of text, so the dump is cut to keep a failure readable.
        EXPECT_EQ(kind ? *kind : kind.error(), test.expected) << test.action.dump().substr(0, 120);
    }
}

TEST(StartLimits, RoleTaskAndScope) {
    EXPECT_TRUE(valid_role(std::string(80, 'r')));
    EXPECT_FALSE(valid_role(std::string(81, 'r')));
    EXPECT_TRUE(valid_role("Sales-lead_2"));
    // Empty, with a space, with a non-ASCII letter, with a slash: the hyphen, underscore and digit
    // accepted above do not open the role to other characters.
    for (std::string role : {"", "sales lead", "caf\xC3\xA9", "a/b"})
        EXPECT_FALSE(valid_role(role)) << role;

    EXPECT_TRUE(valid_task(std::string(4000, 't')));
    // Length is counted before trimming: 3999 + 2 spaces = 4001, over the limit of 4000, although
    // the trimmed text would fit.
    EXPECT_FALSE(valid_task(std::string(3999, 't') + "  "));
    // White space outside ASCII counts as blank too: the escapes are U+3000 and U+00A0.
    EXPECT_FALSE(valid_task(" \n\t \xE3\x80\x80\xC2\xA0"));
    EXPECT_TRUE(valid_task("  do it  "));

    // Bundle and title may each reach 200 characters, and unlike a launch action the bundle here
    // needs no dot. Control characters are refused in a title, including U+0085, encoded C2 85.
    // U+00A0, encoded C2 A0, is accepted, so the lead byte alone cannot decide.
    struct Case {
        std::string bundle, title;
        bool valid;
    } scopes[] = {
        {"org.example.App", "Main", true},
        {std::string(200, 'b'), std::string(200, 't'), true},
        {std::string(201, 'b'), "Main", false},
        {"org.example.App", std::string(201, 't'), false},
        {"", "Main", false},
        {"org example", "Main", false},
        {"org/example", "Main", false},
        {"org.example.App", "Tab\there", false},
        {"org.example.App", "Del\x7F", false},
        {"org.example.App", "C1 \xC2\x85 next line", false},
        {"org.example.App", "   ", false},
        {"org.example.App", "Caf\xC3\xA9 \xC2\xA0 menu", true},
    };
    for (const Case& test : scopes)
        EXPECT_EQ(valid_scope_limits(test.bundle, test.title), test.valid) << test.bundle << " | " << test.title;
}

// The message is compared whole, so any change to its wording or line breaks has to be made here
// as well.
TEST(StartLimits, ConsentMessageWithAndWithoutScope) {
    const std::string paragraph(kConsentParagraph);
    // The task appears exactly as given, with markup unescaped and spaces untrimmed. The two
    // spaces after "Task:" are the label's own and the task's first. Without a scope the window
    // line is left out entirely.
    EXPECT_EQ(consent_message("sell", " Call <b>Ann</b> ", std::nullopt),
              "Tandrel: sell\nTask:  Call <b>Ann</b> \n\n" + paragraph);
    EXPECT_EQ(consent_message("find", "Look", ComputerScope{"org.example.App", "Inbox"}),
              "Tandrel: find\nTask: Look\nOnly window: Inbox (org.example.App)\n\n" + paragraph);
}

// Trimming works at the ends and leaves inner spaces alone. The escapes cover U+2003, U+3000,
// U+00A0 and U+0085. A byte that is not valid UTF-8 is kept, yet the space after it is still
// removed.
TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"  a b \n", "a b"},        {"\xE2\x80\x83x\xE3\x80\x80", "x"},
        {"\xC2\xA0\xC2\x85x", "x"}, {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"}, // a zero-width space is not white space
        {"\xFF ", "\xFF"},          {" \t\r\n\v\f", ""},
    };
    for (const Case& test : cases)
        EXPECT_EQ(q0rv::trim_white_space(test.text), test.expected);
}

TEST(Tokens, RandomLowercaseHexComparedWhole) {
    std::set<std::string> seen;
    for (int index = 0; index < 8; ++index) {
        auto token = new_token();
        // Creating a token can fail, and the lines below dereference it, so a failure has to end
        // the test here.
        ASSERT_TRUE(token) << token.error();
        EXPECT_EQ(token->size(), 64u);
        EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
        seen.insert(*token);
    }
    // The set merges duplicates, so a size of eight means that no token was repeated.
    EXPECT_EQ(seen.size(), 8u);
    const std::string token(64, 'a');
    EXPECT_TRUE(same_token(token, token));
    // A matching prefix is not enough. The next case has the right length and differs in the last
    // character alone, which a comparison that stopped early would miss.
    EXPECT_FALSE(same_token(token, std::string(63, 'a')));
    EXPECT_FALSE(same_token(token, std::string(63, 'a') + "b"));
    EXPECT_FALSE(same_token(token, std::string(64, 'A')));
    EXPECT_FALSE(same_token(token, ""));
}

// The current time is passed in as an argument, so expiry is tested without waiting. Each refusal
// changes one input and keeps the others right, showing that time, epoch and token are each
// sufficient to refuse.
TEST(SessionRule, TokenEpochAndWholeSeconds) {
    using namespace std::chrono;
    // An arbitrary fixed point; what counts is the distance from it.
    const auto approved = steady_clock::time_point(hours(5));
    Session session;
    session.token = std::string(64, 'c');
    session.epoch = 4;
    session.approved_at = approved;
    EXPECT_TRUE(valid(session, 4, session.token, approved));
    // The last millisecond before the limit: 599,999 ms is 599 whole seconds, still under 600. At
    // exactly 600 seconds the session is no longer valid.
    EXPECT_TRUE(valid(session, 4, session.token, approved + milliseconds(599'999)));
    EXPECT_FALSE(valid(session, 4, session.token, approved + seconds(600)));
    EXPECT_FALSE(valid(session, 5, session.token, approved));
    EXPECT_FALSE(valid(session, 4, std::string(64, 'd'), approved));
}

// Label and address must both match. The label is compared case-sensitively, and the address needs
// both the q0rv scheme and the localhost host, while a port, path, query or fragment makes no
// difference.
TEST(Gate, OnlyTheMainWindowsOwnInterface) {
    testing_support::FakeApp app;
    struct Case {
        std::string label, url;
        std::string expected;
    } cases[] = {
        {"main", "q0rv://localhost/index.html", "ok"},
        {"main", "q0rv://localhost:8080/settings?x#y", "ok"},
        {"brisel-page-1", "q0rv://localhost/index.html", std::string(kGateRefused)},
        {"Main", "q0rv://localhost/index.html", std::string(kGateRefused)},
        {"main", "https://example.com/", std::string(kGateRefused)},
        {"main", "q0rv://example.com/", std::string(kGateRefused)},
        {"main", "not an address", std::string(kGateRefused)},
    };
    for (const Case& test : cases) {
        testing_support::FakeWebview page(app, test.label, test.url);
        EXPECT_EQ(computer_test::outcome(origin(page)), test.expected) << test.label << " " << test.url;
    }
    // Label and address would both pass the gate, so the refusal can come from the unreadable
    // address alone. It has its own message rather than the gate's.
    testing_support::FakeWebview gone(app, "main", "q0rv://localhost/");
    gone.url_readable = false;
    EXPECT_EQ(computer_test::outcome(origin(gone)), "The web view is no longer available.");
}

} // namespace
