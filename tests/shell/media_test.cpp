// Camera and microphone authorisation: what device nodes allow an ordinary user, the simulated statuses, and how
// requests for access are answered and released.

#include "native/shell/media.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The account a root test run drops to, so that file modes apply.
constexpr uid_t kNobody = 65534;

// The status as an ordinary user sees it: a child process that gives up root first, when the run has it.
std::int32_t status_as_ordinary_user(const std::string& pattern, bool write) {
    // The child writes its status into channel[1] and the parent reads it from channel[0]. A
    // separate process is needed because giving up root cannot be undone in the test program
    // itself.
    int channel[2];
    if (pipe(channel) != 0) return std::numeric_limits<std::int32_t>::min();
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        // The order matters: once setuid has given up root, setgroups and setgid would no longer
        // be permitted. If a step fails the child exits without writing, so a check made as root
        // is never reported. A run that is not root skips all three.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(1);
        const std::int32_t status = quorv_media_device_status(pattern.c_str(), write);
        // The parameter `write` hides the system call of that name, hence the `::`.
        const bool sent = ::write(channel[1], &status, sizeof status) == sizeof status;
        // _exit skips the exit handlers and the flushing of stdio buffers that the child inherited
        // from the test program.
        _exit(sent ? 0 : 1);
    }
    // The parent must close its copy of the write end: a child that exits without writing then
    // gives end of file, where the read below would otherwise wait forever.
    close(channel[1]);
    std::int32_t status = std::numeric_limits<std::int32_t>::min();
    // Anything but a full status, such as 0 bytes from a child that gave up, becomes the lowest
    // int32, which marks a failed run.
    if (read(channel[0], &status, sizeof status) != sizeof status) status = std::numeric_limits<std::int32_t>::min();
    close(channel[0]);
    int ended = 0;
    waitpid(child, &ended, 0);
    return status;
}

