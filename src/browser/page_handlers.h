#pragma once
// The four handlers every in-app browser page gets when it is created: new windows, navigation, downloads and loads.
// Each reports to the interface by an event; none ever opens a window.

#include "framework/app.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace q0rv::browser {

inline constexpr std::string_view kNoteScheme = "brisel-note";

// What the program keeps about one page besides its web view; it goes with the view.
class PageState {
public:
    // A fresh nonce for a new picker; reports that do not carry it are ignored from now on.
    std::string start_picker();
    // After this no report counts until the next picker starts.
    void stop_picker();
    // Whether a report carries the current picker's nonce.
    bool current_picker(std::string_view nonce) const;

private:
    mutable std::mutex mutex_;
    std::string picker_nonce_;
};

// 128 random bits as 32 lower-case hexadecimal digits.
std::string random_nonce();

// `demo` marks the guest-login demonstration page (labelled `label`), which goes nowhere but its own address and
// turns its buttons' "brisel-demo:" addresses into demonstration actions.
fw::PageHandlers page_handlers(fw::App& app, std::uint32_t page, std::shared_ptr<PageState> state, bool demo = false,
                               std::string label = {});

} // namespace q0rv::browser
