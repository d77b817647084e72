// The application updater against a real HTTPS server on loopback: check, download, verify, install, restart.

#include "framework/updater/manifest.h"
#include "framework/updater/updater.h"
#include "support/fakes.h"
#include "shell/updater/https_server.h"
#include "shell/updater/release_kit.h"
#include "shell/updater/temporary_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace updater_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous bound for checks that are expected to finish. The test of a stalled check passes 300 ms
// instead, as waiting out this one would take 15 seconds.
constexpr auto kTestCheckTimeout = 15s;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// in the caller's comparison and not as an exception.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Creates missing parent folders and replaces existing content. The mode is set explicitly
// afterwards, so the umask of the test run has no influence on it.
void write_file(const fs::path& path, std::string_view content, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode changes.
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, mode);
}

// The fixed seed gives the same bytes for the same size on each run, so a failure can be repeated.
// Each byte is the low eight bits of one 64-bit draw.
Bytes random_bytes(std::size_t size) {
    std::mt19937_64 generator(42);
    Bytes bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

std::string as_string(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Every file and folder below `root` with its content, links as their targets: a whole folder, compared at once.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keyed by relative path and sorted, so two snapshots compare equal whatever order the file
    // system lists entries in. Modes are not recorded; the install test checks those separately.
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(entry.path(), root).string();
        // The link test has to come first, because is_directory() follows links and would record a
        // link to a folder as a plain folder. The iterator does not descend into linked folders by
        // default.
        if (entry.is_symlink())
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name] = "folder";
        else
            entries[name] = read_file(entry.path());
    }
    return entries;
}

// Each test gets its own scratch folder, server, key and context. Tests publish routes and adjust
// the context first, then call updater(), which builds from the state at that moment.
class UpdaterTest : public ::testing::Test {
protected:
    UpdaterTest() : server(folder.path()) {
        // A proxy of the environment must not stand between the updater and the loopback server.
        ::setenv("NO_PROXY", "127.0.0.1", 1);
        ::setenv("no_proxy", "127.0.0.1", 1);
        // The running version is 2.0.11 both as text and in parsed form. Tests publish 2.1.0 when
        // they need a release that counts as newer.
        context.product_name = "Q0RV";
        context.version_text = "2.0.11";
        context.package.version = *fw::Version::parse("2.0.11");
        // settings() reads the server's address and the key, so it can run only here in the body,
        // once all members are constructed.
        context.plugin_settings["updater"] = settings();
    }

    // A complete, valid configuration. Tests for other configurations start from it and change
    // single members in the context.
    fw::json settings() const {
        return {{"endpoints", {server.url("/releases/latest.json")}},
                {"pubkey", key.public_key_setting()},
                {"requireSignedVersion", true}};
    }

    // Builds from the context as it is now, so a change to plugin_settings made after this call
    // does not reach the returned updater.
    fw::Updater updater(std::chrono::milliseconds check_timeout = kTestCheckTimeout,
                        std::optional<fs::path> ca_file = std::nullopt, bool trust_test_authority = true) {
        fw::UpdaterOptions options;
        // Without trust in the test authority the option stays empty and the ca_file argument is
        // ignored. With trust, an explicit file wins over the server's own authority file.
        options.ca_file = trust_test_authority ? std::optional(ca_file.value_or(server.ca_file())) : std::nullopt;
        fw::AppUpdater app_updater(context, installation(), options);
        auto built = app_updater.build(check_timeout);
        EXPECT_TRUE(built) << built.error();
        return std::move(*built);
    }

    // Publishes `version` with its archive, signed by `signer` for `signed_version`.
    void publish(std::string_view version, const Bytes& archive, const SigningKey& signer,
                 std::string_view signed_version, Route archive_route = {}) {
        // Only the body is overwritten. Status, piece size, chunking and holds stay as the caller
        // set them in the route.
        archive_route.body = as_string(archive);
        server.route("/releases/archive.tar.gz", std::move(archive_route));
        publish_manifest(
            manifest(version, server.url("/releases/archive.tar.gz"), signer.sign_release(archive, signed_version)));
    }
    // The ordinary case: signed by the fixture's key, whose public half is in the settings, for
    // the same version that the manifest announces.
    void publish(std::string_view version, const Bytes& archive, Route archive_route = {}) {
        publish(version, archive, key, version, std::move(archive_route));
    }
    // Loops call this repeatedly for one path and rely on the newest route replacing the previous
    // one.
    void publish_manifest(std::string text) {
        server.route("/releases/latest.json", {200, std::move(text), "application/json"});
    }

