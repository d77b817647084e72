// Which installed application a running window belongs to, and what "apps" and "launch" make of it, with desktop
// entries in a data folder of the test's own.

#include "access/access_support.h"
#include "access/desktop/desktop_support.h"
#include "native/desktop/applications.h"
#include "native/desktop/x11_windows.h"
#include "support/fixture_app.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <thread>

namespace {

using access_test::ScopedEnvironment;
using access_test::ScratchFolder;
using desktop_test::computer;
using nlohmann::json;
namespace fs = std::filesystem;

std::string ascii_case(std::string text, int (*convert)(int)) {
    std::ranges::transform(text, text.begin(), [&](unsigned char c) { return static_cast<char>(convert(c)); });
    return text;
}

// Each test runs in a process of its own, so GIO first reads this data folder and watches it from then on.
class Applications : public ::testing::Test {
protected:
    void entry(const std::string& id, const std::string& keys) {
        access_test::write_file(scratch / "data" / "applications" / (id + ".desktop"),
                                "[Desktop Entry]\nType=Application\nName=" + id + "\n" + keys);
    }
    // A copy of the fixture program under another path: a program of its own for the entries that run it.
    std::string fixture_copy(const std::string& name) {
        fs::path copy = scratch / "bin" / name;
        fs::create_directories(copy.parent_path());
        fs::copy_file(FIXTURE_APP, copy);
        return copy.string();
    }
    // What the desktop says each process runs as, once every process in `wanted` shows a window.
    std::map<pid_t, std::optional<std::string>> bundles_of(const std::vector<pid_t>& wanted) {
        std::map<pid_t, std::optional<std::string>> seen;
        for (int attempt = 0; attempt < 400; ++attempt) {
            seen.clear();
            for (const auto& application : native::desktop::running_applications())
                seen[application.pid] = application.bundle;
            if (std::ranges::all_of(wanted, [&](pid_t pid) { return seen.contains(pid); })) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return seen;
    }

    ScratchFolder scratch;
    ScopedEnvironment data_home{"XDG_DATA_HOME", (scratch / "data").string()};
    ScopedEnvironment data_dirs{"XDG_DATA_DIRS", (scratch / "none").string()};
    std::string stem = testing_support::unique_fixture_bundle("net.example.Ident");
};

TEST_F(Applications, WindowsAreNamedAfterTheEntryThatMatchesThem) {
    const std::string lower_stem = ascii_case(stem, std::tolower);
    const std::string by_executable = fixture_copy("runs-alone");
    const std::string shared = fixture_copy("runs-twice");
    const std::string in_terminal = fixture_copy("runs-in-terminal");
    entry(stem + "-factory", "Exec=true\n");
    entry(stem + "-classy", "Exec=true\nNoDisplay=true\nStartupWMClass=Classy" + stem + "\n");
    entry(lower_stem + "-lower", "Exec=true\n");
    entry(stem + "-alone", "Exec=" + by_executable + "\n");
    entry(stem + "-first", "Exec=" + shared + "\n");
    entry(stem + "-second", "Exec=" + shared + " --second\n");
    entry(stem + "-console", "Exec=" + in_terminal + "\nTerminal=true\n");
    entry(stem + ".Named", "Exec=true\n");

    struct Case {
        std::string name;
        std::string program;
        json description;
        std::optional<std::string> bundle;
    };
    auto shown = [](json description) {
        description["windows"] = {{{"title", "Shown"}}};
        description["entry"] = false;
        return description;
    };
    const std::vector<Case> cases = {
        {"application id with an entry", FIXTURE_APP, shown({{"id", stem + ".Named"}}), stem + ".Named"},
        {"application id without an entry, class names one", FIXTURE_APP,
         shown({{"id", "org.example.Factory." + stem}, {"class", stem + "-factory"}}), stem + "-factory"},
        {"class given as an entry's StartupWMClass, entry hidden from menus", FIXTURE_APP,
         shown({{"class", "Classy" + stem}}), stem + "-classy"},
        {"class equal to an entry id in lower case", FIXTURE_APP,
         shown({{"class", ascii_case(stem, std::toupper) + "-LOWER"}}), lower_stem + "-lower"},
        {"neither, but one entry runs the program", by_executable, shown({{"class", "Alone" + stem}}), stem + "-alone"},
        {"program that two entries run", shared, shown({{"class", "Twice" + stem}}), std::nullopt},
        {"program of a terminal entry", in_terminal, shown({{"class", "Console" + stem}}), std::nullopt},
        {"no entry at all", FIXTURE_APP, shown({{"class", "Nobody" + stem}}), std::nullopt},
    };
    std::vector<std::unique_ptr<testing_support::FixtureApp>> fixtures;
    std::vector<pid_t> pids;
    for (const Case& c : cases) {
        fixtures.push_back(std::make_unique<testing_support::FixtureApp>(c.program, c.description));
        ASSERT_TRUE(fixtures.back()->ready()) << c.name;
        pids.push_back(fixtures.back()->pid());
    }
    auto seen = bundles_of(pids);
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].name);
        ASSERT_TRUE(seen.contains(pids[index]));
        EXPECT_EQ(seen[pids[index]], cases[index].bundle);
        if (cases[index].bundle) {
            EXPECT_EQ(native::desktop::running_process(*cases[index].bundle), pids[index]);
        }
    }

    // Each running application once, running, under its entry's id; installed ones that do not run follow, and
    // entries hidden from menus only when they run. Windows without an identifier are not applications.
    std::map<std::string, std::vector<json>> listed;
    const json reply = computer("apps");
    for (const json& application : reply["apps"])
        listed[application["bundle"].get<std::string>()].push_back(application);
    for (const Case& c : cases)
        if (c.bundle) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(listed[*c.bundle].size(), 1u) << reply.dump();
            EXPECT_EQ(listed[*c.bundle][0], (json{{"bundle", *c.bundle}, {"name", *c.bundle}, {"running", true}}));
        }
    EXPECT_EQ(listed[stem + "-first"],
              (std::vector<json>{{{"bundle", stem + "-first"}, {"name", stem + "-first"}, {"running", false}}}));
    EXPECT_FALSE(listed.contains("org.example.Factory." + stem));
}