// Each case builds a folder of plain files that stand in for device nodes, and asks about them
// through a pattern. Only the file modes and the wanted access differ: mode 0444 is denied when
// writing is asked for and authorised when reading is enough.
TEST(DeviceNodes, AKindIsAuthorisedWhenOneOfItsNodesOpensOrThereIsNoneAndDeniedOtherwise) {
    struct Node {
        std::string name;
        fs::perms mode;
    };
    struct Case {
        std::string name;
        std::vector<Node> nodes;
        bool write;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {"no node", {}, true, kMediaAuthorized},
        {"one node that opens", {{"video0", fs::perms(0666)}}, true, kMediaAuthorized},
        {"every node closed", {{"video0", fs::perms(0)}, {"video1", fs::perms(0)}}, true, kMediaDenied},
        {"one closed, one open", {{"video0", fs::perms(0)}, {"video1", fs::perms(0666)}}, true, kMediaAuthorized},
        {"readable only where writing is needed", {{"video0", fs::perms(0444)}}, true, kMediaDenied},
        {"readable only where reading is enough", {{"video0", fs::perms(0444)}}, false, kMediaAuthorized},
        {"closed entries of another name are not nodes", {{"audio0", fs::perms(0)}}, true, kMediaAuthorized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // mkdtemp overwrites the X characters in place, so every case needs a fresh, writable
        // array.
        char pattern[] = "/tmp/q0rv-shell-dev.XXXXXX";
        const fs::path folder = mkdtemp(pattern);
        // mkdtemp makes the folder private to its owner. Without wider permissions the kNobody
        // child could not look inside, and the answer would no longer depend on the modes of the
        // nodes.
        fs::permissions(folder, fs::perms(0755));
        for (const Node& node : c.nodes) {
            std::ofstream(folder / node.name) << "";
            // The mode is set after creation, because the umask would otherwise take bits away
            // from it.
            fs::permissions(folder / node.name, node.mode);
        }
        EXPECT_EQ(status_as_ordinary_user((folder / "video*").string(), c.write), c.expected);
        fs::remove_all(folder);
    }
}

// The simulated state outlives a single test, so it is reset on both sides: no test inherits
// statuses or held requests, and none are left behind for the next.
class SimulatedMedia : public ::testing::Test {
protected:
    void SetUp() override { quorv_media_reset(); }
    void TearDown() override { quorv_media_reset(); }
};

TEST_F(SimulatedMedia, StatusesComeAsGivenAndAMalformedFixtureChangesNothing) {
    ASSERT_EQ(quorv_media_simulate(R"({"vide": 1, "soun": -5})"), nullptr);
    EXPECT_EQ(quorv_media_authorization_status(QUORV_MEDIA_VIDEO), 1);
    EXPECT_EQ(quorv_media_authorization_status(QUORV_MEDIA_AUDIO), -5);
    EXPECT_EQ(quorv_media_authorization_status("text"), kMediaUnknownType);
    EXPECT_EQ(quorv_media_authorization_status("Vide"), kMediaUnknownType);

    // Each text breaks one rule: not JSON, not an object, a value that is not an integer, a
    // repeated member, or a number out of range. 2147483648 is one more than an int32 can hold.
    const std::vector<std::string> malformed = {
        "",
        "[]",
        "{\"vide\": \"3\"}",
        "{\"vide\": 3.5}",
        "{\"soun\": 2147483648}",
        "{\"vide\": 1, \"vide\": 2}",
        "{\"soun\": null}",
    };
    for (const std::string& fixture : malformed) {
        SCOPED_TRACE(fixture);
        // Null means the fixture was accepted. Otherwise the result is a message that the caller
        // owns and must free.
        char* reason = quorv_media_simulate(fixture.c_str());
        ASSERT_NE(reason, nullptr);
        EXPECT_NE(std::string(reason), "");
        std::free(reason);
        // The statuses set before the loop must survive each refusal, so a fixture may not be
        // applied in part.
        EXPECT_EQ(quorv_media_authorization_status(QUORV_MEDIA_VIDEO), 1);
        EXPECT_EQ(quorv_media_authorization_status(QUORV_MEDIA_AUDIO), -5);
    }

    // An accepted fixture replaces the earlier one as a whole: types it does not name become
    // undetermined instead of keeping 1 and -5.
    ASSERT_EQ(quorv_media_simulate("{}"), nullptr);
    EXPECT_EQ(quorv_media_authorization_status(QUORV_MEDIA_VIDEO), kMediaNotDetermined);
    EXPECT_EQ(quorv_media_authorization_status(QUORV_MEDIA_AUDIO), kMediaNotDetermined);
}

// Records what happens to one request. Answers are kept in a list and releases are counted, so a
// repeated call shows up as well as a lost one.
struct Completion {
    std::vector<bool> answers;
    int releases = 0;
};

void on_answer(void* context, bool granted) {
    static_cast<Completion*>(context)->answers.push_back(granted);
}
void on_release(void* context) {
    ++static_cast<Completion*>(context)->releases;
}

TEST_F(SimulatedMedia, HeldRequestsAreAnsweredOrDroppedAndAlwaysReleasedOnce) {
    // With status 0 a request is held instead of being answered at once, which lets the test end
    // each one in a different way.
    ASSERT_EQ(quorv_media_simulate(R"({"vide": 0, "soun": 0})"), nullptr);
    Completion granted, refused, dropped, reset;

    quorv_media_request_access(QUORV_MEDIA_VIDEO, on_answer, &granted, on_release);
    EXPECT_EQ(quorv_media_pending_requests(), 1u);
    EXPECT_EQ(granted.releases, 0) << "a held request stays open";
    quorv_media_answer_requests(true);

    // The first request is already settled here, so this refusal must reach only the new one;
    // `granted` still has to hold the single answer true at the end.
    quorv_media_request_access(QUORV_MEDIA_AUDIO, on_answer, &refused, on_release);
    quorv_media_answer_requests(false);

    quorv_media_request_access(QUORV_MEDIA_AUDIO, on_answer, &dropped, on_release);
    quorv_media_drop_requests();

    quorv_media_request_access(QUORV_MEDIA_VIDEO, on_answer, &reset, on_release);
    quorv_media_reset();

    // Checked only after all four requests have ended, so that a late second answer or release
    // would also be noticed.
    EXPECT_EQ(granted.answers, std::vector<bool>{true});
    EXPECT_EQ(refused.answers, std::vector<bool>{false});
    EXPECT_TRUE(dropped.answers.empty());
    EXPECT_TRUE(reset.answers.empty());
    for (const Completion* completion : {&granted, &refused, &dropped, &reset})
        EXPECT_EQ(completion->releases, 1);
    EXPECT_EQ(quorv_media_pending_requests(), 0u);
}

TEST_F(SimulatedMedia, WithoutSimulationNobodyIsAskedAndTheDevicesDecideAtOnce) {
    for (const char* type : {QUORV_MEDIA_VIDEO, QUORV_MEDIA_AUDIO}) {
        SCOPED_TRACE(type);
        // The result depends on the devices of the machine, so either status is accepted; the
        // answer to the request must then agree with it.
        const std::int32_t status = quorv_media_authorization_status(type);
        EXPECT_TRUE(status == kMediaAuthorized || status == kMediaDenied) << status;
        Completion completion;
        quorv_media_request_access(type, on_answer, &completion, on_release);
        // Checked right after the call, with no waiting: the answer and the release must both have
        // happened before the request returned.
        EXPECT_EQ(completion.answers, std::vector<bool>{status == kMediaAuthorized});
        EXPECT_EQ(completion.releases, 1);
        EXPECT_EQ(quorv_media_pending_requests(), 0u);
    }
    EXPECT_EQ(quorv_media_authorization_status("data"), kMediaUnknownType);
}

TEST(ScreenCapture, NotAllowedBeforeADisplayIsOpen) {
    EXPECT_FALSE(quorv_screen_capture_preflight());
}

} // namespace
