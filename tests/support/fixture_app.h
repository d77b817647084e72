#pragma once
// Runs the GTK fixture application (tests/access/desktop/fixture_app.cpp) with a JSON description and reads back what it
// received. The fixture's accessibility bridge is on even when the test's own environment turns it off. Every wait
// is bounded; the fixture is killed when the object ends.
//
// A fixture's application id names an installed application only when a desktop entry has that id, so the fixture
// registers one (hidden from menus) in the user's data folder for as long as it runs, unless the test wrote an
// entry of that name itself or asks for none ("entry": false in the description).

#include "framework/fd.h"

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

class FixtureApp {
public:
    // Starts the program at `program` and waits for its "ready" report. `description` must hold an "id".
    FixtureApp(const std::string& program, const nlohmann::json& description,
               std::chrono::milliseconds ready_limit = std::chrono::seconds(20));
    ~FixtureApp();
    FixtureApp(const FixtureApp&) = delete;
    FixtureApp& operator=(const FixtureApp&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    const std::string& bundle() const { return bundle_; }

    // The first report (among those not yet taken) that the predicate accepts; reports before it are dropped.
    std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& accept,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Every report that arrives within `limit`.
    std::vector<nlohmann::json> reports_within(std::chrono::milliseconds limit);
    // Sends one command line and waits until the fixture has carried it out.
    bool command(const nlohmann::json& command, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    std::optional<nlohmann::json> next_report(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    fw::Fd input_;
    fw::Fd output_;
    std::string buffer_;
    std::string bundle_;
    bool ready_ = false;
    std::string entry_path_; // the desktop entry this object wrote; empty when it wrote none
};

// The folder of the user's desktop entries: $XDG_DATA_HOME/applications, else ~/.local/share/applications.
std::string user_applications_folder();

// A bundle identifier no other test process uses at the same time.
std::string unique_fixture_bundle(const std::string& stem);

} // namespace testing_support
