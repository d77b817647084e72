// ensure_computer_service: where Node.js is found, how the gateway is run and judged, one launch at a time, and the
// real gateway script starting the real local service.

#include "access/access_support.h"
#include "computer/computer_support.h"
#include "src/computer/computer_service.h"
#include "support/fakes.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace service = q0rv::computer_service;
using access_test::read_file;
using access_test::ScratchFolder;
using access_test::write_file;
using computer_test::outcome;
using testing_support::FakeApp;
using testing_support::FakeWebview;

// The limit for runs expected to end by themselves. A failing launcher then shows as a timeout
// instead of a test that hangs.
constexpr auto kGenerous = std::chrono::seconds(60);

// The execute bits matter because these files are started as programs. Scripts handed to the shell
// only need to be readable and go through write_file alone.
void write_program(const fs::path& path, const std::string& text) {
    write_file(path, text);
    fs::permissions(path, fs::perms(0755));
}

// A stand-in for Node.js that runs the "script" with the shell, so a test script is a few lines of shell.
class Gateway : public ::testing::Test {
protected:
    // exec replaces the stub with the shell, so the process the launcher started is the one whose
    // exit status or killing signal the script decides.
    Gateway() { write_program(node(), "#!/bin/sh\nexec /bin/sh \"$1\"\n"); }
    fs::path node() const { return folder / "bin" / "node"; }
    // The running number gives each script in a test its own file, so a later one cannot overwrite
    // one still in use.
    fs::path script(const std::string& text) {
        fs::path path = folder / ("gateway-" + std::to_string(++scripts) + ".sh");
        write_file(path, text);
        return path;
    }
    fw::Result<> run(const std::string& text, std::chrono::milliseconds limit = kGenerous) {
        return service::run_gateway(node(), script(text), limit);
    }

    ScratchFolder folder;
    int scripts = 0;
};

TEST_F(Gateway, NodeIsTheFirstRegularFileInOrder) {
    fs::create_directories(folder / "a" / "node"); // a folder does not count
    write_program(folder / "b" / "node", "");      // the first regular file wins
    write_program(folder / "c" / "node", "");
    // A link to a regular file counts as one, and the answer is the link's own path, not the path
    // it leads to.
    fs::create_symlink(folder / "c" / "node", folder / "link");
    std::vector<fs::path> in_order = {folder / "missing", folder / "a" / "node", folder / "b" / "node",
                                      folder / "c" / "node"};
    EXPECT_EQ(service::find_node(in_order), folder / "b" / "node");
    std::vector<fs::path> only_last = {folder / "missing", folder / "a" / "node", folder / "c" / "node"};
    EXPECT_EQ(service::find_node(only_last), folder / "c" / "node");
    std::vector<fs::path> through_link = {folder / "link"};
    EXPECT_EQ(service::find_node(through_link), folder / "link");
    std::vector<fs::path> none = {folder / "missing", folder / "a" / "node"};
    EXPECT_EQ(service::find_node(none), std::nullopt);

    // The script would succeed if it ran, so this answer can only come from the failed search for
    // Node.js.
    EXPECT_EQ(outcome(service::ensure_running(script("exit 0"), none, kGenerous)), service::kNoNode);
}

