// The policy file: the strict reader, the three written forms, and saving through a temporary sibling.

#include "access/access_support.h"
#include "framework/fd.h"
#include "src/access/policy.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <grp.h>
#include <gtest/gtest.h>
#include <random>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// While `files_made_as_the_mask_changes` names a folder, every change of this process's file mode mask makes a file
// there at that very moment, as another thread of the program could, and keeps the mode it got.
std::atomic<const char*> files_made_as_the_mask_changes{nullptr};
std::vector<mode_t> modes_of_files_made_meanwhile;

extern "C" mode_t umask(mode_t mask) {
    const auto previous = static_cast<mode_t>(::syscall(SYS_umask, mask));
    if (const char* folder = files_made_as_the_mask_changes.load(); folder && mask != previous) {
        std::string path = std::string(folder) + "/made-meanwhile";
        int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        struct stat info {};
        if (fd >= 0 && ::fstat(fd, &info) == 0) modes_of_files_made_meanwhile.push_back(info.st_mode & 0777);
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
    return previous;
}

namespace {

using namespace access_test;
using q0rv::Policy;

Policy policy_with(bool computer, bool browser, std::vector<std::string> apps, std::vector<std::string> allowed,
                   std::vector<std::string> blocked) {
    return Policy{computer, browser, std::move(apps), std::move(allowed), std::move(blocked)};
}

// Two policies whose sizes differ a lot, so a torn or truncated file cannot pass for either.
std::pair<Policy, Policy> small_and_large() {
    std::vector<std::string> many_apps;
    for (int i = 0; i < 90; ++i)
        many_apps.push_back("com.example.app" + std::to_string(i));
    return {policy_with(true, false, {"com.example.app"}, {}, {}),
            policy_with(false, true, many_apps, {"/a", "/b"}, {"/c"})};
}

// Everything a pipe holds until its writers have closed it; closes the reading end.
std::string read_until_closed(int fd) {
    std::string text;
    char buffer[512];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(count));
    ::close(fd);
    return text;
}

TEST(PolicyReader, AcceptsOnlyOneObjectOfTheFiveMembers) {
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<Policy> expected; // nullopt: unreadable
    };
    const Policy everything_off;
    const std::vector<Case> cases = {
        {"only computer", R"({"computer": true})", policy_with(true, false, {}, {}, {})},
        {"empty object", "{}", everything_off},
        {"all five",
         R"({"blocked_folders":["/b"],"allowed_folders":["/a"],"blocked_apps":["x.y"],"browser":true,)"
         R"("computer":false})",
         policy_with(false, true, {"x.y"}, {"/a"}, {"/b"})},
        {"whitespace around", " \t\r\n{}\n\n ", everything_off},
        {"entries kept as they stand", R"({"allowed_folders":["~/Documents","rel//x/", ""]})",
         policy_with(false, false, {}, {"~/Documents", "rel//x/", ""}, {})},
        {"non-ASCII text", "{\"blocked_folders\":[\"/h\xC3\xBC/\xE2\x82\xAC\"]}",
         policy_with(false, false, {}, {}, {"/h\xC3\xBC/\xE2\x82\xAC"})},
        {"empty file", "", std::nullopt},
        {"blanks only", "   \n", std::nullopt},
        {"unknown member", R"({"computer": true, "extra": 1})", std::nullopt},
        {"member named in another case", R"({"Computer": true})", std::nullopt},
        {"member twice", R"({"computer": true, "computer": false})", std::nullopt},
        {"null switch", R"({"computer": null})", std::nullopt},
        {"number switch", R"({"computer": 1})", std::nullopt},
        {"text switch", R"({"browser": "true"})", std::nullopt},
        {"null list", R"({"allowed_folders": null})", std::nullopt},
        {"text for a list", R"({"blocked_apps": "com.example.app"})", std::nullopt},
        {"number in a list", R"({"blocked_apps": ["com.example.app", 1]})", std::nullopt},
        {"nested list", R"({"blocked_apps": [["com.example.app"]]})", std::nullopt},
        {"text after the value", R"({"computer": true} x)", std::nullopt},
        {"second value", R"({"computer": true}{})", std::nullopt},
        {"NUL after the value", std::string("{}\0", 3), std::nullopt},
        {"comment", "{} // off", std::nullopt},
        {"trailing comma", R"({"computer": true,})", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"array", "[]", std::nullopt},
        {"bare string", R"("computer")", std::nullopt},
        {"invalid UTF-8 in a string", "{\"blocked_apps\":[\"a\xFF.b\"]}", std::nullopt},
        {"overlong UTF-8", "{\"blocked_apps\":[\"\xC0\xAF\"]}", std::nullopt},
        {"lone surrogate escape", R"({"blocked_apps":["\ud800"]})", std::nullopt},
    };
    for (const Case& c : cases) {
        auto parsed = q0rv::parse_policy(c.bytes);
        if (c.expected) {
            ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.name;
            EXPECT_EQ(parsed.error(), q0rv::kPolicyUnreadable) << c.name;
        }
    }
}

