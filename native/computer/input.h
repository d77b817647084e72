#pragma once
// "act": one step of input (click, double click, right click, drag, scroll, typed text or key combination) into
// the task window, through the X server's test extension. Right before each batch of events, under a server grab,
// the window must hold the input focus, every point of the action must lie in it with no window of another program
// above it there or inside it, keys must go to a window of its own, no other client may hold the device's grab, and
// the keys' codes must still hold their key symbols; otherwise nothing is sent and the step fails. A click's events
// go out together, so the server stamps them as one gesture whatever the load; every step of a drag is checked as
// its press was. Text is typed one character at a time, each once the application has handled the one before and
// while the focus is on no password field, wherever the focus moved by itself; a key code keeps the character it
// typed until the application has read those keys.

#include "framework/json.h"
#include "framework/result.h"
#include "native/computer/window_identity.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace native::computer {

inline constexpr int kDragSteps = 12;
inline constexpr auto kDragStepPause = std::chrono::milliseconds(10);
inline constexpr int kScrollLines = 6;
inline constexpr std::size_t kTypingPieceUnits = 20;

// Modifier bits of a key combination. "cmd" and "command" mean Control, the shortcut modifier of a Linux desktop
// (copy, paste, select all, save); Super opens the desktop's overview and is held only for "super".
enum Modifier : unsigned { kSuper = 1, kShift = 2, kAlt = 4, kControl = 8 };

struct KeyCombination {
    unsigned long keysym = 0; // the X key symbol of the key
    unsigned modifiers = 0;
};

// "cmd+shift+s" and the like, case-insensitive; "Unsupported keyboard key." or "Unsupported keyboard modifier.".
fw::Result<KeyCombination> parse_key_combination(std::string_view text);

// The text in pieces of at most 20 UTF-16 units, in order; a piece never ends inside a surrogate pair.
std::vector<std::string> typing_pieces(std::string_view utf8_text);

// The X key symbol that types one character.
unsigned long character_keysym(char32_t character);

// Whether the application's focused element is a password field, or may be one: the search for it was cut short by
// its bound, or the element's subrole could not be read. An application with no focused element has none.
bool focus_is_protected(pid_t pid);
bool focus_is_protected(const desktop::AxElement& application);

// The whole operation after the window is settled, through the same process object that settled it.
fw::json act(TaskProcess& process, const std::optional<std::string>& title, const WindowRecord& window,
             std::uint64_t generation, const fw::json& payload);

} // namespace native::computer