// The entries are kept between reads. Before each change this waits until the kept list has gone unchanged for longer
// than any change is read afresh anyway, so only what the change did on disk can make the next reads see it.
TEST_F(Applications, KeptEntriesFollowChangesToTheirFilesAndPrograms) {
    using native::desktop::InstalledApplication;
    const fs::path folder = scratch / "data" / "applications";
    const fs::path program = scratch / "bin" / "appears-later";
    entry(stem + "-edited", "Exec=true\n");
    entry(stem + "-removed", "Exec=true\n");
    entry(stem + "-runner", "Exec=" + program.string() + "\n");
    auto find = [](const std::vector<InstalledApplication>& installed, const std::string& bundle) {
        auto found = std::ranges::find(installed, bundle, &InstalledApplication::bundle);
        return found == installed.end() ? std::optional<InstalledApplication>() : std::optional(*found);
    };
    auto before = native::desktop::installed_applications();
    ASSERT_TRUE(find(before, stem + "-edited") && find(before, stem + "-removed"));
    // An entry whose program is missing is not installed until the program is there.
    ASSERT_FALSE(find(before, stem + "-runner"));

    struct Step {
        std::string change;
        std::function<void()> make;
        std::function<bool(const std::vector<InstalledApplication>&)> seen;
    };
    const std::vector<Step> steps = {
        {"an entry rewritten in place",
         [&] {
             access_test::write_file(folder / (stem + "-edited.desktop"),
                                     "[Desktop Entry]\nType=Application\nName=Edited\nExec=true\n");
         },
         [&](const auto& installed) {
             auto edited = find(installed, stem + "-edited");
             return edited && edited->name == "Edited";
         }},
        {"the missing program of an entry installed", [&] { fixture_copy(program.filename().string()); },
         [&](const auto& installed) {
             auto runner = find(installed, stem + "-runner");
             return runner && runner->executable == fs::canonical(program).string();
         }},
        {"an entry removed and another added",
         [&] {
             fs::remove(folder / (stem + "-removed.desktop"));
             entry(stem + "-added", "Exec=true\n");
         },
         [&](const auto& installed) {
             return !find(installed, stem + "-removed") && find(installed, stem + "-added");
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        std::this_thread::sleep_for(std::chrono::seconds(6));
        native::desktop::installed_applications(); // a read after which the list is kept as it is
        step.make();
        bool seen = false;
        // GIO lists a new or removed entry within milliseconds; the limit is for a loaded machine.
        for (int attempt = 0; attempt < 400 && !seen; ++attempt) {
            if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            seen = step.seen(native::desktop::installed_applications());
        }
        EXPECT_TRUE(seen);
    }
}

TEST_F(Applications, LaunchCountsTheStartedProgramWhateverItsWindowSays) {
    struct Case {
        std::string name;
        std::string id;
        json description;
        std::string window_class;
    };
    // The first names its windows with an application id that no entry has and a class that is its entry's id;
    // the second's windows match no entry (both entries run the same program), yet it is the program just started.
    const std::vector<Case> cases = {
        {"identified by its class", stem + "-factory", {{"id", "org.example.Factory." + stem}}, stem + "-factory"},
        {"not identified at all", stem + "-anonymous", json::object(), "Anonymous" + stem},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json description = c.description;
        description["class"] = c.window_class;
        description["windows"] = {{{"title", "Launched"}}};
        access_test::write_file(scratch / (c.id + ".json"), description.dump());
        entry(c.id, "Exec=" + std::string(FIXTURE_APP) + " @" + (scratch / (c.id + ".json")).string() + "\n");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::future<json> launched = std::async(std::launch::async, [&] {
            return computer("launch", json{{"bundle", c.id}});
        });
        ASSERT_EQ(launched.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(launched.get(), (json{{"ok", true}}));
        EXPECT_EQ(native::desktop::running_process(c.id).has_value(), c.id == stem + "-factory");
        // The launched fixture is ours: end it by its process identifier.
        for (const auto& window : native::desktop::list_windows())
            if (window.class_name == c.window_class && window.pid > 0) ::kill(window.pid, SIGTERM);
    }
}

} // namespace