TEST(PolicyFile, MissingFileReadsAsEverythingOff) {
    ScratchFolder scratch;
    auto missing = q0rv::load_policy(scratch / "config" / "access-policy.json");
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_EQ(*missing, Policy{});

    // A link that leads nowhere has no metadata either.
    fs::create_symlink(scratch / "nowhere", scratch / "dangling.json");
    auto dangling = q0rv::load_policy(scratch / "dangling.json");
    ASSERT_TRUE(dangling.has_value()) << dangling.error();
    EXPECT_EQ(*dangling, Policy{});
}

TEST(PolicyFile, FileThatCannotBeReadGivesTheSystemsText) {
    ScratchFolder scratch;
    fs::create_directories(scratch / "access-policy.json");
    auto folder = q0rv::load_policy(scratch / "access-policy.json");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(PolicyFile, OnlyARegularFileIsReadAndReadingNeverWaits) {
    constexpr auto kHangGuard = std::chrono::seconds(5);
    ScratchFolder scratch;
    ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
    fs::create_symlink(scratch / "pipe", scratch / "link-to-pipe");
    fs::create_symlink("/dev/null", scratch / "device");
    fw::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = (scratch / "socket").string();
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    for (const char* name : {"pipe", "link-to-pipe", "device", "socket"}) {
        SCOPED_TRACE(name);
        auto loading = std::async(std::launch::async, [&] { return q0rv::load_policy(scratch / name); });
        if (loading.wait_for(kHangGuard) != std::future_status::ready) {
            // Releases a reader held by the pipe, so the failure is reported instead of hanging the test.
            ::close(::open((scratch / "pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            ADD_FAILURE() << "reading the policy waited for a writer";
            loading.wait();
            continue;
        }
        auto loaded = loading.get();
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error(), q0rv::kPolicyUnreadable);
    }
}

TEST(PolicyFile, WrittenFormsKeepTheirLayouts) {
    struct Case {
        std::string name;
        Policy policy;
        std::string file;
        std::string answer;
        std::string dynamic;
    };
    const std::vector<Case> cases = {
        {"one blocked app", policy_with(false, false, {"com.example.app"}, {}, {}),
         "{\n"
         "  \"computer\": false,\n"
         "  \"browser\": false,\n"
         "  \"blocked_apps\": [\n"
         "    \"com.example.app\"\n"
         "  ],\n"
         "  \"allowed_folders\": [],\n"
         "  \"blocked_folders\": []\n"
         "}",
         R"({"computer":false,"browser":false,"blocked_apps":["com.example.app"],"allowed_folders":[],)"
         R"("blocked_folders":[]})",
         R"({"allowed_folders":[],"blocked_apps":["com.example.app"],"blocked_folders":[],"browser":false,)"
         R"("computer":false})"},
        {"escapes and non-ASCII",
         policy_with(true, true, {"a.b", "c.d"}, {"/home/j\xC3\xBC/Dokumente", "/tmp/a\"b\\c"}, {"/tmp/\ttab\x01"}),
         "{\n"
         "  \"computer\": true,\n"
         "  \"browser\": true,\n"
         "  \"blocked_apps\": [\n"
         "    \"a.b\",\n"
         "    \"c.d\"\n"
         "  ],\n"
         "  \"allowed_folders\": [\n"
         "    \"/home/j\xC3\xBC/Dokumente\",\n"
         "    \"/tmp/a\\\"b\\\\c\"\n"
         "  ],\n"
         "  \"blocked_folders\": [\n"
         "    \"/tmp/\\ttab\\u0001\"\n"
         "  ]\n"
         "}",
         "{\"computer\":true,\"browser\":true,\"blocked_apps\":[\"a.b\",\"c.d\"],\"allowed_folders\":[\"/home/j\xC3\xBC"
         "/Dokumente\",\"/tmp/a\\\"b\\\\c\"],\"blocked_folders\":[\"/tmp/\\ttab\\u0001\"]}",
         "{\"allowed_folders\":[\"/home/j\xC3\xBC/Dokumente\",\"/tmp/a\\\"b\\\\c\"],\"blocked_apps\":[\"a.b\",\"c.d\"],"
         "\"blocked_folders\":[\"/tmp/\\ttab\\u0001\"],\"browser\":true,\"computer\":true}"},
    };
    for (const Case& c : cases) {
        auto file = c.policy.file_text();
        ASSERT_TRUE(file.has_value()) << c.name;
        EXPECT_EQ(*file, c.file) << c.name;
        EXPECT_EQ(c.policy.answer_text(), c.answer) << c.name;
        EXPECT_EQ(c.policy.to_dynamic().dump(), c.dynamic) << c.name;
        auto reread = q0rv::parse_policy(*file);
        ASSERT_TRUE(reread.has_value()) << c.name;
        EXPECT_EQ(*reread, c.policy) << c.name;
    }
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

TEST(PolicyFile, SaveCreatesTheFolderAndReplacesTheFileWhole) {
    ScratchFolder scratch;
    fs::path file = scratch / "config" / "net.example.test" / "access-policy.json";
    Policy first = policy_with(true, false, {"com.example.app"}, {"/a"}, {});
    ASSERT_TRUE(q0rv::save_policy(file, first).has_value());
    EXPECT_EQ(read_file(file), first.file_text().value());
    EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"access-policy.json"});

    Policy second = policy_with(false, true, {}, {}, {"/b"});
    ASSERT_TRUE(q0rv::save_policy(file, second).has_value());
    auto loaded = q0rv::load_policy(file);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, second);
    EXPECT_EQ(read_file(file), second.file_text().value());
    EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"access-policy.json"});
    // A new policy file gets the mode any new file of the user gets.
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

