// The saved sign-in against a real Secret Service (gnome-keyring on a private D-Bus session).
// Session texts are compared, never printed: a mismatch names the case, not the text.

#include "calls.h"
#include "keyring.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using q0rv::session::kStorageKeys;
using session_test::error;
using session_test::keychain_failure;
using session_test::outcome;

constexpr std::string_view kInvalidSession = "Invalid session";
constexpr std::string_view kRestricted = "Session access is restricted to the Q0RV app.";
constexpr std::string_view kItemLabel = "Q0RV signed-in account";
// The limit is inclusive: a session of exactly this many bytes is stored, and one byte more is
// refused.
constexpr std::size_t kMaxSessionBytes = 65'536;

// The plain accepted form, two non-empty tokens, which many cases below extend or spoil.
const std::string kValid = R"({"access_token":"a1","refresh_token":"r1"})";

// True when the call answered exactly this text; the text itself never reaches the output.
bool answered_text(const fw::Result<fw::json>& result, std::string_view expected) {
    // The checks run from left to right: a failed call or a value that is not a string gives false
    // before get_ref, which needs a string.
    return result && result->is_string() && result->get_ref<const std::string&>() == expected;
}

// A well-formed session padded with a filler member to exactly `bytes` bytes.
std::string session_of_size(std::size_t bytes, std::string_view tail = "") {
    const std::string head = R"({"access_token":"a","refresh_token":"r","pad":")";
    const std::string close = "\"}";
    // The fixed parts take 47 and 2 bytes, so 65,536 bytes need a filler of 65,487. With 65,537
    // bytes and a one-blank tail the filler is the same: the object alone fits the limit and only
    // the blank exceeds it. `bytes` must not be smaller than the other parts together, or the
    // unsigned subtraction wraps around.
    const std::size_t filler = bytes - head.size() - close.size() - tail.size();
    return head + std::string(filler, 'x') + close + std::string(tail);
}

// Arrays inside one another, `levels` deep.
std::string nested(std::size_t levels) {
    // nested(2) gives "[[]]". Placed in a member of an object, the arrays lie one level deeper, so
    // nested(511) makes a text of 512 levels.
    return std::string(levels, '[') + std::string(levels, ']');
}

// Every test starts and ends with no item under any accepted key. This erases whatever was saved
// there, which is why main registers the guard that insists on a throw-away keyring.
class SessionStore : public ::testing::Test {
protected:
    // A fatal failure here keeps gtest from running the test body, so no test works on leftovers
    // of another.
    void SetUp() override {
        for (std::string_view key : kStorageKeys)
            ASSERT_TRUE(keyring.remove_all(key));
    }
    // The result needs no check, because the keyring helper itself records a test failure when
    // clearing goes wrong.
    void TearDown() override {
        for (std::string_view key : kStorageKeys)
            keyring.remove_all(key);
    }

    // Two separate ways to the same items: `calls` goes through the program's command, `keyring`
    // talks to the Secret Service directly. One can therefore check what the other did.
    session_test::Keyring keyring;
    session_test::SessionCalls calls;
};

