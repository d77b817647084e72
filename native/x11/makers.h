#pragma once
// Who made a window, by the X server's word: the process of the client whose connection created it, which the
// server learnt from the local socket it accepted (the X-Resource extension's client ids). A window's own
// _NET_WM_PID is only what some client wrote there, and any client may write any number on its own windows; it
// never decides whose a window is.

#include "native/x11/connection.h"

#include <sys/types.h>
#include <vector>

namespace native::x11 {

// Asks for the makers of many windows at once and takes the answers after: one round trip for the lot. A window
// whose maker the server cannot name (gone, made by the server itself or by a client on a network connection, or a
// server without the extension) has maker 0, which is nobody's process: it belongs to another program.
class MakerQuery {
public:
    explicit MakerQuery(xcb_connection_t* connection);
    // Asks for the maker of `window`; the answer is taken with `answer` in any order, each once.
    std::size_t ask(xcb_window_t window);
    pid_t answer(std::size_t asked);
    // Takes every answer not yet taken, so none is left waiting on the connection.
    ~MakerQuery();
    MakerQuery(const MakerQuery&) = delete;
    MakerQuery& operator=(const MakerQuery&) = delete;

private:
    xcb_connection_t* connection_;
    bool present_ = false;
    std::vector<unsigned int> sequences_; // 0: nothing asked, or already answered
};

// The maker of one window; 0 when the server cannot name it.
pid_t window_maker(xcb_connection_t* connection, xcb_window_t window);

} // namespace native::x11
