// The commands that meet the desktop's scheme handlers, each run by a probe program inside a desktop of its own:
// scratch XDG folders holding the desktop entries and the default handlers that a case describes. Handlers that the
// settings pages reach are small scripts that hand the address they were given back through a named pipe.

#include "framework/json.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fw::json;

// Desktop entries and mimeapps.list name the handler of an address scheme by a MIME type of the
// form x-scheme-handler/ followed by the scheme.
constexpr std::string_view kCallbackScheme = "x-scheme-handler/zovezarevude";
constexpr std::string_view kSettingsScheme = "x-scheme-handler/x-apple.systempreferences";
constexpr std::string_view kCouldNotOpenSettings = "Could not open System Settings";
// Only stops a handler that never writes from hanging the run.
constexpr auto kHangGuard = std::chrono::seconds(60);

// A file that cannot be opened reads as empty text, which is not valid JSON, so run() cannot
// mistake a missing answer for a real one.
std::string read_file(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement. The text is therefore
    // complete before the mode is set, and a script written here is no longer open for writing
    // when it is started, which Linux would refuse.
    std::ofstream(path) << text;
    fs::permissions(path, mode);
}

// A desktop of its own: home, data and configuration folders with no system folders behind them.
class Desktop {
public:
    // mkdtemp writes the unique name into the pattern itself, so the pattern has to be a writable
    // array. The two system folders stay empty: they stand in for the machine's own, whose
    // handlers would otherwise change the results.
    Desktop() {
        char pattern[] = "/tmp/q0rv-shell-desktop.XXXXXX";
        root = mkdtemp(pattern);
        for (const char* folder : {"home", "data/applications", "config", "system-data", "system-config", "cache"})
            fs::create_directories(root / folder);
    }
    ~Desktop() { fs::remove_all(root); }

    // A desktop entry; `exec` is its command line as it appears in the file.
    void add_entry(const std::string& name, const std::string& exec, std::string_view mime_type) const {
        // The caller does any quoting that `exec` needs, since the text goes into the file
        // unchanged. The name becomes the file name, which make_default() refers to: "settings"
        // gives settings.desktop.
        write_file(root / "data/applications" / (name + ".desktop"),
                   "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec +
                       "\nTerminal=false\nMimeType=" + std::string(mime_type) + ";\n");
    }
    void make_default(std::string_view mime_type, const std::string& name) {
        // The file is rewritten in full each time, so the earlier lines are kept here. Without
        // them a second default would wipe out the first.
        defaults_ += std::string(mime_type) + "=" + name + ".desktop\n";
        write_file(root / "config/mimeapps.list", "[Default Applications]\n" + defaults_);
    }

    // This is the complete environment of the child and not an addition to the test run's own, so
    // no XDG setting of the user who runs the tests gets through.
    std::vector<std::string> environment(const std::string& search_path = "/usr/bin:/bin") const {
        std::vector<std::string> variables = {
            "HOME=" + (root / "home").string(),
            "XDG_DATA_HOME=" + (root / "data").string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_CACHE_HOME=" + (root / "cache").string(),
            "XDG_DATA_DIRS=" + (root / "system-data").string(),
            "XDG_CONFIG_DIRS=" + (root / "system-config").string(),
            "PATH=" + search_path,
        };
        // Launching tells the session bus about the new program; without the test run's bus GIO would start one.
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
            if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
        return variables;
    }

    // Runs a program with this desktop's environment; false when it could not run or failed.
    bool spawn(const std::vector<std::string>& arguments, const std::string& search_path = "/usr/bin:/bin") const {
        // The pointers collected below point into these strings and into `arguments`, so both must
        // stay alive and unchanged until the child has ended.
        std::vector<std::string> variables = environment(search_path);
        std::vector<char*> argv, envp;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        // Both arrays need a closing null pointer, by which g_spawn_sync finds their end.
        argv.push_back(nullptr);
        for (const auto& variable : variables)
            envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        gint status = 0;
        GError* failure = nullptr;
        // Without the search-path flag the program has to be given by its path; the PATH in the
        // environment matters only to the child. The call returns when the child has exited, and
        // the child's output goes to that of the test run.
        if (!g_spawn_sync(nullptr, argv.data(), envp.data(), G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr,
                          &status, &failure)) {
            ADD_FAILURE() << failure->message;
            g_error_free(failure);
            return false;
        }
        // Starting the program is not enough: a non-zero exit status or a death by signal also
        // counts as a failure.
        if (!g_spawn_check_wait_status(status, &failure)) {
            ADD_FAILURE() << arguments[0] << ": " << failure->message;
            g_error_free(failure);
            return false;
        }
        return true;
    }