// Each case first saves a known baseline and then tries its own text. An accepted text must be
// read back exactly, while a refused one must leave the baseline in place.
TEST_F(SessionStore, WriteAcceptsOnlyAWellFormedSessionAndStoresItByteForByte) {
    struct Case {
        std::string name;
        std::string text;
        bool stored;
    };
    // Size, JSON form and nesting are tested at their limits. A "remembered" array is checked
    // entry by entry: one bad entry refuses the session even with both tokens, and one good entry
    // is enough without them. An empty array, or a value of another type, leaves the decision to
    // the tokens. The literals with a raw NUL are given their length, for instance 9 for the NUL
    // and "trailing", since a plain C string would end at the NUL.
    const std::vector<Case> cases = {
        {"exactly 65,536 bytes", session_of_size(kMaxSessionBytes), true},
        {"65,537 bytes", session_of_size(kMaxSessionBytes + 1), false},
        {"65,537 bytes of which the last is whitespace", session_of_size(kMaxSessionBytes + 1, " "), false},
        {"whitespace around the object is kept", " \n\t" + kValid + "\r\n ", true},
        {"members, spacing and escapes are kept as sent",
         R"({ "refresh_token" : "r1", "name":"Zo\u00eb ✓", "access_token":"a1", "n": 1.50 })", true},
        {"text after the object", kValid + " x", false},
        {"a second value after the object", kValid + kValid, false},
        {"a byte-order mark before the object", "\xEF\xBB\xBF" + kValid, false},
        {"not JSON", R"({"access_token":"a1","refresh_token":"r1",})", false},
        {"an array", "[" + kValid + "]", false},
        {"a string", R"("access_token")", false},
        {"a number", "42", false},
        {"empty", "", false},
        {"no refresh token", R"({"access_token":"a1"})", false},
        {"no access token", R"({"refresh_token":"r1"})", false},
        {"an empty access token", R"({"access_token":"","refresh_token":"r1"})", false},
        {"a token that is a number", R"({"access_token":1,"refresh_token":"r1"})", false},
        {"an empty remembered list and no tokens", R"({"remembered":[]})", false},
        {"an empty remembered list and both tokens", R"({"access_token":"a1","refresh_token":"r1","remembered":[]})",
         true},
        {"one remembered account and no tokens",
         R"({"remembered":[{"session":{"access_token":"a2","refresh_token":"r2"},"account":{"id":"u2"}}]})", true},
        {"a remembered account whose id is empty",
         R"({"remembered":[{"session":{"access_token":"a2","refresh_token":"r2"},"account":{"id":""}}]})", true},
        {"a remembered account whose id is a number, whatever the tokens",
         R"({"access_token":"a1","refresh_token":"r1",)"
         R"("remembered":[{"session":{"access_token":"a2","refresh_token":"r2"},"account":{"id":7}}]})",
         false},
        {"a remembered session without its refresh token, whatever the tokens",
         R"({"access_token":"a1","refresh_token":"r1",)"
         R"("remembered":[{"session":{"access_token":"a2"},"account":{"id":"u2"}}]})",
         false},
        {"a remembered account without an account",
         R"({"remembered":[{"session":{"access_token":"a2","refresh_token":"r2"}}]})", false},
        {"a second remembered account that is not an object",
         R"({"remembered":[{"session":{"access_token":"a2","refresh_token":"r2"},"account":{"id":"u2"}},1]})", false},
        {"remembered as an object is not looked into; the tokens decide",
         R"({"access_token":"a1","refresh_token":"r1","remembered":{"session":1}})", true},
        {"remembered as an object without tokens", R"({"remembered":{"session":{}}})", false},
        {"remembered as null with both tokens", R"({"access_token":"a1","refresh_token":"r1","remembered":null})",
         true},
        // The keyring takes a C string: a NUL would cut the text short where it is stored.
        {"a NUL byte after the object", kValid + std::string("\0trailing", 9), false},
        {"a NUL byte after the object and whitespace", kValid + std::string(" \0", 2), false},
        {"an escaped NUL inside a member is kept", R"({"access_token":"a1","refresh_token":"r1","n":"a\u0000b"})",
         true},
        {"512 levels of nesting", R"({"access_token":"a1","refresh_token":"r1","x":)" + nested(511) + "}", true},
        {"513 levels of nesting", R"({"access_token":"a1","refresh_token":"r1","x":)" + nested(512) + "}", false},
        {"30,000 levels of nesting", R"({"access_token":"a1","refresh_token":"r1","x":)" + nested(30'000) + "}", false},
    };
    const std::string_view key = kStorageKeys[0];
    // No case uses this text, so reading it back proves that the refused write stored nothing.
    const std::string baseline = R"({"access_token":"base","refresh_token":"base"})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, since an accepted case before it has replaced the baseline.
        ASSERT_EQ(outcome(calls.write(key, baseline)), "null");
        const auto written = calls.write(key, c.text);
        if (c.stored) {
            EXPECT_EQ(outcome(written), "null");
            EXPECT_TRUE(answered_text(calls.read(key), c.text)) << "read did not give back the text as written";
        } else {
            // Whatever rule a text breaks, the answer is the same message, so only the case name
            // tells the reasons apart.
            EXPECT_EQ(outcome(written), error(kInvalidSession));
            EXPECT_TRUE(answered_text(calls.read(key), baseline)) << "a refused write changed the saved sign-in";
        }
    }
}

// SetUp has emptied the keys. A missing sign-in is an ordinary answer and not an error, and
// removing it succeeds too.
TEST_F(SessionStore, ReadAndRemoveWithNothingSavedGiveNull) {
    for (std::string_view key : kStorageKeys) {
        EXPECT_EQ(outcome(calls.read(key)), "null");
        EXPECT_EQ(outcome(calls.remove(key)), "null");
    }
}

// Both keys hold a session at the same time, with different texts, so an item stored or removed
// under the wrong key would show.
TEST_F(SessionStore, EachKeyKeepsItsOwnSessionUntilRemoved) {
    const std::string production = R"({"access_token":"prod-a","refresh_token":"prod-r"})";
    const std::string staging = R"({"access_token":"stage-a","refresh_token":"stage-r"})";
    ASSERT_EQ(outcome(calls.write(kStorageKeys[0], production)), "null");
    ASSERT_EQ(outcome(calls.write(kStorageKeys[1], staging)), "null");
    EXPECT_TRUE(answered_text(calls.read(kStorageKeys[0]), production));
    EXPECT_TRUE(answered_text(calls.read(kStorageKeys[1]), staging));

    EXPECT_EQ(outcome(calls.remove(kStorageKeys[0])), "null");
    EXPECT_EQ(outcome(calls.read(kStorageKeys[0])), "null");
    // The keyring is asked directly as well, because a null answer alone would not prove that the
    // item is gone.
    EXPECT_TRUE(keyring.items(kStorageKeys[0]).empty());
    EXPECT_TRUE(answered_text(calls.read(kStorageKeys[1]), staging)) << "removing one key touched the other";
}

// The first key covers an item the program creates, the second an item that exists already under
// another label.
TEST_F(SessionStore, ANewItemIsLabelledAndAnUpdateKeepsTheItemsLabel) {
    const std::string first = R"({"access_token":"a1","refresh_token":"r1"})";
    const std::string second = R"({"access_token":"a2","refresh_token":"r2"})";

    // Created by the program: named under the application's service and the key, with the program's label.
    ASSERT_EQ(outcome(calls.write(kStorageKeys[0], first)), "null");
    // only_item gives nothing for zero items and also for two or more, so the check below covers a
    // missing item as well as a duplicate.
    auto created = keyring.only_item(kStorageKeys[0]);
    ASSERT_TRUE(created) << "expected exactly one item for the key";
    EXPECT_EQ(created->label, kItemLabel);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both secrets when they differ.
    EXPECT_TRUE(created->secret == first) << "the item's secret is not the text as written";

    // Labelled otherwise (the user renamed it): a write replaces the secret and nothing else, and adds no item.
    ASSERT_TRUE(keyring.remove_all(kStorageKeys[1]));
    // The planted item has the same service and account attributes as the program's own and
    // differs only in its label. The write must therefore find it by its attributes and leave the
    // label as it is.
    ASSERT_TRUE(keyring.plant(kStorageKeys[1], first, "Renamed by the user"));
    ASSERT_EQ(outcome(calls.write(kStorageKeys[1], second)), "null");
    auto updated = keyring.only_item(kStorageKeys[1]);
    ASSERT_TRUE(updated) << "an update must not add a second item";
    EXPECT_EQ(updated->label, "Renamed by the user");
    EXPECT_TRUE(updated->secret == second) << "the update did not replace the secret";
}

// Text here means valid UTF-8 without a NUL. Reading applies this test only and does not ask
// whether the text is a session, unlike writing.
TEST_F(SessionStore, ASavedItemIsHandedBackOnlyWhenItIsText) {
    struct Case {
        std::string name;
        std::string secret;
        std::string expected; // "text" when handed back unchanged
    };
    // The byte FF never occurs in UTF-8, and C3 announces a second byte that is missing here.
    // "abc", the NUL and "def" make 7 bytes, given explicitly so that the literal is not cut at
    // the NUL. An empty secret comes back as an empty string, which keeps it distinct from null,
    // the answer for nothing saved.
    const std::vector<Case> cases = {
        {"bytes that are not UTF-8", "{\"a\":\"\xFF\xFE\"}", error(keychain_failure(-26275))},
        {"a truncated UTF-8 sequence", "caf\xC3", error(keychain_failure(-26275))},
        {"a NUL byte inside", std::string("abc\0def", 7), error(keychain_failure(-26275))},
        {"UTF-8 that is not a session is still handed back", "héllo ✓", "text"},
        {"an empty secret", "", "text"},
    };
    const std::string_view key = kStorageKeys[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(keyring.remove_all(key));
        // Planted directly, since a write through the command would refuse every one of these
        // secrets as an invalid session.
        ASSERT_TRUE(keyring.plant(key, c.secret, "Planted"));
        const auto read = calls.read(key);
        EXPECT_EQ(outcome(read), c.expected);
        // Only a returned text can be compared; for the refused secrets the message has already
        // been checked.
        if (c.expected == "text") {
            EXPECT_TRUE(answered_text(read, c.secret)) << "the secret came back changed";
        }
    }
}

TEST_F(SessionStore, OnlyTheMainWindowsInterfaceWithAnAcceptedKeyReachesTheKeyring) {
    const std::string_view key = kStorageKeys[0];
    struct Case {
        std::string name;
        std::string label;
        std::string url;
        std::string key;
        std::string expected;
        bool url_readable = true;
    };
    // The accepted key in capitals, for the case that shows keys must match exactly. The cast to
    // unsigned char is needed because toupper is undefined for negative values.
    const std::string upper = [&] {
        std::string text(key);
        for (char& letter : text)
            letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
        return text;
    }();
    // Each refused case changes one thing and keeps the rest acceptable, so its message can be
    // traced to that one check. An address that cannot be read or parsed has a message of its own;
    // a wrong label, scheme, host or key shares the other. The last case shows that a port and a
    // query do not matter.
    const std::vector<Case> cases = {
        {"the address cannot be read", "main", std::string(session_test::kMainPage), std::string(key),
         error("Could not verify the app window"), false},
        {"the address cannot be parsed", "main", "not an address", std::string(key),
         error("Could not verify the app window")},
        {"another web view's label", "brisel-1", std::string(session_test::kMainPage), std::string(key),
         error(kRestricted)},
        {"a web site in the main window", "main", "https://localhost/index.html", std::string(key), error(kRestricted)},
        {"the asset scheme with another host", "main", "q0rv://example.com/index.html", std::string(key),
         error(kRestricted)},
        {"the asset scheme without a host", "main", "q0rv:index.html", std::string(key), error(kRestricted)},
        {"the key in capitals", "main", std::string(session_test::kMainPage), upper, error(kRestricted)},
        {"the key with a trailing blank", "main", std::string(session_test::kMainPage), std::string(key) + " ",
         error(kRestricted)},
        {"the other key's prefix", "main", std::string(session_test::kMainPage),
         std::string(key.substr(0, key.size() - 1)), error(kRestricted)},
        {"an empty key", "main", std::string(session_test::kMainPage), "", error(kRestricted)},
        {"the guest page with a port passes", "main", "q0rv://localhost:8080/index.html?preview=1&panel=tandrel-os",
         std::string(key), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A planted item shows whether a refused "remove" reached the keyring.
        ASSERT_TRUE(keyring.remove_all(key));
        ASSERT_TRUE(keyring.plant(key, kValid, "Planted"));
        // A new view for each case, so that an unreadable address set for one case does not carry
        // over to the next.
        auto view = calls.make_view(c.label, c.url);
        view->url_readable = c.url_readable;
        // The request carries the key of the case, while the item is planted and looked up under
        // the accepted key.
        const auto removed = calls.call_from(view, {{"operation", "remove"}, {"key", c.key}});
        EXPECT_EQ(outcome(removed), c.expected);
        // Only the accepted case expects "null". The item must be gone in exactly that case: a
        // refusal needs empty() to be false, just as `passed` is.
        const bool passed = c.expected == "null";
        EXPECT_EQ(keyring.items(key).empty(), passed) << (passed ? "the item was not removed" : "refused, yet removed");
    }
}

// These requests come from the main window, unlike the caller checks above, so the refusals
// concern the arguments themselves.
TEST_F(SessionStore, RefusedRequestsLeaveTheSavedSessionAlone) {
    const std::string_view key = kStorageKeys[0];
    struct Case {
        std::string name;
        fw::json arguments;
        std::string expected;
        bool whole = true; // false: the start of the framework's own argument message
    };
    // A null value counts as a missing one, while an object in its place is reported as an invalid
    // argument. Operation names must match exactly, so "Remove" is as unknown as "delete".
    const std::vector<Case> cases = {
        {"write without a value", {{"operation", "write"}, {"key", key}}, error("Missing session")},
        {"write with a null value",
         {{"operation", "write"}, {"key", key}, {"value", nullptr}},
         error("Missing session")},
        {"an operation that differs in case",
         {{"operation", "Remove"}, {"key", key}},
         error("Unknown session operation")},
        {"an unknown operation", {{"operation", "delete"}, {"key", key}}, error("Unknown session operation")},
        {"a value sent as an object",
         {{"operation", "write"}, {"key", key}, {"value", {{"access_token", "a"}, {"refresh_token", "r"}}}},
         error("Command desktop_session received an invalid argument \"value\""),
         false},
        {"no operation",
         {{"key", key}},
         error("Command desktop_session is missing the required argument \"operation\""),
         false},
        {"a key that is not a string",
         {{"operation", "remove"}, {"key", 1}},
         error("Command desktop_session received an invalid argument \"key\""),
         false},
    };
    const std::string saved = R"({"access_token":"kept","refresh_token":"kept"})";
    // Saved once and not for each case, because no case may change it; damage done by one would
    // also fail those after it.
    ASSERT_EQ(outcome(calls.write(key, saved)), "null");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = outcome(calls.call(c.arguments));
        // For a framework message only as many characters as expected are compared, so its further
        // wording may vary. An answer shorter than that is simply unequal, as substr stops at the
        // end of the text.
        EXPECT_EQ(c.whole ? answer : answer.substr(0, c.expected.size()), c.expected);
        EXPECT_TRUE(answered_text(calls.read(key), saved)) << "a refused request changed the saved sign-in";
    }
}

} // namespace

// The guard is given the same keys that the fixture erases. gtest takes ownership of the
// environment object, so it must not be deleted here.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new session_test::ThrowawayKeyring({kStorageKeys.begin(), kStorageKeys.end()}));
    // The guard's SetUp runs in here before the first test, and ends the program with status 1
    // when the keyring is unreachable or already holds a sign-in without the test marker.
    return RUN_ALL_TESTS();
}
