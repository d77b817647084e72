/*
 * Offers desktop queries to C callers as a bool or JSON text, with a fallback value when a query
 * throws. The trust query first consults the readings open on its thread and stores what it finds
 * there. The other two turn C++ results into JSON and return it through native::copy_out.
 */
#include "native/desktop/desktop.h"

#include "framework/json.h"
#include "framework/utf8.h"
#include "native/support/c_text.h"
#include "native/desktop/accessibility.h"
#include "native/desktop/applications.h"
#include "native/desktop/command_readings.h"

extern "C" bool quorv_desktop_accessibility_trusted(void) {
    try {
        using native::desktop::CommandReadings;
        // Tests whether an answer exists, not its value, so a remembered false also returns here.
        if (std::optional<bool> remembered = CommandReadings::trusted()) return *remembered;
        const bool trusted = native::desktop::accessibility_trusted();
        CommandReadings::remember_trusted(trusted);
        return trusted;
    } catch (...) {
        // A check that throws counts as untrusted but is not remembered, so the next call asks
        // again.
        return false;
    }
}

extern "C" char* quorv_desktop_running_applications(void) {
    try {
        fw::json list = fw::json::array();
        for (const auto& application : native::desktop::running_applications()) {
            fw::json entry = fw::json::object();
            // Window properties are bytes; the list is JSON text.
            entry["bundle"] = application.bundle ? fw::json(fw::lossy_utf8(*application.bundle)) : fw::json(nullptr);
            entry["name"] = application.name.empty() ? fw::json(nullptr) : fw::json(fw::lossy_utf8(application.name));
            list.push_back(std::move(entry));
        }
        return native::copy_out(fw::to_text(list));
    } catch (...) {
        // The caller cannot tell this from a list with no applications.
        return native::copy_out("[]");
    }
}

extern "C" char* quorv_desktop_application_traits(const char* bundle) {
    try {
        auto traits = native::desktop::application_traits(bundle ? bundle : "");
        return native::copy_out(fw::to_text(fw::json{
            {"installed", traits.installed}, {"browser", traits.browser}, {"neverAutomated", traits.never_automated}}));
    } catch (...) {
        // Null means the query failed; an unknown bundle still gives an object, with all three
        // flags false.
        return nullptr;
    }
}
