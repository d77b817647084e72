#pragma once
// Reading other applications' accessible controls: the bounded inspection of one application, or of one window of
// it, and the operations the control actions share with it. Everything runs on the calling thread, takes no lock and
// keeps nothing between calls.

#include "framework/json.h"
#include "framework/result.h"
#include "native/desktop/accessibility.h"
#include "src/access/policy.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q0rv {

using native::desktop::AxElement;

inline constexpr std::string_view kNotTrusted =
    "Allow Q0RV in System Settings → Privacy & Security → Accessibility, then try again.";
inline constexpr std::string_view kOpenAppFirst = "Open the app first, then refresh the app list.";
inline constexpr std::string_view kWindowNotAvailable = "The approved window is not available.";
inline constexpr std::string_view kWindowNotUnique = "More than one window has the approved title.";
inline constexpr std::string_view kInvalidDocumentPath = "Invalid document path";

// One attribute's text is read into this many bytes, its terminating NUL included; longer text reads as empty.
inline constexpr std::size_t kAttributeBufferBytes = 8'192;
// Characters (Unicode scalar values) kept of "value" and "selectedText".
inline constexpr std::size_t kMaxValueCharacters = 300;
inline constexpr std::size_t kMaxNodes = 150;
inline constexpr std::uint64_t kMaxVisits = 2'000;
// Depth below the root.
inline constexpr std::size_t kMaxPathLength = 32;
inline constexpr std::size_t kMaxChildren = 200;
// Finding the root and walking it may take at most this long and this many accessibility calls together, however the
// application answers: an inspection can run on the main loop, and one element may cost hundreds of calls (an
// application's children are read for their roles and states). A walk that reaches either bound ends as limited.
// The time leaves room for a walk of some hundred elements of a real application on a busy machine (3.6 s measured
// for 430 elements of a GTK window), which should not end as protected.
inline constexpr std::chrono::milliseconds kWalkTime{8000};
inline constexpr std::uint64_t kMaxWalkCalls = 20'000;
// The second look at the window, or the diagnostics' count of windows, after the walk: bounded on its own, so that a
// walk that used all its time still ends with an answer.
inline constexpr std::chrono::milliseconds kRecheckTime{2000};
inline constexpr std::uint64_t kMaxRecheckCalls = 4'000;

// Exact role strings of the two control classes.
inline constexpr std::string_view kEditableRoles[] = {"AXTextField", "AXTextArea", "AXComboBox"};
inline constexpr std::string_view kPressableRoles[] = {"AXButton", "AXCheckBox",    "AXMenuItem",   "AXRadioButton",
                                                       "AXLink",   "AXPopUpButton", "AXMenuBarItem"};

bool is_editable_role(std::string_view role);
bool is_pressable_role(std::string_view role);

// A text as it may be sent to an application: its NUL bytes dropped.
std::string ax_string(std::string_view text);
// The attribute as UTF-8 text; empty when it cannot be read, is not text or does not fit the buffer.
std::string ax_text(const AxElement& element, std::string_view attribute);
// Whether "AXSelectedText" can be read, and its text.
std::optional<std::string> ax_selected_text(const AxElement& element);

// The application element of the first running application with this bundle identifier.
fw::Result<AxElement> target(std::string_view bundle);

struct Children {
    std::vector<AxElement> elements;
    // Some list held more than could be taken: the caller did not see every child.
    bool cut = false;
};
// For an application: its focused window, its main window, its windows, then its other children; otherwise its
// children. At most 200 distinct elements, each at its first place.
Children children(const AxElement& element);

// Without a title the application itself; with one, its only window of exactly that title.
fw::Result<AxElement> scoped_target(AxElement application, const std::optional<std::string>& title);
// Bounded like a walk (kWalkTime, kMaxWalkCalls).
fw::Result<> validate_scope(std::string_view bundle, const std::string& title);

// A secure text field or a password field.
bool sensitive(const AxElement& element);
// Fails when the element shows a "file:" document that is not a valid local file address, that cannot be read whole,
// or that the policy hides.
fw::Result<> allowed_document(const AxElement& element, const Policy& policy);
// Role, " · ", then the title, or the description when the title is empty.
std::string fingerprint(const AxElement& element);

// The inspection result: {"diagnostics", "limited", "nodes", "protected"}. Returns within kWalkTime plus kRecheckTime,
// besides the desktop's window list and the trust check, which ask no application.
// `walk_time` bounds the walk; only a caller that checks the walk's other limits on a loaded machine sets it.
fw::Result<fw::json> inspect_scoped(std::string_view bundle, const Policy& policy,
                                    const std::optional<std::string>& title,
                                    std::chrono::milliseconds walk_time = kWalkTime);

} // namespace q0rv
