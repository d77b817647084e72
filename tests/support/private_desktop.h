#pragma once
// A virtual X screen of the test's own with a window manager on it, for tests of what only a managed window does
// (moving, maximizing). It is made the process's display before GTK opens one, and shared with no other test.

#include <gtest/gtest.h>

namespace testing_support {

// Starts Xvfb on a free display and openbox on it, and points DISPLAY there; stops both at the end of the run.
// Register it with ::testing::AddGlobalTestEnvironment before the tests run.
class PrivateDesktop : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    int server_pid_ = -1;
    int window_manager_pid_ = -1;
};

} // namespace testing_support
