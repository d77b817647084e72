/*
 * Keeps one process-wide desktop behind a mutex and exposes it through C functions. Loading parses
 * the JSON text into a separate value and swaps it in only when the whole of it is valid, so
 * readers see either the old desktop or the new one, with no mixture. The readers copy what they
 * need while holding the lock.
 */
#include "native/desktop.h"

#include "framework/json.h"
#include "native/c_text.h"

#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using native::copy_out;

constexpr std::string_view kFixtureNotObject = "The desktop fixture must be a JSON object.";
constexpr std::string_view kFixtureAccessibility = "The desktop fixture's \"accessibility\" must be true or false.";
constexpr std::string_view kFixtureApplications = "The desktop fixture's \"applications\" must be a list of objects.";

// An empty string is kept as text and listed as "", while an absent value is listed as null.
struct Application {
    std::optional<std::string> bundle;
    std::optional<std::string> name;
};

// The member defaults are the starting state, and a reset relies on them too.
struct Desktop {
    bool accessibility_trusted = false;
    std::vector<Application> applications;
};

std::mutex desktop_mutex;
Desktop desktop; // guarded by desktop_mutex

// Success with an empty optional means the key is missing or null; a value of another type is a
// failure. The index counts from 0, so a number as the second entry's "name" reports "Application
// 1".
fw::Result<std::optional<std::string>> optional_text(const fw::json& application, std::string_view key,
                                                     std::size_t index) {
    auto found = application.find(key);
    if (found == application.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string())
        return fw::fail(fmt::format("Application {} of the desktop fixture: \"{}\" must be text or null.", index, key));
    return std::optional<std::string>(found->get<std::string>());
}

// Stops at the first error, and touches no shared state, so it needs no lock.
fw::Result<Desktop> parse_fixture(std::string_view text) {
    fw::json fixture = TRY(fw::parse_json_strict(text));
    if (!fixture.is_object()) return fw::fail(std::string(kFixtureNotObject));

    Desktop parsed;
    if (auto trusted = fixture.find("accessibility"); trusted != fixture.end()) {
        if (!trusted->is_boolean()) return fw::fail(std::string(kFixtureAccessibility));
        parsed.accessibility_trusted = trusted->get<bool>();
    }
    if (auto applications = fixture.find("applications"); applications != fixture.end()) {
        if (!applications->is_array()) return fw::fail(std::string(kFixtureApplications));
        for (std::size_t index = 0; index < applications->size(); ++index) {
            const fw::json& application = (*applications)[index];
            if (!application.is_object()) return fw::fail(std::string(kFixtureApplications));
            Application entry;
            entry.bundle = TRY(optional_text(application, "bundle", index));
            entry.name = TRY(optional_text(application, "name", index));
            parsed.applications.push_back(std::move(entry));
        }
    }
    return parsed;
}

} // namespace

extern "C" char* quorv_desktop_load_fixture(const char* fixture_json) {
    if (!fixture_json) return copy_out(kFixtureNotObject);
    auto parsed = parse_fixture(fixture_json);
    if (!parsed) return copy_out(parsed.error());
    // Locked only after parsing, so a long or faulty fixture does not hold up readers.
    std::lock_guard lock(desktop_mutex);
    desktop = std::move(*parsed);
    return nullptr;
}

extern "C" void quorv_desktop_reset(void) {
    std::lock_guard lock(desktop_mutex);
    desktop = Desktop{};
}

extern "C" bool quorv_desktop_accessibility_trusted(void) {
    std::lock_guard lock(desktop_mutex);
    return desktop.accessibility_trusted;
}

extern "C" char* quorv_desktop_running_applications(void) {
    fw::json list = fw::json::array();
    {
        // The block ends the lock before the list is turned into text; by then the list holds its
        // own copies.
        std::lock_guard lock(desktop_mutex);
        for (const Application& application : desktop.applications) {
            fw::json entry = fw::json::object();
            // Null is written out so that both keys are present in each entry.
            entry["bundle"] = application.bundle ? fw::json(*application.bundle) : fw::json(nullptr);
            entry["name"] = application.name ? fw::json(*application.name) : fw::json(nullptr);
            list.push_back(std::move(entry));
        }
    }
    return copy_out(fw::to_text(list));
}