    // The last argument contains a space, so a relaunch that joined or split its arguments would
    // be noticed.
    fw::Installation installation() const { return {app_folder() / "q0rv", {"q0rv", "--flag", "two words"}}; }
    fs::path app_folder() const { return folder.path() / "app"; }
    // Builds the folder that install replaces. The resources folder is required: install refuses
    // an application folder without one.
    void make_old_application() {
        write_file(app_folder() / "q0rv", "#!/bin/sh\n# version 2.0.11\n", fs::perms(0755));
        // The new release has no file of this name, so finding it after an install would mean that
        // the folders were merged instead of swapped.
        write_file(app_folder() / "resources" / "old.html", "<p>old</p>\n");
        fs::permissions(app_folder(), fs::perms(0755));
    }

    // Declaration order matters: the server's constructor uses the folder's path, and destruction
    // in reverse order ends the server before its folder goes.
    TemporaryFolder folder;
    HttpsServer server;
    SigningKey key;
    fw::Context context;
};

TEST_F(UpdaterTest, NewerReleaseIsDownloadedChunkByChunkWithItsTotalAndVerifies) {
    // 300,000 bytes in pieces of 8,192 make 37 pieces. The test asks only for more than one chunk,
    // since the transport may join or split pieces on the way.
    const Bytes archive = random_bytes(300'000);
    publish("2.1.0", archive, Route{.piece_bytes = 8'192});
    fw::Updater checked = updater();

    auto found = checked.check();
    ASSERT_TRUE(found) << found.error();
    // The answer has two layers: the result holds an error or an optional, and an empty optional
    // means that no newer release exists. Both need checking before the double dereference.
    ASSERT_TRUE(found->has_value());
    const fw::UpdateRelease& release = **found;
    EXPECT_EQ(release.version, "2.1.0");
    EXPECT_EQ(release.url, server.url("/releases/archive.tar.gz"));
    // Relies on signing being repeatable: signing the same archive for the same version again must
    // give the text already in the manifest.
    EXPECT_EQ(release.signature, key.sign_release(archive, "2.1.0"));

    std::uint64_t received = 0;
    int chunks = 0, finished = 0;
    bool total_always_announced = true, finished_after_chunks = true;
    fw::DownloadEvents events{
        [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
            // The callback gets the size of this chunk, not a running count, so the sum has to
            // reach the archive's size.
            received += bytes;
            ++chunks;
            // Once false this stays false, so a single chunk with a missing or different total
            // fails the test. An absent total compares unequal to any size.
            total_always_announced = total_always_announced && total == archive.size();
            // Each chunk must arrive while the finish count is still zero, which proves that the
            // finish event comes last.
            finished_after_chunks = finished_after_chunks && finished == 0;
        },
        [&] { ++finished; },
    };
    auto downloaded = checked.download(release, events);
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(*downloaded, archive);
    EXPECT_EQ(received, archive.size());
    EXPECT_GT(chunks, 1);
    EXPECT_TRUE(total_always_announced);
    EXPECT_TRUE(finished_after_chunks);
    EXPECT_EQ(finished, 1);
    auto verified = checked.verify(release, *downloaded);
    EXPECT_TRUE(verified) << verified.error();
}

TEST_F(UpdaterTest, ReleasesAreComparedAsSemanticVersionsWithTheRunningOne) {
    struct Case {
        std::string announced;
        bool newer;
    };
    // Several rows separate number order from text order: as text, 2.0.100 would sort before
    // 2.0.11 and 2.0.9 after it. A pre-release ranks below its own version, so 2.0.11-rc.1 is
    // older while 2.0.12-rc.1 is newer. Build metadata does not count, so 2.0.11+build.7 equals
    // the running version.
    const std::vector<Case> cases = {
        {"2.0.12", true},          {"2.1.0", true},        {"3.0.0", true},       {"10.0.0", true},
        {"2.0.100", true},         {"2.1.0-beta.1", true}, {"2.0.12-rc.1", true}, {"2.0.11", false},
        {"2.0.11+build.7", false}, {"2.0.11-rc.1", false}, {"2.0.10", false},     {"2.0.9", false},
        {"1.99.99", false},        {"0.0.1", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.announced);
        // Nothing is published at this archive address, yet the check succeeds: it reads the
        // manifest only and leaves the archive and its signature to the later steps.
        publish_manifest(manifest(test.announced, "https://r.example.com/a.tar.gz", "c2ln"));
        auto found = updater().check();
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->has_value(), test.newer);
        if (found->has_value()) {
            // The announced text comes back unchanged, pre-release part included.
            EXPECT_EQ((*found)->version, test.announced);
        }
    }
}

TEST_F(UpdaterTest, ChunkedBodyHasNoTotal) {
    const Bytes archive = random_bytes(100'000);
    // A chunked answer carries no Content-Length, so the size is unknown until the body ends and
    // the callback must get an empty total.
    publish("2.1.0", archive, Route{.chunked = true, .piece_bytes = 4'096});
    fw::Updater checked = updater();
    auto release = checked.check();
    ASSERT_TRUE(release && *release);

    int chunks = 0;
    bool any_total = false;
    // The finish callback is left empty here, so download must also work when nobody listens for
    // that event.
    auto downloaded = checked.download(**release, {[&](std::uint64_t, std::optional<std::uint64_t> total) {
                                                       ++chunks;
                                                       any_total = any_total || total.has_value();
                                                   },
                                                   {}});
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(*downloaded, archive);
    EXPECT_GT(chunks, 0);
    EXPECT_FALSE(any_total);
}

TEST_F(UpdaterTest, StatusOutsideSuccessFailsWithTheCodeAndItsReason) {
    struct Case {
        int status;
        std::string line;
    };
    // A code with a standard reason is reported with it, while 599 has none and is reported as the
    // bare number.
    const std::vector<Case> cases = {{404, "404 Not Found"},
                                     {500, "500 Internal Server Error"},
                                     {503, "503 Service Unavailable"},
                                     // The server's own phrase ("Status") is not used, as HTTP/2 has none.
                                     {599, "599"}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.status);
        // At this point the manifest is healthy and only the archive answers with the tested
        // status, so the check succeeds and the failure belongs to the download.
        publish("2.1.0", bytes_of("archive"), Route{.status = test.status});
        fw::Updater checked = updater();
        auto release = checked.check();
        ASSERT_TRUE(release && *release);
        bool finished = false;
        auto downloaded = checked.download(**release, {{}, [&] { finished = true; }});
        // A success turns into an empty string, which never equals the expected message. The
        // comparison therefore also fails on unexpected success, without reading an error that is
        // not there.
        EXPECT_EQ(downloaded ? "" : downloaded.error(), "Download request failed with status: `" + test.line + "`");
        EXPECT_FALSE(finished);

        // Now the manifest itself answers with the status. The wording differs from the
        // download's, so a mix-up of the two requests would show.
        server.route("/releases/latest.json", {test.status, "{}", "application/json"});
        auto check = updater().check();
        EXPECT_EQ(check ? "" : check.error(), "Update check request failed with status: `" + test.line + "`");
    }
}

TEST_F(UpdaterTest, StalledCheckEndsAtItsTimeout) {
    server.route("/releases/latest.json", Route{.stall = true});
    // The limit for a check is fixed when the updater is built, and the message repeats it in
    // milliseconds.
    auto check = updater(std::chrono::milliseconds(300)).check();
    EXPECT_EQ(check ? "" : check.error(), "The update check timed out after 300 ms.");
}

TEST_F(UpdaterTest, StalledDownloadEndsAtTheReleasesTimeout) {
    const Bytes archive = random_bytes(50'000);
    auto gate = std::make_shared<Gate>(); // never opened: half the body arrives, then nothing
    // The manifest's route is not held back, so the check completes normally and only the archive
    // stalls.
    publish("2.1.0", archive, Route{.hold_second_half = gate});
    fw::Updater checked = updater();
    auto release = checked.check();
    ASSERT_TRUE(release && *release);
    // The download's limit is a field of the release, not of the updater, so a copy of the found
    // release gets a short one. The 400 ms in the message shows that this limit ended the download
    // and not the 15 seconds of the check.
    fw::UpdateRelease bounded = **release;
    bounded.download_timeout = std::chrono::milliseconds(400);
    auto downloaded = checked.download(bounded, {});
    EXPECT_EQ(downloaded ? "" : downloaded.error(), "The update download timed out after 400 ms.");
}

TEST_F(UpdaterTest, ManifestThatIsNotJsonOrLacksFieldsFailsTheCheck) {
    struct Case {
        std::string body;
        std::string error;
    };
    // The rows follow the order of validation. The second body lacks a version and has an empty
    // archives object, yet the error names the version, so that is examined first. The last row
    // holds only where the tests do not themselves run on linux-riscv64, as the archive would then
    // match.
    const std::vector<Case> cases = {
        {"<html>maintenance</html>", "The release manifest is not valid JSON: The text is not valid JSON."},
        {R"({"archives": {}})", "The release manifest has no text \"version\"."},
        {R"({"version": "2.1.0"})", "The release manifest has no object \"archives\"."},
        {R"({"version": "2.1.0", "archives": {"linux-riscv64": {"url": "https://r.example.com/a", "signature": "c2ln"}}})",
         "Release 2.1.0 has no archive for " + std::string(fw::current_platform()) + "."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.body);
        publish_manifest(test.body);
        auto check = updater().check();
        EXPECT_EQ(check ? "" : check.error(), test.error);
    }
}

TEST_F(UpdaterTest, ServerThatTheTrustStoreDoesNotVouchForIsRefused) {
    publish_manifest(manifest("2.1.0", "https://r.example.com/a.tar.gz", "c2ln"));
    // Without the test authority's file, nothing vouches for the server's certificate.
    auto check = updater(kTestCheckTimeout, std::nullopt, /*trust_test_authority=*/false).check();
    ASSERT_FALSE(check);
    // Only the start is compared, as the rest gives the reason for the failed connection and is
    // not pinned here.
    EXPECT_TRUE(check.error().starts_with("The update check failed: ")) << check.error();
    // The connection is refused during the TLS handshake, before the request is sent, so the
    // server must not have counted one.
    EXPECT_EQ(server.requests("/releases/latest.json"), 0);
}

TEST_F(UpdaterTest, LaterEndpointIsTriedWhenAnEarlierOneFails) {
    publish_manifest(manifest("2.1.0", "https://r.example.com/a.tar.gz", "c2ln"));
    // No route exists for the first address. Two plain strings in braces become a JSON array, not
    // an object, and the assignment has to precede updater().
    context.plugin_settings["updater"]["endpoints"] = {server.url("/missing.json"),
                                                       server.url("/releases/latest.json")};
    auto found = updater().check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "2.1.0");
}

TEST_F(UpdaterTest, VerificationRefusesAnotherKeyTamperedBytesAndAnotherVersion) {
    const Bytes archive = random_bytes(10'000);
    Bytes tampered = archive;
    // Flips one bit in the middle and keeps the size, so only a check over the content can notice
    // it.
    tampered[5000] ^= 0x40;
    SigningKey other_key;
    struct Case {
        std::string name;
        std::string signature;
        // Points to one of the two local arrays above, which outlive the table. It is never null.
        const Bytes* bytes;
        std::string error;
    };
    // The same archive runs through all rows but the tampered one. A genuine signature whose
    // comment names no version fails just like one made for 2.0.12. The last row is the control:
    // its success shows that the refusals come from the altered input and not from the setup.
    const std::vector<Case> cases = {
        {"signed by another key", other_key.sign_release(archive, "2.1.0"), &archive,
         "The update was signed with another key."},
        {"tampered archive", key.sign_release(archive, "2.1.0"), &tampered,
         "The update signature does not match the archive."},
        {"signed for another version", key.sign_release(archive, "2.0.12"), &archive,
         "The update signature was not made for version 2.1.0."},
        {"trusted comment without a version", base64(key.signature_file(archive, "timestamp:1700000000")), &archive,
         "The update signature was not made for version 2.1.0."},
        {"not Base64", "untrusted comment: x", &archive, "The update signature is not valid Base64."},
        {"not a signature file", base64("hello"), &archive, "The update signature is malformed."},
        {"signed for this version", key.sign_release(archive, "2.1.0"), &archive, ""},
    };
    fw::Updater checked = updater();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Built by hand without a check. Verification needs only the version, the signature and
        // the bytes, so no route exists for this address.
        fw::UpdateRelease release{"2.1.0", test.signature, server.url("/a.tar.gz")};
        auto verified = checked.verify(release, *test.bytes);
        EXPECT_EQ(verified ? "" : verified.error(), test.error);
    }
}

TEST_F(UpdaterTest, WithoutTheSignedVersionRequirementAnyAuthenticCommentIsAccepted) {
    context.plugin_settings["updater"]["requireSignedVersion"] = false;
    const Bytes archive = random_bytes(1'000);
    // The signature is genuine but made for 2.0.12, a pairing that the previous test sees refused
    // for release 2.1.0. Only the changed setting makes it pass.
    fw::UpdateRelease release{"2.1.0", key.sign_release(archive, "2.0.12"), server.url("/a.tar.gz")};
    auto verified = updater().verify(release, archive);
    EXPECT_TRUE(verified) << verified.error();
}

TEST_F(UpdaterTest, MalformedSettingsFailTheBuild) {
    struct Case {
        std::string name;
        fw::json settings;
        std::string error;
    };
    // One message covers a list that is missing, empty, not https or not made of texts.
    const std::string endpoints_error = "The updater settings need \"endpoints\": a list of https addresses.";
    // Starts from the valid settings and alters one member, so each error can come only from that
    // member.
    auto changed = [&](const std::string& member, fw::json value) {
        fw::json copy = settings();
        if (value.is_discarded())
            copy.erase(member);
        else
            copy[member] = std::move(value);
        return copy;
    };
    // A discarded value asks for the member to be erased. It cannot be confused with a value under
    // test, as null or an empty list could.
    const fw::json removed(fw::json::value_t::discarded);
    // The key setting is the Base64 form of the whole key file, so the file's own text is refused.
    // Braces around a single value make a one-element list. The last row succeeds, which shows
    // that requireSignedVersion may be left out while the other two members may not.
    const std::vector<Case> cases = {
        {"not an object", fw::json::array(), "The updater settings are not an object."},
        {"no endpoints", changed("endpoints", removed), endpoints_error},
        {"empty endpoints", changed("endpoints", fw::json::array()), endpoints_error},
        {"plain http endpoint", changed("endpoints", {"http://127.0.0.1/latest.json"}), endpoints_error},
        {"endpoint not a text", changed("endpoints", {42}), endpoints_error},
        {"no key", changed("pubkey", removed), "The updater's public key is not valid: \"pubkey\" is not a text"},
        {"key not Base64", changed("pubkey", "not base64!"),
         "The updater's public key is not valid: The text is not standard Base64."},
        {"key file, not its Base64", changed("pubkey", key.public_key_file()),
         "The updater's public key is not valid: The text is not standard Base64."},
        {"key of the wrong shape", changed("pubkey", base64("untrusted comment: x\nAAAA\n")),
         "The updater's public key is not valid: The update public key is malformed."},
        {"requirement not a boolean", changed("requireSignedVersion", "yes"),
         "The updater setting \"requireSignedVersion\" must be true or false."},
        {"without the requirement", changed("requireSignedVersion", removed), ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        context.plugin_settings["updater"] = test.settings;
        // No route is published, and the valid row still builds, so building needs no answer from
        // an endpoint.
        auto built = fw::AppUpdater(context, installation()).build(kTestCheckTimeout);
        EXPECT_EQ(built ? "" : built.error(), test.error);
    }
    // Having no updater entry at all is reported differently from an entry that is not an object.
    context.plugin_settings.erase("updater");
    auto built = fw::AppUpdater(context, installation()).build(kTestCheckTimeout);
    EXPECT_EQ(built ? "" : built.error(), "The updater has no settings.");
}

TEST_F(UpdaterTest, InstallSwapsTheNewApplicationFolderIntoPlace) {
    make_old_application();
    const Bytes archive = tar_gz(application_entries("2.1.0"));
    // Install receives only the bytes, without release or signature, so verification has to happen
    // before this step.
    auto installed = updater().install(archive);
    ASSERT_TRUE(installed) << installed.error();

    // The map must match exactly: old.html has to be gone, as the folder is replaced and not
    // merged.
    EXPECT_EQ(snapshot(app_folder()), (std::map<std::string, std::string>{
                                          {"q0rv", application_entries("2.1.0")[0].content},
                                          {"resources", "folder"},
                                          {"resources/index.html", "<p>version 2.1.0</p>\n"},
                                      }));
    // The mask keeps the nine permission bits and drops set-id and sticky bits.
    EXPECT_EQ(fs::status(app_folder() / "q0rv").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(app_folder()).permissions() & fs::perms::all, fs::perms(0755));
    // Nothing is left beside the application folder: neither the new one's staging name nor the old folder.
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        beside.push_back(entry.path().filename());
    // Directory order is unspecified, so the names are sorted before the comparison.
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"app", "test-authority.pem"}));
}

TEST_F(UpdaterTest, ArchivesThatReachOutsideTheFolderOrLackTheExecutableLeaveTheOldFolderIntact) {
    make_old_application();
    // Taken once and compared after each case. All cases share this folder, so damage from one
    // would also disturb those after it.
    const auto old_application = snapshot(app_folder());
    // Lies beside the application folder and is the target of the escaping names below.
    fs::create_directories(folder.path() / "outside");
    // Adds entries to an otherwise complete release, so the refusal can come only from the
    // additions.
    auto with = [](std::vector<Entry> extra, bool extra_first = false) {
        auto entries = application_entries("2.1.0");
        entries.insert(extra_first ? entries.begin() : entries.end(), extra.begin(), extra.end());
        return tar_gz(entries);
    };
    using Kind = Entry::Kind;
    struct Case {
        std::string name;
        Bytes archive;
        std::string error_start;
    };
    // From a folder beside "app", ../outside/evil leads straight to the outside folder, and
    // resources/../../outside/evil goes one level down and two up to the same place. In the
    // symbolic link row the error names data/evil: the write through the link is what fails. For
    // links the second field holds the target instead of content.
    const std::vector<Case> cases = {
        {"a parent folder entry", with({{"../outside/evil", "x"}}),
         "The update archive names a file outside its folder: ../outside/evil"},
        {"a parent folder inside a name", with({{"resources/../../outside/evil", "x"}}),
         "The update archive names a file outside its folder: resources/../../outside/evil"},
        {"an absolute entry", with({{(folder.path() / "outside" / "evil").string(), "x"}}, true),
         "The update archive names a file by an absolute path: /"},
        {"a write through a symbolic link",
         with({{"data", (folder.path() / "outside").string(), Kind::symlink}, {"data/evil", "x"}}),
         "The update could not be unpacked at data/evil: "},
        {"a hard link to a file outside", with({{"evil", "../outside/secret", Kind::hardlink}}),
         "The update archive names a file outside its folder: ../outside/secret"},
        {"no executable", tar_gz({{"resources/index.html", "<p>2.1.0</p>"}}),
         "The update archive does not hold the application's executable q0rv."},
        {"an executable that is a folder", tar_gz({{"q0rv/", "", Kind::folder, 0755}}),
         "The update archive does not hold the application's executable q0rv."},
        {"not a gzip tar", random_bytes(4'000), "The update archive could not be read: "},
        {"a truncated archive",
         [&] {
             Bytes whole = tar_gz(application_entries("2.1.0"));
             // Half of the file still starts as a proper gzip stream, so reading fails partway and
             // not at the first bytes.
             whole.resize(whole.size() / 2);
             return whole;
         }(),
         "The update archive could not be read: "},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto installed = updater().install(test.archive);
        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().starts_with(test.error_start)) << installed.error();
        EXPECT_EQ(snapshot(app_folder()), old_application);
        EXPECT_TRUE(fs::is_empty(folder.path() / "outside"));
        // A staging folder left behind by a failed install would be a fourth entry.
        std::size_t beside = std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator());
        EXPECT_EQ(beside, 3u) << "app, outside and the authority file only";
    }
}

TEST_F(UpdaterTest, FolderWithoutResourcesIsNotReplaced) {
    write_file(app_folder() / "q0rv", "#!/bin/sh\n", fs::perms(0755));
    // Install replaces the whole folder, so an unrelated file like this one would be lost if the
    // missing resources folder did not stop it.
    write_file(app_folder() / "notes.txt", "kept");
    const auto before = snapshot(app_folder());
    auto installed = updater().install(tar_gz(application_entries("2.1.0")));
    EXPECT_EQ(installed ? "" : installed.error(), "The application folder " + app_folder().string() +
                                                      " does not hold the application's resources/ folder, so it "
                                                      "is not replaced.");
    EXPECT_EQ(snapshot(app_folder()), before);
}

TEST_F(UpdaterTest, RelaunchStartsTheInstalledExecutableWithTheOriginalArguments) {
    make_old_application();
    ASSERT_TRUE(updater().install(tar_gz(application_entries("2.1.0"))));
    // A successful relaunch replaces the calling process, so it runs in a child. The child leaves
    // through _exit, or a copy of the test runner would carry on with the remaining tests.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)fw::relaunch(installation());
        ::_exit(127); // reached only when the relaunch failed
    }
    int status = 0;
    // Waiting comes before reading the file, as the relaunched program writes it. The program runs
    // under the child's own process id, so this wait covers it too.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The executable's full path comes first, then one argument per line. "two words" stays on one
    // line, so its space survived.
    EXPECT_EQ(read_file(folder.path() / "launched"), (app_folder() / "q0rv").string() + "\n--flag\ntwo words\n");
}

TEST_F(UpdaterTest, RelaunchOfAMissingExecutableReportsTheFailure) {
    // Runs in the test's own process without a fork, since a relaunch that finds no executable
    // returns. The message ends with the system's text for the failure.
    auto relaunched = fw::relaunch({folder.path() / "missing" / "q0rv", {"q0rv"}});
    EXPECT_EQ(relaunched ? "" : relaunched.error(),
              "The update was installed, but the application could not restart: No such file or directory");
}

TEST_F(UpdaterTest, PluginCommandsAreNotAvailableToPages) {
    testing_support::FakeApp app;
    auto page = std::make_shared<testing_support::FakeWebview>(app, "main", "app://localhost/index.html");
    auto plugin = fw::updater_plugin();
    EXPECT_EQ(plugin->name(), "updater");
    for (std::string command : {"check", "download", "install", "download_and_install"}) {
        auto recorded = testing_support::make_call("plugin:updater|" + command, fw::json::object(), page);
        fw::BuiltinCall builtin{recorded.call, {}, app};
        // The plugin is invoked directly, and the page is the application's own in the main
        // window, so the refusal does not depend on who asks.
        plugin->invoke(command, builtin);
        // The answer must be there as soon as invoke returns, and the next line reads it.
        ASSERT_TRUE(recorded.answer->has_value());
        EXPECT_EQ(recorded.answer->value().error(),
                  "Command plugin:updater|" + command +
                      " is not available: the application's own commands install updates.");
    }
}

} // namespace
