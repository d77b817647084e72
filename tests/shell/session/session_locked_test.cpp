// A saved sign-in in a keyring that is locked and cannot be unlocked (its unlock prompt fails): every operation says
// so with the keyring's locked status, and nothing pretends the sign-in is gone. This program runs in a keyring of
// its own (private-keyring.sh), which it locks.

#include "calls.h"
#include "keyring.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <string>

namespace {

using q0rv::session::kStorageKeys;
using session_test::error;
using session_test::keychain_failure;
using session_test::outcome;

constexpr int kLocked = -25308;

// Locks the default collection, where the program's items live.
bool lock_default_collection() {
    GError* failure = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &failure);
    if (!service) {
        if (failure) g_error_free(failure);
        return false;
    }
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &failure);
    gint locked = 0;
    if (collection) {
        GList* objects = g_list_append(nullptr, collection);
        locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &failure);
        g_list_free(objects);
        g_object_unref(collection);
    }
    if (failure) g_error_free(failure);
    g_object_unref(service);
    return locked == 1;
}

TEST(LockedKeyring, EveryOperationReportsTheLockAndTheSavedSignInStays) {
    session_test::Keyring keyring;
    session_test::SessionCalls calls;
    const std::string session = R"({"access_token":"a","refresh_token":"r"})";
    const std::string_view key = kStorageKeys[0];
    ASSERT_EQ(outcome(calls.write(key, session)), "null");
    ASSERT_TRUE(lock_default_collection());

    const std::string locked = error(keychain_failure(kLocked));
    EXPECT_EQ(outcome(calls.read(key)), locked) << "a locked sign-in read as signed out";
    EXPECT_EQ(outcome(calls.remove(key)), locked) << "removing a locked sign-in answered success";
    EXPECT_EQ(outcome(calls.write(key, session)), locked);
    EXPECT_EQ(keyring.items(key).size(), 1u) << "the saved sign-in is gone";

    // A key with nothing saved has nothing to unlock: reading and removing it still answer null.
    EXPECT_EQ(outcome(calls.read(kStorageKeys[1])), "null");
    EXPECT_EQ(outcome(calls.remove(kStorageKeys[1])), "null");
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new session_test::ThrowawayKeyring({kStorageKeys.begin(), kStorageKeys.end()}));
    return RUN_ALL_TESTS();
}