    // {"ok": value} or {"error": message}, as the command answered inside `program`.
    json run(const fs::path& program, const std::string& command, const json& arguments = json::object(),
             const std::string& search_path = "/usr/bin:/bin") const {
        const fs::path answer = root / "answer.json";
        // Several runs share one desktop and one answer file. Removing the old answer keeps a
        // program that wrote nothing from passing with the previous result.
        fs::remove(answer);
        // The program gets the command, its arguments as JSON text and the path to write its
        // answer to. A failed run gives a JSON null, which equals neither ok(nullptr), an object
        // holding null, nor any error, so the caller's comparison fails too.
        if (!spawn({program.string(), command, arguments.dump(), answer.string()}, search_path)) return nullptr;
        return json::parse(read_file(answer));
    }

    fs::path root;

private:
    // The lines of mimeapps.list so far, one for each call of make_default().
    std::string defaults_;
};

// What a handler wrote into the named pipe, up to the moment it closed it; nothing when no handler came.
std::optional<std::string> read_pipe(const fs::path& pipe) {
    // Opening a pipe for reading normally blocks until a writer comes, which would put it beyond
    // the reach of the time limit. Non-blocking, it opens at once and the waiting is left to poll.
    int descriptor = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    if (descriptor < 0) return std::nullopt;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    std::optional<std::string> result;
    while (true) {
        // The time left is worked out anew in each round, so the limit holds for the whole
        // exchange and not for each piece of it.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{descriptor, POLLIN, 0};
        // Reading before a writer has come would look like the end of the text. On Linux, poll
        // reports nothing on a newly opened pipe until a writer has been there, so the zero-length
        // read below does mean that a handler came and closed it.
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        // The text may arrive in pieces, so it is gathered until the end and not taken as complete
        // after one read.
        if (got > 0) {
            // A handler that closes the pipe without writing gives an empty string, which differs
            // from the missing value returned when none came.
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            result = text; // the writer has closed its end
            break;
        } else if (errno != EAGAIN && errno != EINTR) {
            break;
        }
    }
    close(descriptor);
    return result;
}

// With nullptr this gives {"ok": null}, the answer of a command that succeeds without a value.
json ok(const json& value) {
    return {{"ok", value}};
}
json error(std::string_view message) {
    return {{"error", message}};
}

