// Once a holder of the session lock has failed abnormally, every request that reaches the lock is refused with
// "Saved sign-in is busy" for the rest of the process, and the keyring is left alone. The poison is permanent, so
// this runs as a program of its own.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "calls.h"
#include "keyring.h"

namespace {

using q0rv::session::kStorageKeys;
using session_test::error;
using session_test::outcome;

const std::string kSaved = R"({"access_token":"saved-a","refresh_token":"saved-r"})";

TEST(BusySession, APoisonedLockRefusesEveryRequestThatReachesIt) {
    session_test::Keyring keyring;
    const std::string_view key = kStorageKeys[1];
    ASSERT_TRUE(keyring.remove_all(key));
    ASSERT_TRUE(keyring.plant(key, kSaved, "Saved before the failure"));

    session_test::SessionCalls calls;
    // The lock works before the failure.
    auto before = calls.read(key);
    ASSERT_TRUE(before && before->is_string()) << outcome(before);

    try {
        auto guard = q0rv::session::lock().lock(q0rv::kSessionBusy);
        throw std::runtime_error("a holder that fails");
    } catch (const std::runtime_error&) {
    }

    struct Case {
        std::string name;
        fw::json arguments;
        std::string expected;
        bool url_readable = true;
    };
    const std::string refused = error(q0rv::kSessionBusy);
    const std::vector<Case> cases = {
        {"read", {{"operation", "read"}, {"key", key}}, refused},
        {"remove", {{"operation", "remove"}, {"key", key}}, refused},
        {"write", {{"operation", "write"}, {"key", key}, {"value", kSaved}}, refused},
        // The shape of a write is checked under the lock.
        {"write of an invalid session", {{"operation", "write"}, {"key", key}, {"value", "[]"}}, refused},
        {"an unknown operation", {{"operation", "list"}, {"key", key}}, refused},
        // The caller checks come before the lock.
        {"a key that is not accepted",
         {{"operation", "read"}, {"key", "other"}},
         error("Session access is restricted to the Q0RV app.")},
        {"an address that cannot be read",
         {{"operation", "read"}, {"key", key}},
         error("Could not verify the app window"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = calls.make_view("main", std::string(session_test::kMainPage));
        view->url_readable = c.url_readable;
        EXPECT_EQ(outcome(calls.call_from(view, c.arguments)), c.expected);
        auto item = keyring.only_item(key);
        ASSERT_TRUE(item) << "the saved item is gone";
        EXPECT_TRUE(item->secret == kSaved) << "the saved item changed";
    }
    keyring.remove_all(key);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new session_test::ThrowawayKeyring({kStorageKeys.begin(), kStorageKeys.end()}));
    return RUN_ALL_TESTS();
}
