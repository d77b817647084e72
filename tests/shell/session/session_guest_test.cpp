// A guest has no saved sign-in: reading finds none and removing does nothing, without touching the keyring or its
// lock; everything else is refused. This program always runs in guest mode: it starts itself again with "--guest"
// when it was started without it.

#include "tests/support/guest.h"
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "calls.h"
#include "keyring.h"
#include "src/shell/guest.h"

namespace {

using q0rv::session::kStorageKeys;
using session_test::error;
using session_test::outcome;

constexpr std::string_view kGuestRefused = "Open the regular app window to sign in.";
constexpr std::string_view kRestricted = "Session access is restricted to the Q0RV app.";
const std::string kSaved = R"({"access_token":"saved-a","refresh_token":"saved-r"})";

TEST(GuestSession, ReadAndRemoveGiveNullWithoutTouchingTheKeyringAndEverythingElseIsRefused) {
    ASSERT_TRUE(q0rv::guest_window());
    session_test::Keyring keyring;
    const std::string_view key = kStorageKeys[0];
    ASSERT_TRUE(keyring.remove_all(key));
    ASSERT_TRUE(keyring.plant(key, kSaved, "Saved before the guest came"));

    // A poisoned lock refuses every request that takes it, so only requests that never take it can succeed.
    try {
        auto guard = q0rv::session::lock().lock(q0rv::kSessionBusy);
        throw std::runtime_error("a holder that fails");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(q0rv::session::lock().poisoned());

    struct Case {
        std::string name;
        fw::json arguments;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"read", {{"operation", "read"}, {"key", key}}, "null"},
        {"remove", {{"operation", "remove"}, {"key", key}}, "null"},
        {"write", {{"operation", "write"}, {"key", key}, {"value", kSaved}}, error(kGuestRefused)},
        {"write without a value", {{"operation", "write"}, {"key", key}}, error(kGuestRefused)},
        {"an unknown operation", {{"operation", "Read"}, {"key", key}}, error(kGuestRefused)},
        {"a key with a trailing blank", {{"operation", "read"}, {"key", std::string(key) + " "}}, error(kRestricted)},
    };
    session_test::SessionCalls calls;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(calls.call(c.arguments)), c.expected);
        auto item = keyring.only_item(key);
        ASSERT_TRUE(item) << "the saved item is gone";
        EXPECT_TRUE(item->secret == kSaved) << "the saved item changed";
    }

    auto foreign = calls.make_view("brisel-1", std::string(session_test::kMainPage));
    EXPECT_EQ(outcome(calls.call_from(foreign, {{"operation", "read"}, {"key", key}})), error(kRestricted));
    keyring.remove_all(key);
}

} // namespace

int main(int argc, char** argv) {
    testing_support::ensure_guest_mode(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new session_test::ThrowawayKeyring({kStorageKeys.begin(), kStorageKeys.end()}));
    return RUN_ALL_TESTS();
}
