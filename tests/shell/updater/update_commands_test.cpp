// The two self-update commands end to end: the dispatcher, the pending update and its lock, the progress messages,
// the updater against a real HTTPS server, and the installation into a temporary application folder.

#include "framework/runtime.h"
#include "src/shell/dispatch.h"
#include "src/shell/updates.h"
#include "support/fakes.h"
#include "shell/updater/https_server.h"
#include "shell/updater/release_kit.h"
#include "shell/updater/temporary_folder.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace {

using namespace updater_test;
using testing_support::FakeApp;
using testing_support::FakeWebview;
namespace fs = std::filesystem;

constexpr std::string_view kUnavailable = "Updates are unavailable in this build.";
constexpr std::string_view kCheckFirst = "Check for updates before installing.";

// The fixed seed makes the same size give the same bytes in each run, while another seed gives a
// different archive of equal size.
Bytes random_bytes(std::size_t size, unsigned seed = 7) {
    std::mt19937_64 generator(seed);
    Bytes bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

// A file that cannot be opened gives an empty string, so a comparison with the expected text fails
// without an exception.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A missing percent becomes an explicit null, since the first message of a download has the key
// with no number.
fw::json downloading(std::string_view version, std::optional<int> percent) {
    return {{"phase", "downloading"}, {"version", version}, {"percent", percent ? fw::json(*percent) : nullptr}};
}
fw::json verifying(std::string_view version) {
    return {{"phase", "verifying"}, {"version", version}};
}

// Messages that reached the page through a call's channel, in the order sent.
class PageChannel {
public:
    // Both lists grow under one lock, so a reader sees them in step, with the parsed form and the
    // raw text of a message at the same index. The text is kept because member order and spacing
    // are lost once it is parsed.
    void record(const std::string& text) {
        std::lock_guard lock(mutex_);
        messages_.push_back(fw::json::parse(text));
        texts_.push_back(text);
    }
    // Returns a copy, so the caller can go through it without the lock while more messages arrive.
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::vector<fw::json> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<fw::json> messages_;
    std::vector<std::string> texts_;
};

// One command in flight. The answer can be taken once only, because reading it uses up the future;
// the channel can be read at any time, also before the answer.
struct Running {
    std::future<fw::Result<fw::json>> answer;
    std::shared_ptr<PageChannel> channel;

    // The answer; a failure of the test when none came in time.
    fw::Result<fw::json> get() {
        // A command that never answers becomes an ordinary error here, so the test fails with a
        // message instead of hanging.
        if (answer.wait_for(kHangGuard) != std::future_status::ready) return fw::fail("no answer in time");
        return answer.get();
    }
};

// Each test gets its own folder, HTTPS server, signing key and fake application at version 2.0.11.
// A test publishes a release on the server, sends commands through the real dispatcher, and then
// looks at the answer, the page's messages, the server's request counts, the pending update and
// the files in the application folder.
class UpdateCommandsTest : public ::testing::Test {
protected:
    UpdateCommandsTest() : server(folder.path()), table(q0rv::update_commands()) {
        ::setenv("NO_PROXY", "127.0.0.1", 1);
        ::setenv("no_proxy", "127.0.0.1", 1);
        // The settings must be complete before the updater is made from this context below. They
        // point at the local server and carry this fixture's public key, so a release signed by
        // any other key is refused, and the version in the signature has to match the announced
        // one.
        fw::Context& context = app.mutable_context();
        context.product_name = "Q0RV";
        context.version_text = "2.0.11";
        context.package.version = *fw::Version::parse("2.0.11");
        context.plugin_settings["updater"] = {{"endpoints", {server.url("/releases/latest.json")}},
                                              {"pubkey", key.public_key_setting()},
                                              {"requireSignedVersion", true}};
        // The commands work on this same object, which lets tests look at the pending update and
        // hold its lock.
        app.registry().manage(pending);
        register_updater();
        page = std::make_shared<FakeWebview>(app, "main", "app://localhost/index.html");

        // An installed application to replace. Its resources folder starts empty, but it has to
        // exist, because an install refuses a folder without it.
        fs::create_directories(app_folder() / "resources");
        std::ofstream(app_folder() / "q0rv") << "#!/bin/sh\n# version 2.0.11\n";
        fs::permissions(app_folder() / "q0rv", fs::perms(0755));
    }
    fs::path app_folder() const { return folder.path() / "app"; }

    void register_updater() {
        fw::UpdaterOptions options;
        options.ca_file = server.ca_file();
        // Records the restart instead of starting a process. The lock is probed inside the
        // callback, because the question is whether it is free at the moment of the restart and
        // not some time after it.
        options.relaunch = [this](const fw::Installation& installation) -> fw::Result<> {
            std::lock_guard lock(relaunch_mutex);
            relaunched.push_back(installation.arguments);
            lock_free_at_relaunch.push_back(lock_is_free());
            return {};
        };
        // The arguments stand for the command line of the running application; a restart is
        // expected to pass them on unchanged.
        fw::Installation installation{app_folder() / "q0rv", {"q0rv", "--guest"}};
        app.registry().manage(std::make_shared<fw::AppUpdater>(app.context(), installation, options));
    }

    // Whether another task can take the pending update's lock right now.
    bool lock_is_free() {
        // The promise is shared with the task, which may still be waiting for the lock after this
        // function has timed out and returned.
        auto taken = std::make_shared<std::promise<void>>();
        auto result = taken->get_future();
        // The coroutine takes its state as parameters, which are copied into its frame. Captures
        // would live in the temporary lambda, which is gone by the time the coroutine resumes.
        app.runtime().spawn([](std::shared_ptr<q0rv::PendingUpdate> state,
                               std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
            auto guard = co_await state->lock.lock();
            done->set_value();
        }(pending, taken));
        // A lock that stays held shows up as a timeout and gives false.
        return result.wait_for(kHangGuard) == std::future_status::ready;
    }

    // Sends one command the way the page would and returns without waiting for it. The responder
    // fills the future, and the channel collects progress, so a test can start a second command
    // while the first still runs.
    Running run(const std::string& command, fw::json arguments) {
        auto channel = std::make_shared<PageChannel>();
        auto promise = std::make_shared<std::promise<fw::Result<fw::json>>>();
        Running running{promise->get_future(), channel};
        fw::Call call;
        call.command = command;
        call.payload.body = std::move(arguments);
        call.webview = page;
        // The lambda shares ownership of the promise, so a late answer still has somewhere to go
        // when the test has stopped waiting.
        call.responder = fw::Responder([promise](fw::Result<fw::json> result) { promise->set_value(result); });
        // Only the reference that prepare() passes is accepted; any other value makes opening the
        // channel fail.
        call.open_channel = [channel](const fw::json& reference) -> fw::Result<fw::Channel> {
            if (reference != "__CHANNEL__:1") return fw::fail("expected a channel made by the page");
            return fw::Channel(1, [channel](std::uint64_t, const std::string& text) { channel->record(text); });
        };
        // True means that the table knows the command, not that it succeeded. Refused arguments
        // also pass here and come back through the responder.
        EXPECT_TRUE(q0rv::dispatch(table, call, app.runtime()));
        return running;
    }
    Running prepare() { return run("prepare_desktop_update", {{"onProgress", "__CHANNEL__:1"}}); }
    Running install(std::string version) { return run("install_desktop_update", {{"version", version}}); }

    // Serves the archive and a manifest that points at it. The announced version and the signed
    // version are separate, so a test can make them disagree.
    void publish(std::string_view version, const Bytes& archive, const SigningKey& signer,
                 std::string_view signed_version, Route archive_route = {}) {
        // Only the body is set here; piece size, chunked transfer or a gate chosen by the caller
        // stay as given.
        archive_route.body = std::string(archive.begin(), archive.end());
        server.route("/releases/archive.tar.gz", std::move(archive_route));
        server.route("/releases/latest.json", {200,
                                               manifest(version, server.url("/releases/archive.tar.gz"),
                                                        signer.sign_release(archive, signed_version)),
                                               "application/json"});
    }
    void publish(std::string_view version, const Bytes& archive, Route archive_route = {}) {
        publish(version, archive, key, version, std::move(archive_route));
    }
    // Counts requests, not finished downloads, so one answered with 404 counts too.
    int downloads() const { return server.requests("/releases/archive.tar.gz"); }

    // What is pending, read while holding the lock like the commands do.
    std::optional<std::string> pending_version() {
        // Taking the lock also waits for a command that still holds it, so the value read is a
        // settled one. Nothing pending gives nullopt.
        auto version = std::make_shared<std::promise<std::optional<std::string>>>();
        auto result = version->get_future();
        app.runtime().spawn([](std::shared_ptr<q0rv::PendingUpdate> state,
                               std::shared_ptr<std::promise<std::optional<std::string>>> out) -> asio::awaitable<void> {
            auto guard = co_await state->lock.lock();
            out->set_value(state->pending ? std::optional(state->pending->release.version) : std::nullopt);
        }(pending, version));
        EXPECT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
        return result.get();
    }

    // The order of these members matters: the server is built from the folder's path, so the
    // folder comes first, and as members are destroyed in reverse it is removed after the server
    // is gone.
    TemporaryFolder folder;
    FakeApp app;
    HttpsServer server;
    SigningKey key;
    std::shared_ptr<q0rv::PendingUpdate> pending = std::make_shared<q0rv::PendingUpdate>();
    std::vector<q0rv::CommandRow> table;
    std::shared_ptr<FakeWebview> page;

    // Guards the two lists below while the restart callback fills them.
    std::mutex relaunch_mutex;
    std::vector<std::vector<std::string>> relaunched;
    std::vector<bool> lock_free_at_relaunch;
};

TEST_F(UpdateCommandsTest, WithoutAnUpdaterEntryPrepareIsUnavailableAtOnceEvenWhileTheLockIsHeld) {
    app.mutable_context().plugin_settings.erase("updater");
    auto guard_taken = std::make_shared<std::promise<void>>();
    auto release_guard = std::make_shared<std::promise<void>>();
    auto taken = guard_taken->get_future();
    // Holds the lock on a thread of its own until the test lets it go.
    std::thread holder([&, release = release_guard->get_future()]() mutable {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto guard = co_await pending->lock.lock();
                guard_taken->set_value();
                // A plain blocking wait keeps the guard alive until the test releases it.
                release.wait();
            },
            asio::detached);
        io.run();
    });
    // Without this wait the command could run before the lock is taken, and the test would prove
    // nothing.
    ASSERT_EQ(taken.wait_for(kHangGuard), std::future_status::ready);

    Running prepared = prepare();
    auto answer = prepared.get();
    // A success is turned into an empty text, so one comparison covers both an unexpected success
    // and a wrong message.
    EXPECT_EQ(answer ? "" : answer.error(), kUnavailable);
    EXPECT_TRUE(prepared.channel->messages().empty());
    EXPECT_EQ(server.requests("/releases/latest.json"), 0);

    // The lock is released before the install, which needs it. With nothing pending, even the
    // version that is running is refused.
    release_guard->set_value();
    holder.join();
    auto installed = install("2.0.11").get();
    EXPECT_EQ(installed ? "" : installed.error(), kCheckFirst);
}