TEST(CallbackReady, TrueOnlyWhenTheDesktopWouldStartThisVeryProgram) {
    // The path is resolved first, so that the entries hold the probe's real location and only the
    // symbolic-link case goes through a link.
    const fs::path probe = fs::canonical(DESKTOP_PROBE);
    struct Case {
        std::string name;
        std::function<void(Desktop&)> arrange;
        std::string search_path;
        bool expected;
    };
    // The copy has the same content as the probe and differs only in its path. The cases that use
    // it expect false, so the program must be recognised by where it lies and not by what it
    // contains.
    auto copy_of_probe = [&probe](Desktop& desktop) {
        const fs::path copy = desktop.root / "other-install" / "q0rv";
        fs::create_directories(copy.parent_path());
        fs::copy_file(probe, copy);
        return copy;
    };
    const std::vector<Case> cases = {
        {"no handler of the scheme", [](Desktop&) {}, "/usr/bin:/bin", false},
        {"this program, quoted",
         [&](Desktop& desktop) {
             desktop.add_entry("q0rv", "\"" + probe.string() + "\" %u", kCallbackScheme);
             desktop.make_default(kCallbackScheme, "q0rv");
         },
         "/usr/bin:/bin", true},
        {"this program with options, the only handler in the desktop database, without a default",
         [&](Desktop& desktop) {
             desktop.add_entry("q0rv", probe.string() + " --flag %u", kCallbackScheme);
             // No default is set here. The tool builds the database that maps MIME types to
             // entries, and the handler has to be found through that alone.
             ASSERT_TRUE(
                 desktop.spawn({"/usr/bin/update-desktop-database", (desktop.root / "data/applications").string()}));
         },
         "/usr/bin:/bin", true},
        {"this program through a symbolic link",
         [&](Desktop& desktop) {
             const fs::path link = desktop.root / "links" / "q0rv";
             fs::create_directories(link.parent_path());
             fs::create_symlink(probe, link);
             desktop.add_entry("q0rv", link.string() + " %u", kCallbackScheme);
             desktop.make_default(kCallbackScheme, "q0rv");
         },
         "/usr/bin:/bin", true},
        {"this program found on the search path",
         [&](Desktop& desktop) {
             // The entry holds just the file name, so it can only be resolved through the probe's
             // folder, which this case puts at the front of the search path.
             desktop.add_entry("q0rv", probe.filename().string() + " %u", kCallbackScheme);
             desktop.make_default(kCallbackScheme, "q0rv");
         },
         probe.parent_path().string() + ":/usr/bin:/bin", true},
        {"another copy at another path",
         [&](Desktop& desktop) {
             desktop.add_entry("q0rv", "\"" + copy_of_probe(desktop).string() + "\" %u", kCallbackScheme);
             desktop.make_default(kCallbackScheme, "q0rv");
         },
         "/usr/bin:/bin", false},
        {"this program as a handler, another copy as the default",
         [&](Desktop& desktop) {
             // Both entries claim the scheme, and the default decides between them: being one of
             // the possible handlers is not enough.
             desktop.add_entry("q0rv", probe.string() + " %u", kCallbackScheme);
             desktop.add_entry("q0rv-old", copy_of_probe(desktop).string() + " %u", kCallbackScheme);
             desktop.make_default(kCallbackScheme, "q0rv-old");
         },
         "/usr/bin:/bin", false},
        {"this program handling another scheme only",
         [&](Desktop& desktop) {
             // The other scheme begins with the expected one, so a comparison by prefix would
             // wrongly find a handler.
             desktop.add_entry("q0rv", probe.string() + " %u", "x-scheme-handler/zovezarevude-staging");
             desktop.make_default("x-scheme-handler/zovezarevude-staging", "q0rv");
         },
         "/usr/bin:/bin", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new desktop for each case keeps the entries and defaults of one from answering for the
        // next.
        Desktop desktop;
        c.arrange(desktop);
        EXPECT_EQ(desktop.run(probe, "desktop_callback_ready", json::object(), c.search_path), ok(c.expected));
    }
}

TEST(CallbackReady, TheInstallStepMakesTheInstalledCopyTheHandler) {
    const fs::path probe = fs::canonical(DESKTOP_PROBE);
    Desktop desktop;
    const fs::path installed = desktop.root / "install" / "q0rv";
    fs::create_directories(installed.parent_path());
    fs::copy_file(probe, installed);
    write_file(installed.parent_path() / "CMakeCache.txt", "Q0RV_IDENTIFIER:STRING=net.example.shell.install\n");
    // The step runs in the scratch environment too, where the XDG folders lead into this desktop
    // and not to those of the user.
    ASSERT_TRUE(desktop.spawn({INSTALL_DESKTOP_ENTRY, installed.string()}));

    // Both questions are put to the same desktop with the same handler, so the answers differ only
    // because of which copy is asking.
    EXPECT_EQ(desktop.run(installed, "desktop_callback_ready"), ok(true));
    EXPECT_EQ(desktop.run(probe, "desktop_callback_ready"), ok(false)) << "a copy elsewhere is not the handler";
}

TEST(PrivacySettings, EachPaneHandsItsSettingsAddressToTheDesktopsHandler) {
    const fs::path probe = fs::canonical(DESKTOP_PROBE);
    Desktop desktop;
    const fs::path pipe = desktop.root / "handed-over";
    // The pipe has to exist before the handler runs, as the script's redirection would otherwise
    // create an ordinary file of that name.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const fs::path handler = desktop.root / "bin" / "settings-handler";
    // The address arrives as the first argument, in place of %u. It is written without a line
    // break, so the text from the pipe can be compared with it directly, and the file needs its
    // execute permission to be started.
    write_file(handler, "#!/bin/sh\nprintf '%s' \"$1\" > '" + pipe.string() + "'\n", fs::perms(0755));
    desktop.add_entry("settings", "\"" + handler.string() + "\" %u", kSettingsScheme);
    desktop.make_default(kSettingsScheme, "settings");

    struct Case {
        std::string pane;
        std::string address;
    };
    const std::vector<Case> cases = {
        {"disk", "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"},
        {"microphone", "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
        {"screen", "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
        {"accessibility", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pane);
        // The command has answered once the handler has started, before it has done anything.
        EXPECT_EQ(desktop.run(probe, "open_privacy_settings", {{"pane", c.pane}}), ok(nullptr));
        // The handler blocks on opening the pipe until this call opens the reading end, so it does
        // not matter which of them gets there first. Reading to the end also leaves the pipe empty
        // for the next pane.
        EXPECT_EQ(read_pipe(pipe), c.address);
    }
    // Pane names are matched with their case. The pipe is not read here, since no handler is
    // expected and the read would wait out the full minute.
    EXPECT_EQ(desktop.run(probe, "open_privacy_settings", {{"pane", "Screen"}}),
              error("Unknown privacy settings pane"));
}

TEST(PrivacySettings, WithoutAHandlerTheSettingsCannotBeOpened) {
    const fs::path probe = fs::canonical(DESKTOP_PROBE);
    Desktop desktop;
    // A handler of web addresses does not handle the settings addresses.
    desktop.add_entry("browser", "/bin/true %u", "x-scheme-handler/https");
    // The browser is made the default for its own scheme, which shows that the command does not
    // fall back on it when the settings scheme has no handler.
    desktop.make_default("x-scheme-handler/https", "browser");
    // Every pane is a known one, so the error comes from the missing handler and not from the
    // check of the name.
    for (std::string pane : {"disk", "microphone", "screen", "accessibility"}) {
        SCOPED_TRACE(pane);
        EXPECT_EQ(desktop.run(probe, "open_privacy_settings", {{"pane", pane}}), error(kCouldNotOpenSettings));
    }
}

} // namespace