// A save learns the file mode mask without changing it: a file another thread creates meanwhile keeps the user's
// mask, and the policy file still gets the mode any new file gets.
TEST(PolicyFile, ASaveLeavesTheModeOfFilesCreatedMeanwhileAlone) {
    ScratchFolder scratch;
    fs::path file = scratch / "access-policy.json";
    const mode_t mask = ::umask(027);
    std::string folder = scratch.path().string();
    modes_of_files_made_meanwhile.clear();
    files_made_as_the_mask_changes = folder.c_str();
    bool saved = q0rv::save_policy(file, policy_with(true, false, {"com.example.app"}, {}, {})).has_value() &&
                 q0rv::save_policy(file, policy_with(false, true, {}, {"/a"}, {})).has_value();
    files_made_as_the_mask_changes = nullptr;
    ::umask(mask);
    ASSERT_TRUE(saved);
    for (mode_t mode : modes_of_files_made_meanwhile)
        EXPECT_EQ(mode, 0640u) << "a file created during a save got mode " << std::oct << mode;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// Two instances of the program (a normal and a guest window) may save at the same moment: every save succeeds, a
// reader meanwhile always finds a whole policy, and no temporary file is left over.
TEST(PolicyFile, SavesAtTheSameTimeNeverMeet) {
    constexpr int kSavesEach = 150;
    ScratchFolder scratch;
    fs::path file = scratch / "access-policy.json";
    const auto [small, large] = small_and_large();
    ASSERT_TRUE(q0rv::save_policy(file, small).has_value());

    std::atomic<bool> saving{true};
    auto saver = [&](const Policy& policy) {
        int failures = 0;
        for (int round = 0; round < kSavesEach; ++round)
            if (!q0rv::save_policy(file, policy)) ++failures;
        return failures;
    };
    auto reader = std::async(std::launch::async, [&] {
        int torn = 0;
        while (saving.load()) {
            auto loaded = q0rv::load_policy(file);
            if (!loaded || !(*loaded == small || *loaded == large)) ++torn;
        }
        return torn;
    });
    auto first = std::async(std::launch::async, saver, std::cref(small));
    auto second = std::async(std::launch::async, saver, std::cref(large));
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), 0);
    saving = false;
    EXPECT_EQ(reader.get(), 0);
    auto loaded = q0rv::load_policy(file);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(*loaded == small || *loaded == large);
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"access-policy.json"});
}