TEST_F(UpdateCommandsTest, MissingOrMalformedArgumentsAreRefusedBeforeAnyStep) {
    struct Case {
        std::string command;
        fw::json arguments;
    };
    // Each command is tried once with its argument missing and once with a number where the
    // channel reference or the version text belongs.
    const std::vector<Case> cases = {
        {"prepare_desktop_update", fw::json::object()},
        {"prepare_desktop_update", {{"onProgress", 7}}},
        {"install_desktop_update", fw::json::object()},
        {"install_desktop_update", {{"version", 2}}},
    };
    // A newer release is on offer, so the request count of 0 at the end shows that the refusal
    // came before the check.
    publish("2.1.0", random_bytes(1'000));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.arguments.dump());
        auto answer = run(test.command, test.arguments).get();
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with("Command " + test.command)) << answer.error();
    }
    EXPECT_EQ(server.requests("/releases/latest.json"), 0);
}

TEST_F(UpdateCommandsTest, PrepareDownloadsANewerReleaseWithProgressAndHoldsItVerified) {
    // Random bytes are no gzip tar, yet prepare accepts them: it checks the signature and leaves
    // unpacking to the install.
    const Bytes archive = random_bytes(1'000'000);
    // A piece of 4,096 bytes is about 0.4 percent of the body, so several pieces can fall within
    // one percent and must not each send a message.
    publish("2.1.0", archive, Route{.piece_bytes = 4'096});
    Running prepared = prepare();
    auto answer = prepared.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "2.1.0");

    auto messages = prepared.channel->messages();
    // The least expected is the null message, two different percents and the verifying message.
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages.front(), downloading("2.1.0", std::nullopt));
    EXPECT_EQ(messages.back(), verifying("2.1.0"));
    // The page reads the messages as compact text with their members in the record's order.
    EXPECT_EQ(prepared.channel->texts().front(), R"({"phase":"downloading","version":"2.1.0","percent":null})");
    EXPECT_EQ(prepared.channel->texts().back(), R"({"phase":"verifying","version":"2.1.0"})");
    // Starting at -1 lets a first percent of 0 count as a rise.
    int last = -1;
    // Skips the first and last messages, which were checked above and carry no number.
    for (std::size_t index = 1; index + 1 < messages.size(); ++index) {
        const fw::json& message = messages[index];
        ASSERT_EQ(message["phase"], "downloading");
        ASSERT_TRUE(message["percent"].is_number_integer()) << message;
        int percent = message["percent"];
        EXPECT_GT(percent, last) << "sent only on change, in order";
        EXPECT_LE(percent, 99);
        last = percent;
    }
    EXPECT_EQ(last, 99);
    // The upper limit is one null message, the 100 percents from 0 to 99, and one verifying
    // message.
    EXPECT_LE(messages.size(), 102u);
    EXPECT_EQ(pending_version(), "2.1.0");
    // The command has answered and pending_version() has since had the lock, so the archive can be
    // read directly here.
    EXPECT_EQ(pending->pending->archive, archive);
}

