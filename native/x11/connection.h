#pragma once
// Our own connection to the X server, over XCB, and the few reads the desktop and capture code make on it. Every
// protocol error comes back as a value on this connection, so no thread ever touches Xlib's process-wide error
// handler, which GDK relies on from the main thread. A connection belongs to one thread at a time.

#include "framework/result.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>
#include <xcb/xcb.h>

namespace native::x11 {

struct Free {
    void operator()(void* memory) const { std::free(memory); }
};
// A reply (or error) that XCB allocated for us.
template <class T> using Reply = std::unique_ptr<T, Free>;

// A rectangle in root coordinates (or, for an image, its own pixels).
struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const Area&) const = default;
};

// The part both rectangles share; empty (width or height 0) when they do not meet.
Area intersection(const Area& a, const Area& b);

class Connection {
public:
    // $DISPLAY when `display_name` is null or empty.
    static fw::Result<Connection> open(const char* display_name = nullptr);

    xcb_connection_t* get() const { return connection_.get(); }
    int screen_number() const { return screen_number_; }
    xcb_window_t root() const { return screen_->root; }
    // The screen's own rectangle in root coordinates.
    Area screen_area() const { return {0, 0, screen_->width_in_pixels, screen_->height_in_pixels}; }

private:
    struct Disconnect {
        void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
    };
    Connection(xcb_connection_t* connection, int screen_number, xcb_screen_t* screen)
        : connection_(connection), screen_number_(screen_number), screen_(screen) {}

    std::unique_ptr<xcb_connection_t, Disconnect> connection_;
    int screen_number_ = 0;
    xcb_screen_t* screen_ = nullptr; // inside the connection's setup, which lives as long as the connection
};

// The atom of `name` when the server already knows it, else XCB_ATOM_NONE: a name no client has used cannot be on
// any window.
xcb_atom_t intern(xcb_connection_t* connection, std::string_view name);
std::string atom_name(xcb_connection_t* connection, xcb_atom_t atom);

// Properties are written by other applications: a value is returned only when its type is `type` (any type for
// XCB_ATOM_ANY) and its item size is the one asked for; a missing property, a gone window, another type or size, or a
// length that is no whole number of items give nothing. Values longer than `max_items` items are cut there.
inline constexpr std::uint32_t kMaxPropertyItems = 4096;
std::optional<std::string> text_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                         xcb_atom_t type, std::uint32_t max_items = kMaxPropertyItems * 4);
std::vector<std::uint32_t> word_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                         xcb_atom_t type, std::uint32_t max_items = kMaxPropertyItems);
// The same reads in two halves, so that many can be asked for before the first answer is waited for: the request
// (`format` 8 for text, 32 for words), and the checked value of its reply (null when the request failed).
xcb_get_property_cookie_t ask_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                       xcb_atom_t type, std::uint8_t format, std::uint32_t max_items);
std::optional<std::string> property_value(const xcb_get_property_reply_t* reply, xcb_atom_t type, std::uint8_t format,
                                          std::uint32_t max_items);
// The 32-bit items of a property's value as `property_value` gives it (whole items, host order); none when empty.
std::vector<std::uint32_t> words_of(std::string_view bytes);
// The children of a window as a tree query answers them, bottom to top. The reply's count of them is 16 bits wide,
// and a client may make more windows than that: the whole list is as long as the reply itself says.
std::span<const xcb_window_t> children_of(const xcb_query_tree_reply_t* tree);
// A process identifier read from a window: 0 unless it is one a process can have.
pid_t as_pid(std::uint32_t word);

// Holds every other client's requests while it lives, so what is read under it is of one moment. Kept short: the
// whole desktop waits.
class ServerGrab {
public:
    explicit ServerGrab(xcb_connection_t* connection);
    ~ServerGrab();
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

private:
    xcb_connection_t* connection_;
};

// The pixels of `source` (which must lie within the screen) of the root window, written as B, G, R, A bytes into
// `destination` whose rows lie `stride` bytes apart. An error when the server refuses or its pixel format is not one
// of the packed true-colour formats.
fw::Result<> get_image(const Connection& connection, const Area& source, std::uint8_t* destination, std::size_t stride);

} // namespace native::x11
