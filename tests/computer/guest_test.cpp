// In guest mode even the main window's own interface cannot use computer control. This program starts itself
// again with "--guest" on its command line.

#include "computer/computer_support.h"
#include "src/computer/session.h"
#include "support/fakes.h"
#include "support/guest.h"

#include <gtest/gtest.h>

namespace {

TEST(GuestMode, TheMainInterfaceIsRefused) {
    ASSERT_TRUE(q0rv::guest_window());
    testing_support::FakeApp app;
    testing_support::FakeWebview page(app, "main", "q0rv://localhost/index.html");
    EXPECT_EQ(computer_test::outcome(q0rv::computer::origin(page)), q0rv::computer::kGateRefused);
}

} // namespace

int main(int argc, char** argv) {
    testing_support::ensure_guest_mode(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
