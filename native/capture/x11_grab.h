#pragma once
// Grabbing what the X server shows: a window's area or a whole screen, with the pointer drawn in, on a connection of
// our own (native/x11), so a vanished window is an error value and never a process-wide Xlib error.

#include "framework/result.h"
#include "native/capture/image.h"
#include "native/x11/connection.h"
#include "native/x11/stacking.h"

#include <functional>
#include <span>
#include <vector>

namespace native::capture {

using Area = x11::Area;

// The window's area on its screen, in root coordinates, its border left out; an error when the window no longer
// exists or is not shown.
fw::Result<Area> window_area(const x11::Connection& connection, xcb_window_t window);

enum class Pointer { Drawn, Left_out };

// The pixels of `area` of the root window, clipped to the screen (the rest stays black), with the pointer drawn at
// its place when asked and the server offers its image. An area larger than the screen is refused: no window shows
// more than the screen, and its size may come from a window's own claims.
fw::Result<Image> grab_area(const x11::Connection& connection, Area area, Pointer pointer = Pointer::Drawn);

// Whether a window above the captured one may show in its picture; every other window above it is blanked.
using MayShow = std::function<bool(const x11::StackedWindow& above)>;

// What covers a part of the picture gets this one flat colour (B, G, R, A).
inline constexpr std::uint8_t kCoveredPixel[4] = {0x80, 0x80, 0x80, 0xFF};

// Fills every part of `image` (which shows `image_area` of the root) that one of `covered` lies over with
// kCoveredPixel. Answers how many pixels of the screen (`screen`) are still shown.
std::size_t blank_covered(Image& image, const Area& image_area, std::span<const Area> covered, const Area& screen);

// The areas of the windows above `window` that may not show, read now.
fw::Result<std::vector<Area>> covering_areas(const x11::Connection& connection, xcb_window_t window,
                                             const MayShow& may_show);

struct WindowPicture {
    Image image;
    bool shown = false; // false: every pixel of the window on the screen was covered
};

// The pixels of `area` (the frame rectangle of `window`) without the pointer, with every part that another window
// above it covers blanked. The stacking and the pixels are read under one server grab, so both are of one moment:
// a window cannot appear above the target between the two.
fw::Result<WindowPicture> grab_window(const x11::Connection& connection, xcb_window_t window, Area area,
                                      const MayShow& may_show);

} // namespace native::capture
