// Without a Secret Service there is no saved sign-in: every operation fails with the keyring's "not available"
// status, and nothing is written anywhere else instead. This program points its D-Bus session at an address where
// nothing listens, and its home at an empty folder, before anything connects.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "calls.h"

namespace {

namespace fs = std::filesystem;
using q0rv::session::kStorageKeys;
using session_test::error;
using session_test::keychain_failure;
using session_test::outcome;

fs::path g_home;

TEST(SessionWithoutKeyring, EveryOperationFailsWithNotAvailableAndNothingIsWrittenElsewhere) {
    session_test::SessionCalls calls;
    const std::string unavailable = error(keychain_failure(-25291));
    const std::string session = R"({"access_token":"a","refresh_token":"r"})";
    for (std::string_view key : kStorageKeys) {
        SCOPED_TRACE(std::string(key));
        EXPECT_EQ(outcome(calls.write(key, session)), unavailable);
        EXPECT_EQ(outcome(calls.read(key)), unavailable);
        EXPECT_EQ(outcome(calls.remove(key)), unavailable);
    }
    // The checks that need no keyring still answer as before.
    EXPECT_EQ(outcome(calls.write(kStorageKeys[0], "[]")), error("Invalid session"));

    std::vector<std::string> created;
    for (const auto& entry : fs::recursive_directory_iterator(g_home))
        created.push_back(entry.path().string());
    EXPECT_TRUE(created.empty()) << "files appeared under the home folder, the first: " << created.front();
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char home_template[] = "/tmp/q0rv-session-home.XXXXXX";
    if (!mkdtemp(home_template)) return 1;
    g_home = home_template;
    const fs::path nowhere = g_home.parent_path() / (g_home.filename().string() + ".no-bus");
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + nowhere.string()).c_str(), 1);
    setenv("HOME", g_home.c_str(), 1);
    setenv("XDG_DATA_HOME", (g_home / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_home / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (g_home / ".cache").c_str(), 1);
    unsetenv("DISPLAY"); // no autolaunched bus either
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    fs::remove_all(g_home, ignored);
    return status;
}