TEST_F(Gateway, ExitStatusDecidesAndStandardErrorIsTheReason) {
    // Standard error matters only when the run fails, and a death by signal counts as failure. The
    // reason is made valid UTF-8 and trimmed: byte 377 octal (0xFF) becomes U+FFFD, written EF BF
    // BD. The no-break space inside the text stays, while the em space (octal 342 200 203) and
    // newline at its end go. A failure with nothing on standard error gives an empty reason, even
    // if standard output had text.
    struct Case {
        std::string script;
        std::string expected;
    } cases[] = {
        {"exit 0", "ok"},
        {"echo noise; echo 'complaint' >&2; exit 0", "ok"},
        {"printf '  \\t The service port is taken.\\n\\n' >&2; exit 1", "The service port is taken."},
        {"echo 'only on output'; exit 1", ""},
        {"exit 3", ""},
        {"printf 'bad \\377 byte\\n' >&2; exit 1", "bad \xEF\xBF\xBD byte"},
        {"printf 'no-break\\302\\240space\\342\\200\\203\\n' >&2; exit 2", "no-break\xC2\xA0space"},
        {"echo 'killed' >&2; kill -9 $$", "killed"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(outcome(run(test.script)), test.expected) << test.script;
}

// The path skips find_node and goes straight to run_gateway, so the failure is that of starting
// the program, reported in the system's words for a missing file.
TEST_F(Gateway, StartFailureGivesTheSystemText) {
    EXPECT_EQ(outcome(service::run_gateway(folder / "nothing-here", script("exit 0"), kGenerous)),
              "No such file or directory");
}

TEST_F(Gateway, ScriptGetsItsPathAloneAnEmptyInputAndNoOtherDescriptor) {
    // A descriptor the program holds without close-on-exec must not reach the script.
    int held = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 are the script's own standard streams, so finding one of those open in the
    // script would prove nothing.
    ASSERT_GE(held, 3);
    fs::path seen = folder / "seen";
    // The script records its path and argument count, then copies its whole input with cat, which
    // ends only at end of file. Last, it looks in /proc for the held descriptor's number among its
    // own.
    fs::path gateway = script("printf '%s|%s|' \"$0\" \"$#\" > '" + seen.string() + "'; cat >> '" + seen.string() +
                              "'; if [ -e /proc/$$/fd/" + std::to_string(held) +
                              " ]; then echo held; else echo closed; fi >> '" + seen.string() + "'");
    EXPECT_EQ(outcome(service::run_gateway(node(), gateway, kGenerous)), "ok");
    ::close(held);
    // Nothing between the second bar and "closed" means the input was empty.
    EXPECT_EQ(read_file(seen), gateway.string() + "|0|closed\n");
}

TEST_F(Gateway, AMegabyteOnEachPipeNeitherStallsNorGrowsTheMessage) {
    // Each burst is far larger than a Linux pipe holds by default (64 KiB). A launcher that
    // drained one pipe to its end before reading the other would leave the script blocked in a
    // write.
    auto result = run("yes 'out' | head -c 1048576; yes 'err' | head -c 1048576 >&2; "
                      "yes 'out' | head -c 1048576; printf 'last' >&2; exit 1");
    ASSERT_FALSE(result);
    EXPECT_LE(result.error().size(), service::kMaxErrorBytes);
    // The message must be nearly full, not merely short. The few bytes of slack allow for
    // whitespace trimmed at the cut.
    EXPECT_GT(result.error().size(), service::kMaxErrorBytes - 8);
    // The end of the output is what survives, so the last words before the exit are kept.
    EXPECT_TRUE(result.error().ends_with("err\nlast")) << result.error().substr(result.error().size() - 20);
}

// True while the process exists and has not ended (a zombie counts as ended).
bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The stat line reads like "12 (sleep) S ...". The name may itself contain spaces or brackets,
    // so the last ")" is the one that closes it, and the state letter stands two characters
    // further on. A process that is gone gives empty text and counts as ended.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

pid_t wait_for_pid_file(const fs::path& file) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        auto text = read_file(file);
        // The newline is the last thing echo writes, so waiting for it keeps a half-written number
        // from being parsed. After 600 tries of 50 ms, about 30 seconds, the answer is -1.
        if (text && !text->empty() && text->back() == '\n') return std::stoi(*text);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

TEST_F(Gateway, AScriptThatNeverExitsIsEndedWithEverythingItStarted) {
    fs::path pid_file = folder / "pid";
    // The shell waits for a background sleep, so ending the shell alone would leave the sleep
    // running. The limit still leaves time for the process id to be written.
    auto result = run("sleep 1000 & echo $! > '" + pid_file.string() + "'; wait", std::chrono::milliseconds(1500));
    EXPECT_EQ(outcome(result), service::kGatewayTimedOut);
    pid_t sleeper = wait_for_pid_file(pid_file);
    ASSERT_GT(sleeper, 0);
    // The sleep may take a moment to disappear after run returns, so it gets up to 5 seconds.
    for (int attempt = 0; attempt < 100 && process_alive(sleeper); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(process_alive(sleeper));
}

TEST_F(Gateway, AServiceThatKeepsThePipesOpenDoesNotHoldTheLauncher) {
    fs::path pid_file = folder / "pid";
    // The started process keeps both pipes; the script itself exits at once.
    auto result = run("sleep 1000 & echo $! > '" + pid_file.string() + "'; exit 0", std::chrono::seconds(30));
    // The sleep inherits both pipes and would keep them from reaching end of file for 1000
    // seconds. The result must therefore follow the script's exit, well inside the 30 second
    // limit.
    EXPECT_EQ(outcome(result), "ok");
    pid_t sleeper = wait_for_pid_file(pid_file);
    // The check matters: kill with -1 would signal every process this user may signal.
    if (sleeper > 0) ::kill(sleeper, SIGKILL);
}

TEST_F(Gateway, LaunchesRunOneAfterAnother) {
    fs::path log = folder / "log";
    fs::path gateway =
        script("echo start >> '" + log.string() + "'; sleep 0.3; echo end >> '" + log.string() + "'; exit 0");
    std::vector<fs::path> candidates = {node()};
    auto launch = [&] { return service::ensure_running(gateway, candidates, kGenerous); };
    // std::launch::async forces a thread for each launch. Deferred calls would run one by one
    // inside get() and pass without any locking.
    auto first = std::async(std::launch::async, launch);
    auto second = std::async(std::launch::async, launch);
    EXPECT_EQ(outcome(first.get()), "ok");
    EXPECT_EQ(outcome(second.get()), "ok");
    // Overlapping runs would log two starts in a row, since each script sleeps 0.3 seconds between
    // its lines.
    EXPECT_EQ(read_file(log), "start\nend\nstart\nend\n");
}

class Command : public Gateway {
protected:
    Command() {
        app.resources = folder / "resources";
        // This list belongs to the whole process, so the destructor puts the built-in locations
        // back for later tests.
        service::set_node_locations({folder / "missing", node()});
    }
    ~Command() override {
        service::set_node_locations({std::begin(service::kNodeLocations), std::end(service::kNodeLocations)});
    }
    fw::Result<fw::json> call(const std::string& label) {
        auto page = std::make_shared<FakeWebview>(app, label, "https://example.com/");
        return computer_test::start_command(service::commands(), "ensure_computer_service", fw::json::object(), page,
                                            app.runtime())
            .get();
    }
    void install_script(const std::string& text) { write_file(app.resources / service::kGatewayScript, text); }

    FakeApp app;
};

TEST_F(Command, OnlyTheMainLabelCountsThenTheScriptMustExist) {
    install_script("exit 0");
    EXPECT_EQ(outcome(call("brisel-page-1")), service::kMainOnly);
    // The label is compared with its case.
    EXPECT_EQ(outcome(call("Main")), service::kMainOnly);
    // The page's address is not examined.
    auto answer = call("main");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());

    fs::remove(app.resources / service::kGatewayScript);
    EXPECT_EQ(outcome(call("main")), service::kScriptMissing);
    // A folder under the script's name is no script either. The file had to be removed first, as
    // it would block the folder's creation.
    fs::create_directories(app.resources / service::kGatewayScript);
    EXPECT_EQ(outcome(call("main")), service::kScriptMissing);
}

TEST_F(Command, ReportsTheScriptsReasonAndAMissingNode) {
    install_script("echo ' Port 47615 is taken. ' >&2; exit 1");
    EXPECT_EQ(outcome(call("main")), "Port 47615 is taken.");
    service::set_node_locations({folder / "missing"});
    EXPECT_EQ(outcome(call("main")), service::kNoNode);
}

// ---- the real gateway and service ----

std::uint16_t free_loopback_port() {
    int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel to pick a free one, which getsockname then reads back.
    // Closing the socket leaves the port for the service to bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(socket_fd);
    return ntohs(address.sin_port);
}

// The processes running the service script with this port in their environment.
std::vector<pid_t> service_processes(std::uint16_t port) {
    std::vector<pid_t> found;
    std::string wanted = "Q0RV_COMPUTER_SERVICE_PORT=" + std::to_string(port);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Names that are not numbers, such as "self", give 0 and are skipped.
        pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        auto command = read_file(entry.path() / "cmdline");
        auto environment = read_file(entry.path() / "environ");
        // Processes that have ended or belong to another user may be unreadable and are passed
        // over.
        if (!command || !environment || command->find("service.mjs") == std::string::npos) continue;
        std::istringstream variables(*environment);
        // Entries in environ are separated by NUL bytes. Comparing whole entries keeps port 4761
        // from matching 47615.
        for (std::string variable; std::getline(variables, variable, '\0');)
            if (variable == wanted) found.push_back(pid);
    }
    return found;
}

TEST(RealGateway, StartsTheServiceOnceAndFindsItRunningAfterwards) {
    const fs::path node = "/usr/bin/node";
    if (!fs::is_regular_file(node)) GTEST_SKIP() << "Node.js is not installed";
    const fs::path script = fs::path(Q0RV_SOURCE_DIR) / "resources" / service::kGatewayScript;
    std::uint16_t port = free_loopback_port();
    // The gateway and the service inherit this variable. A port of the test's own keeps them apart
    // from a service already running on the machine and lets service_processes find them.
    access_test::ScopedEnvironment environment("Q0RV_COMPUTER_SERVICE_PORT", std::to_string(port));

    EXPECT_EQ(outcome(service::run_gateway(node, script, kGenerous)), "ok");
    auto started = service_processes(port);
    EXPECT_EQ(started.size(), 1u);
    // Running again finds the service answering and starts no second one.
    EXPECT_EQ(outcome(service::run_gateway(node, script, kGenerous)), "ok");
    // Comparing process ids, not just their number, also catches a service that was stopped and
    // replaced.
    EXPECT_EQ(service_processes(port), started);
    for (pid_t pid : started)
        ::kill(pid, SIGTERM);

    access_test::ScopedEnvironment bad_port("Q0RV_COMPUTER_SERVICE_PORT", "port");
    EXPECT_EQ(outcome(service::run_gateway(node, script, kGenerous)),
              "The computer service port \"port\" is not a port number.");
}

} // namespace