TEST(PolicyFile, FailedSaveLeavesTheOldPolicyInPlace) {
    ScratchFolder scratch;
    fs::path file = scratch / "access-policy.json";
    Policy old_policy = policy_with(true, false, {"com.example.app"}, {}, {});
    ASSERT_TRUE(q0rv::save_policy(file, old_policy).has_value());

    // Writing stops part-way (this process may write only a few bytes to any file): the system's text, the old
    // policy, and no temporary file left behind. The limit holds only in a child process.
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit tiny{16, 16};
        ::signal(SIGXFSZ, SIG_IGN);
        if (::setrlimit(RLIMIT_FSIZE, &tiny) != 0) _exit(3);
        auto saved = q0rv::save_policy(file, policy_with(false, true, {"com.example.other"}, {"/a"}, {"/b"}));
        std::string text = saved ? "saved" : saved.error();
        (void)!::write(answer[1], text.data(), text.size());
        _exit(0);
    }
    ::close(answer[1]);
    std::string printed = read_until_closed(answer[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(printed, "File too large");
    EXPECT_EQ(q0rv::load_policy(file).value(), old_policy);
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"access-policy.json"});

    // The rename fails where a folder stands in the file's place; the temporary file goes too.
    fs::path taken = scratch / "taken";
    fs::create_directories(taken / "access-policy.json" / "inside");
    auto renamed = q0rv::save_policy(taken / "access-policy.json", Policy{});
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), "Is a directory");
    EXPECT_EQ(names_in(taken), std::vector<std::string>{"access-policy.json"});

    // The folder cannot be created where a file stands.
    write_file(scratch / "plain", "x");
    auto under_file = q0rv::save_policy(scratch / "plain" / "access-policy.json", Policy{});
    ASSERT_FALSE(under_file.has_value());
    EXPECT_FALSE(under_file.error().empty());

    // A path that is not UTF-8 text cannot be written into the file; nothing is touched.
    auto not_text = q0rv::save_policy(file, policy_with(false, false, {}, {"/tmp/\xFF"}, {}));
    ASSERT_FALSE(not_text.has_value());
    EXPECT_EQ(not_text.error(), q0rv::kInvalidPath);
    EXPECT_EQ(q0rv::load_policy(file).value(), old_policy);
}

// The rename is the moment the new policy takes effect: a failure after it (the folder cannot be opened to flush it)
// is reported, not answered as a failed save while the new policy is already in force.
TEST(PolicyFile, ASaveIsDoneOnceTheNewFileIsInPlace) {
    constexpr uid_t kNobody = 65534;
    ScratchFolder scratch;
    // A folder that may be written and searched but not read: the temporary file and the rename succeed, opening
    // the folder itself does not. Root reads any folder, so a root run saves as an ordinary user.
    const bool root = ::geteuid() == 0;
    fs::path folder = root ? fs::path("/tmp") / ("q0rv-access-flush-" + std::to_string(::getpid())) : scratch / "c";
    fs::create_directory(folder);
    if (root) ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    fs::path file = folder / "access-policy.json";
    Policy enabled = policy_with(true, false, {}, {}, {});
    fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec);

    int errors[2];
    ASSERT_EQ(::pipe(errors), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(errors[1], STDERR_FILENO);
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) _exit(3);
        _exit(q0rv::save_policy(file, enabled).has_value() ? 0 : 1);
    }
    ::close(errors[1]);
    std::string printed = read_until_closed(errors[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    fs::permissions(folder, fs::perms::owner_all);

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save answered a failure";
    EXPECT_EQ(printed, "Q0RV access policy: Permission denied\n");
    auto loaded = q0rv::load_policy(file);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, enabled);
    if (root) fs::remove_all(folder);
}

// A process that saves in a loop is killed at random moments; whatever moment it was, the file afterwards holds one
// of the two policies whole.
TEST(PolicyFile, SaveKilledAtAnyMomentLeavesTheOldOrTheNewPolicy) {
    constexpr int kKills = 150;
    ScratchFolder scratch;
    fs::path file = scratch / "access-policy.json";
    const auto [small, large] = small_and_large();
    ASSERT_TRUE(q0rv::save_policy(file, small).has_value());

    std::mt19937 random(20240611);
    int saw_small = 0, saw_large = 0;
    for (int round = 0; round < kKills; ++round) {
        int cycles[2];
        ASSERT_EQ(::pipe(cycles), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(cycles[0]);
            for (;;) {
                if (!q0rv::save_policy(file, large) || !q0rv::save_policy(file, small)) _exit(2);
                char done = 1;
                (void)!::write(cycles[1], &done, 1);
            }
        }
        ::close(cycles[1]);
        // Two finished cycles tell how long one takes on this machine now; the kill lands within two more, so it
        // can fall into any phase however fast or slow saving is (a sanitizer build is many times slower).
        char done = 0;
        ASSERT_EQ(::read(cycles[0], &done, 1), 1);
        auto first = std::chrono::steady_clock::now();
        ASSERT_EQ(::read(cycles[0], &done, 1), 1);
        auto cycle = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - first);
        std::uniform_int_distribution<std::int64_t> delay(0, std::max<std::int64_t>(1, 2 * cycle.count()));
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        ::close(cycles[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process stopped on its own in round " << round;

        auto loaded = q0rv::load_policy(file);
        ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error();
        ASSERT_TRUE(*loaded == small || *loaded == large) << "round " << round;
        (*loaded == small ? saw_small : saw_large)++;
    }
    // Both outcomes occurred, so the kills did land while saving was under way.
    EXPECT_GT(saw_small, 0);
    EXPECT_GT(saw_large, 0);
}

} // namespace
