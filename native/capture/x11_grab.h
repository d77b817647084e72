#pragma once
// Grabbing what the X server shows: a window's area or a whole screen, with the pointer drawn in.

#include "framework/result.h"
#include "native/capture/image.h"

#include <X11/Xlib.h>

namespace native::capture {

struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The window's area on its screen, in root coordinates; an error when the window no longer exists or is not shown.
fw::Result<Area> window_area(Display* display, Window window);

enum class Pointer { Drawn, Left_out };

// The pixels of `area` of the root window, clipped to the screen (the rest stays black), with the pointer drawn at
// its place when asked and the server offers its image. The calling thread owns `display`.
fw::Result<Image> grab_area(Display* display, Area area, Pointer pointer = Pointer::Drawn);

} // namespace native::capture
