#pragma once
// The orb: a small floating window that shows the assistant's state and where it works. Its updates and moves are
// queued to the main loop and never awaited.

#include "framework/json.h"

#include <cstdint>

namespace native::computer {

// Applies a "pointer" payload ("generation", "state", "role", "finish") on the main loop.
void queue_orb_update(const fw::json& payload);

// Moves the orb to (x, y), in root-window coordinates, on the main loop. With `once_per_window`, a window the orb
// already points at does not move it again.
void queue_orb_move(std::uint32_t window, std::uint64_t generation, double x, double y, bool once_per_window);

// The orb's X window, from any thread; 0 before it is made. It is known by its number, never by whose it says it is.
std::uint32_t orb_window_id();

} // namespace native::computer

#include <filesystem>
#include <optional>
#include <string_view>

namespace native::computer {

// The folder the orb page is served from: "resources/comment-orb" beside the executable, unless a test chose
// another before the first update.
void set_orb_resource_folder(const std::filesystem::path& folder);
std::filesystem::path orb_resource_folder();

// Whether the orb's page has said it is ready since it was last loaded. Main loop's thread only.
bool orb_page_ready();

// The content type of one of the orb page's ten files; none for any other path.
std::optional<std::string_view> orb_file_type(std::string_view path);

} // namespace native::computer