TEST_F(UpdateCommandsTest, DownloadWithoutATotalSendsOneNullMessageThenVerifying) {
    // A chunked response announces no length, so no percent can be worked out however many pieces
    // arrive.
    publish("2.1.0", random_bytes(200'000), Route{.chunked = true, .piece_bytes = 4'096});
    Running prepared = prepare();
    auto answer = prepared.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(prepared.channel->messages(),
              (std::vector<fw::json>{downloading("2.1.0", std::nullopt), verifying("2.1.0")}));
}

TEST_F(UpdateCommandsTest, NoNewerReleaseAnswersNullAndEmptiesThePendingUpdate) {
    publish("2.1.0", random_bytes(1'000));
    ASSERT_TRUE(prepare().get());
    // The server now offers the version that is already running, which is not newer. The answer is
    // a success holding null, and the 2.1.0 held from the first prepare is dropped.
    publish("2.0.11", random_bytes(1'000));
    Running prepared = prepare();
    auto answer = prepared.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_TRUE(prepared.channel->messages().empty());
    auto installed = install("2.1.0").get();
    EXPECT_EQ(installed ? "" : installed.error(), kCheckFirst);
}

TEST_F(UpdateCommandsTest, FailedCheckKeepsThePendingUpdateSoItCanStillBeInstalled) {
    // This test goes on to install, so the archive has to be a real one and not random bytes.
    publish("2.1.0", tar_gz(application_entries("2.1.0")));
    ASSERT_TRUE(prepare().get());
    // The check fails before it is known what the server offers, so there is no reason to drop the
    // update already held, and the install below still works from it.
    server.route("/releases/latest.json", {500, "down", "text/plain"});
    auto answer = prepare().get();
    EXPECT_EQ(answer ? "" : answer.error(), "Update check request failed with status: `500 Internal Server Error`");
    EXPECT_EQ(pending_version(), "2.1.0");
    auto installed = install("2.1.0").get();
    EXPECT_TRUE(installed) << installed.error();
    EXPECT_EQ(relaunched.size(), 1u);
}

TEST_F(UpdateCommandsTest, SameVersionAndSignatureIsNotDownloadedAgain) {
    const Bytes archive = random_bytes(50'000);
    publish("2.1.0", archive);
    ASSERT_TRUE(prepare().get());
    // The manifest is fetched again and compared, but since version and signature text both match,
    // the held archive is reused: two manifest requests, one download and no progress messages.
    Running again = prepare();
    auto answer = again.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "2.1.0");
    EXPECT_TRUE(again.channel->messages().empty());
    EXPECT_EQ(downloads(), 1);
    EXPECT_EQ(server.requests("/releases/latest.json"), 2);
}

TEST_F(UpdateCommandsTest, SameVersionWithAnotherSignatureIsDownloadedAgainAfterThePendingOneIsDropped) {
    const Bytes archive = random_bytes(50'000);
    publish("2.1.0", archive);
    ASSERT_TRUE(prepare().get());

    // Re-signed (another trusted comment, so another signature text), and its download fails.
    const Bytes rebuilt = random_bytes(50'000, 8);
    server.route("/releases/archive.tar.gz", Route{.status = 404});
    server.route("/releases/latest.json",
                 {200, manifest("2.1.0", server.url("/releases/archive.tar.gz"), key.sign_release(rebuilt, "2.1.0")),
                  "application/json"});
    Running prepared = prepare();
    auto answer = prepared.get();
    EXPECT_EQ(answer ? "" : answer.error(), "Download request failed with status: `404 Not Found`");
    EXPECT_EQ(downloads(), 2);
    // The first message goes out before the download has succeeded, so a 404 still leaves one null
    // message and nothing after it.
    EXPECT_EQ(prepared.channel->messages(), (std::vector<fw::json>{downloading("2.1.0", std::nullopt)}));
    // The old update is gone although the new one never arrived, because it is dropped before the
    // download starts.
    EXPECT_EQ(pending_version(), std::nullopt);
    auto installed = install("2.1.0").get();
    EXPECT_EQ(installed ? "" : installed.error(), kCheckFirst);
}

TEST_F(UpdateCommandsTest, SecondPrepareAtOnceWaitsThenReusesWithoutADownload) {
    auto gate = std::make_shared<Gate>();
    // The gate stops the body halfway, which keeps the first prepare inside its download, and so
    // holding the lock, for as long as the test needs.
    publish("2.1.0", random_bytes(200'000), Route{.hold_second_half = gate});
    Running first = prepare();
    // Once the archive has been requested, the first command surely has the lock; starting the
    // second earlier would leave their order to chance.
    ASSERT_TRUE(server.wait_for_requests("/releases/archive.tar.gz", 1));

    Running second = prepare();
    // The second waits for the lock that the first holds across its download.
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    // Polls until the second command is queued, with a deadline so that a missing waiter fails the
    // assertion below instead of looping forever.
    while (pending->lock.waiting() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(pending->lock.waiting(), 1u);
    // Still one manifest request: the second command waits for the lock before its check, not
    // after it.
    EXPECT_EQ(server.requests("/releases/latest.json"), 1);

    server.open(*gate);
    auto first_answer = first.get();
    auto second_answer = second.get();
    ASSERT_TRUE(first_answer) << first_answer.error();
    ASSERT_TRUE(second_answer) << second_answer.error();
    EXPECT_EQ(*first_answer, "2.1.0");
    EXPECT_EQ(*second_answer, "2.1.0");
    EXPECT_EQ(downloads(), 1);
    // After its wait the second command makes a check of its own, finds the same version and
    // signature, and answers without a download or a message.
    EXPECT_EQ(server.requests("/releases/latest.json"), 2);
    EXPECT_FALSE(first.channel->messages().empty());
    EXPECT_TRUE(second.channel->messages().empty());
}

TEST_F(UpdateCommandsTest, RefusedReleaseLeavesNothingPendingEvenWhenAnotherWasHeld) {
    const Bytes held = random_bytes(20'000, 1);
    const Bytes archive = random_bytes(20'000, 2);
    Bytes tampered = archive;
    // One flipped bit in the middle keeps the size the same, so only the signature check can
    // notice the change.
    tampered[10'000] ^= 1;
    SigningKey other_key;
    struct Case {
        std::string name;
        const Bytes* served;
        const SigningKey* signer;
        std::string signed_version;
        std::string error;
    };
    // Each case breaks one thing only: the key, the served bytes, or the version inside the
    // signature.
    const std::vector<Case> cases = {
        {"signed by another key", &archive, &other_key, "2.2.0", "The update was signed with another key."},
        {"tampered archive", &tampered, &key, "2.2.0", "The update signature does not match the archive."},
        {"signed for another version", &archive, &key, "2.1.0", "The update signature was not made for version 2.2.0."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Each round starts with a good 2.1.0 in hand, so the empty state afterwards shows that
        // the refused 2.2.0 pushed it out and did not bring it back.
        publish("2.1.0", held);
        ASSERT_TRUE(prepare().get());
        ASSERT_EQ(pending_version(), "2.1.0");

        // The manifest's signature is over the genuine archive; the server may serve other bytes.
        server.route("/releases/archive.tar.gz", {200, std::string(test.served->begin(), test.served->end())});
        server.route("/releases/latest.json", {200,
                                               manifest("2.2.0", server.url("/releases/archive.tar.gz"),
                                                        test.signer->sign_release(archive, test.signed_version)),
                                               "application/json"});
        Running prepared = prepare();
        auto answer = prepared.get();
        EXPECT_EQ(answer ? "" : answer.error(), test.error);
        EXPECT_EQ(pending_version(), std::nullopt);
        auto messages = prepared.channel->messages();
        ASSERT_FALSE(messages.empty());
        // The refusal comes only after the whole download, even for a wrong key, so verifying is
        // the last message in all three cases.
        EXPECT_EQ(messages.back(), verifying("2.2.0")) << "no message after the failure";
    }
}

TEST_F(UpdateCommandsTest, InstallOfAnyOtherVersionTextIsRefusedAndKeepsThePendingUpdate) {
    publish("2.1.0", tar_gz(application_entries("2.1.0")));
    ASSERT_TRUE(prepare().get());
    // The version is compared as text, not by meaning: a leading v, build metadata or a trailing
    // space is enough for a refusal, even where the version numbers agree.
    for (std::string other : {"v2.1.0", "2.1.0+build.1", "2.1.1", "2.1.0 ", "", "2.0.11"}) {
        SCOPED_TRACE(other);
        auto installed = install(other).get();
        EXPECT_EQ(installed ? "" : installed.error(), kCheckFirst);
    }
    EXPECT_EQ(pending_version(), "2.1.0");
    EXPECT_TRUE(relaunched.empty());
    // The old script is still in place, so the refusals did not touch the application folder.
    EXPECT_EQ(read_file(app_folder() / "q0rv"), "#!/bin/sh\n# version 2.0.11\n");
}

TEST_F(UpdateCommandsTest, InstallReplacesTheApplicationAndRestartsWithTheLockFree) {
    publish("2.1.0", tar_gz(application_entries("2.1.0")));
    ASSERT_TRUE(prepare().get());
    auto installed = install("2.1.0").get();
    ASSERT_TRUE(installed) << installed.error();

    // Both files are compared with the archive's content, which shows that the folder was replaced
    // as a whole and not just the executable.
    EXPECT_EQ(read_file(app_folder() / "q0rv"), application_entries("2.1.0")[0].content);
    EXPECT_EQ(read_file(app_folder() / "resources" / "index.html"), "<p>version 2.1.0</p>\n");
    ASSERT_EQ(relaunched.size(), 1u);
    EXPECT_EQ(relaunched[0], (std::vector<std::string>{"q0rv", "--guest"}));
    // The restart callback could take the lock, so the install had already let go of it by then.
    EXPECT_EQ(lock_free_at_relaunch, std::vector<bool>{true});
    EXPECT_EQ(pending_version(), std::nullopt);
    // A finished install uses up the pending update, so the same version needs a new prepare.
    auto again = install("2.1.0").get();
    EXPECT_EQ(again ? "" : again.error(), kCheckFirst);
}

TEST_F(UpdateCommandsTest, FailedInstallKeepsThePendingUpdateForAnotherTry) {
    publish("2.1.0", tar_gz(application_entries("2.1.0")));
    ASSERT_TRUE(prepare().get());
    // This works without a recursive remove because the fixture leaves the folder empty.
    fs::remove(app_folder() / "resources");
    const std::string refusal = "The application folder " + app_folder().string() +
                                " does not hold the application's resources/ folder, so it is not replaced.";
    // The second attempt shows that the first failure neither used up the held archive nor changed
    // the reason for the refusal.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto installed = install("2.1.0").get();
        EXPECT_EQ(installed ? "" : installed.error(), refusal);
        EXPECT_EQ(pending_version(), "2.1.0");
    }
    // Restoring the folder is enough: the third attempt installs from the archive already held,
    // with no new prepare.
    fs::create_directories(app_folder() / "resources");
    auto installed = install("2.1.0").get();
    EXPECT_TRUE(installed) << installed.error();
    EXPECT_EQ(relaunched.size(), 1u);
}

TEST_F(UpdateCommandsTest, InstallVerifiesTheHeldBytesAgain) {
    publish("2.1.0", tar_gz(application_entries("2.1.0")));
    ASSERT_TRUE(prepare().get());
    ASSERT_EQ(pending_version(), "2.1.0");
    // The bytes change after prepare has verified them, so the error below can only come from a
    // second check made by the install.
    pending->pending->archive.back() ^= 1; // no command runs now, so nothing else holds the state
    auto installed = install("2.1.0").get();
    EXPECT_EQ(installed ? "" : installed.error(), "The update signature does not match the archive.");
    EXPECT_EQ(pending_version(), "2.1.0");
    EXPECT_TRUE(relaunched.empty());
    EXPECT_EQ(read_file(app_folder() / "q0rv"), "#!/bin/sh\n# version 2.0.11\n");
}

TEST_F(UpdateCommandsTest, ArchiveReachingOutsideIsRefusedAtInstallAndTheOldFolderStays) {
    auto entries = application_entries("2.1.0");
    // Taken relative to the application folder, this name would land in the test's own folder
    // beside it, which is where the test looks for it afterwards.
    entries.push_back({"../escaped", "x"});
    publish("2.1.0", tar_gz(entries));
    // Prepare succeeds because the signature over this archive is genuine; the names inside are
    // judged only at install.
    ASSERT_TRUE(prepare().get());
    auto installed = install("2.1.0").get();
    EXPECT_EQ(installed ? "" : installed.error(), "The update archive names a file outside its folder: ../escaped");
    EXPECT_FALSE(fs::exists(folder.path() / "escaped"));
    // The bad entry comes last, after a complete set of good ones, yet none of those reach the
    // application folder either.
    EXPECT_EQ(read_file(app_folder() / "q0rv"), "#!/bin/sh\n# version 2.0.11\n");
    EXPECT_EQ(pending_version(), "2.1.0");
    EXPECT_TRUE(relaunched.empty());
}

} // namespace
