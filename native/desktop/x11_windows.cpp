#include "native/desktop/x11_windows.h"

#include "native/x11/connection.h"
#include "native/x11/makers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace native::desktop {

namespace {

using x11::Reply;

// Frame extents are written by the window manager, but any client may write them on its own window; none is wider
// than the screen. Window geometry lives in X's 16-bit coordinates.
constexpr std::int64_t kSmallestCoordinate = std::numeric_limits<std::int16_t>::min();
constexpr std::int64_t kLargestCoordinate = std::numeric_limits<std::int16_t>::max();
constexpr std::int64_t kLargestSide = std::numeric_limits<std::uint16_t>::max();

// Every read of a listing is asked for before any answer is waited for, so a listing costs a few round trips to the
// server whatever the number of windows. Windows are asked about in batches: the answers of a batch wait in memory
// until they are read, and any client may put long properties on many windows.
constexpr std::size_t kWindowsPerBatch = 64;

// A property asked for now and read later; nothing is asked when the server does not know its name.
class PendingProperty {
public:
    PendingProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type, std::uint8_t format,
                    std::uint32_t max_items)
        : type_(type), format_(format), max_items_(max_items), asked_(name != XCB_ATOM_NONE) {
        if (asked_) cookie_ = x11::ask_property(c, window, name, type, format, max_items);
    }

    std::optional<std::string> bytes(xcb_connection_t* c) const {
        if (!asked_) return std::nullopt;
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie_, nullptr));
        return x11::property_value(reply.get(), type_, format_, max_items_);
    }
    std::string text(xcb_connection_t* c) const { return bytes(c).value_or(""); }
    std::vector<std::uint32_t> words(xcb_connection_t* c) const {
        auto value = bytes(c);
        if (!value) return {};
        return x11::words_of(*value);
    }

private:
    xcb_get_property_cookie_t cookie_{};
    xcb_atom_t type_;
    std::uint8_t format_;
    std::uint32_t max_items_;
    bool asked_;
};

PendingProperty ask_text(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    return PendingProperty(c, window, name, type, 8, x11::kMaxPropertyItems * 4);
}

PendingProperty ask_words(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    return PendingProperty(c, window, name, type, 32, x11::kMaxPropertyItems);
}

constexpr const char* kAtomNames[] = {
    "_NET_CLIENT_LIST_STACKING", "_NET_ACTIVE_WINDOW",  "_NET_WM_NAME",  "UTF8_STRING",         "_GTK_APPLICATION_ID",
    "_NET_FRAME_EXTENTS",        "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"};

struct Atoms {
    xcb_atom_t client_list_stacking, active_window, name, utf8_string, gtk_application_id, frame_extents, window_type,
        net_wm_state, net_wm_state_hidden;

    // Names no client has used yet are XCB_ATOM_NONE: nothing can carry them.
    explicit Atoms(xcb_connection_t* c) {
        xcb_intern_atom_cookie_t cookies[std::size(kAtomNames)];
        for (std::size_t index = 0; index < std::size(kAtomNames); ++index)
            cookies[index] =
                xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(kAtomNames[index])), kAtomNames[index]);
        xcb_atom_t* fields[] = {&client_list_stacking, &active_window,      &name,
                                &utf8_string,          &gtk_application_id, &frame_extents,
                                &window_type,          &net_wm_state,       &net_wm_state_hidden};
        static_assert(std::size(fields) == std::size(kAtomNames));
        for (std::size_t index = 0; index < std::size(kAtomNames); ++index) {
            Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[index], nullptr));
            *fields[index] = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        }
    }

    bool complete() const {
        return client_list_stacking && active_window && name && utf8_string && gtk_application_id && frame_extents &&
               window_type && net_wm_state && net_wm_state_hidden;
    }
};

// Bottom to top, as both sources give them.
std::vector<xcb_window_t> client_windows(xcb_connection_t* connection, xcb_window_t root,
                                         const PendingProperty& stacking_list) {
    auto stacking = stacking_list.words(connection);
    if (!stacking.empty()) return std::vector<xcb_window_t>(stacking.begin(), stacking.end());
    // No EWMH window manager: the root's mapped children are the top-level windows.
    std::vector<xcb_window_t> windows;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (!tree) return windows;
    const std::span<const xcb_window_t> children = x11::children_of(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> asked;
    asked.reserve(children.size());
    for (xcb_window_t child : children)
        asked.push_back(xcb_get_window_attributes(connection, child));
    for (std::size_t index = 0; index < children.size(); ++index) {
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection, asked[index], nullptr));
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !attributes->override_redirect)
            windows.push_back(children[index]);
    }
    return windows;
}

// What one window is asked for.
struct PendingWindow {
    xcb_window_t id;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    std::size_t maker;
    PendingProperty net_name, wm_name, application_id, wm_class, types, extents, states;

    PendingWindow(xcb_connection_t* c, xcb_window_t window, xcb_window_t root, const Atoms& atoms,
                  x11::MakerQuery& makers)
        : id(window), geometry(xcb_get_geometry(c, window)), origin(xcb_translate_coordinates(c, window, root, 0, 0)),
          maker(makers.ask(window)), net_name(ask_text(c, window, atoms.name, atoms.utf8_string)),
          wm_name(ask_text(c, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY)),
          application_id(ask_text(c, window, atoms.gtk_application_id, atoms.utf8_string)),
          wm_class(ask_text(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)),
          types(ask_words(c, window, atoms.window_type, XCB_ATOM_ATOM)),
          extents(ask_words(c, window, atoms.frame_extents, XCB_ATOM_CARDINAL)),
          states(ask_words(c, window, atoms.net_wm_state, XCB_ATOM_ATOM)) {}
};

// The names of window types, which stay the same for as long as the server runs.
using AtomNames = std::unordered_map<xcb_atom_t, std::string>;

// Fills in the names of `wanted` atoms that `names` lacks, asking for them all at once.
void name_atoms(xcb_connection_t* c, const std::vector<xcb_atom_t>& wanted, AtomNames& names) {
    std::vector<std::pair<xcb_atom_t, xcb_get_atom_name_cookie_t>> asked;
    for (xcb_atom_t atom : wanted)
        if (!names.contains(atom) && std::ranges::find(asked, atom, &decltype(asked)::value_type::first) == asked.end())
            asked.emplace_back(atom, xcb_get_atom_name(c, atom));
    for (const auto& [atom, cookie] : asked) {
        Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, cookie, nullptr));
        std::string name = reply ? std::string(xcb_get_atom_name_name(reply.get()),
                                               static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())))
                                 : std::string();
        // A failed answer is not kept: the next listing asks again.
        if (reply) names.emplace(atom, name);
    }
}

// Where a window lies in root coordinates with its frame (left, right, top, bottom extents), as its geometry, its
// origin on the root (none: its geometry's) and the window manager's frame extents say.
void place(WindowInfo& info, const xcb_get_geometry_reply_t& geometry, const xcb_translate_coordinates_reply_t* origin,
           const std::vector<std::uint32_t>& extents, std::int64_t screen_width, std::int64_t screen_height) {
    std::int64_t x = origin ? origin->dst_x : geometry.x;
    std::int64_t y = origin ? origin->dst_y : geometry.y;
    std::int64_t width = geometry.width;
    std::int64_t height = geometry.height;
    // left, right, top, bottom
    if (extents.size() == 4) {
        const std::int64_t left = std::min<std::int64_t>(extents[0], screen_width);
        const std::int64_t right = std::min<std::int64_t>(extents[1], screen_width);
        const std::int64_t top = std::min<std::int64_t>(extents[2], screen_height);
        const std::int64_t bottom = std::min<std::int64_t>(extents[3], screen_height);
        x -= left;
        y -= top;
        width += left + right;
        height += top + bottom;
    }
    info.x = static_cast<std::int32_t>(std::clamp(x, kSmallestCoordinate, kLargestCoordinate));
    info.y = static_cast<std::int32_t>(std::clamp(y, kSmallestCoordinate, kLargestCoordinate));
    info.width = static_cast<std::uint32_t>(std::min(width, kLargestSide));
    info.height = static_cast<std::uint32_t>(std::min(height, kLargestSide));
}

std::vector<WindowInfo> read_windows(xcb_connection_t* c, int screen_number, const Atoms& atoms,
                                     AtomNames& type_names) {
    std::vector<WindowInfo> windows;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int index = 0; index < screen_number && screens.rem; ++index)
        xcb_screen_next(&screens);
    if (!screens.rem) return windows;
    xcb_window_t root = screens.data->root;
    const std::int64_t screen_width = screens.data->width_in_pixels;
    const std::int64_t screen_height = screens.data->height_in_pixels;

    PendingProperty stacking = ask_words(c, root, atoms.client_list_stacking, XCB_ATOM_WINDOW);
    PendingProperty active = ask_words(c, root, atoms.active_window, XCB_ATOM_WINDOW);
    std::vector<xcb_window_t> clients = client_windows(c, root, stacking);
    auto active_words = active.words(c);
    xcb_window_t focused = active_words.empty() ? static_cast<xcb_window_t>(XCB_WINDOW_NONE) : active_words.front();

    std::vector<xcb_atom_t> first_types(clients.size(), XCB_ATOM_NONE);
    windows.reserve(clients.size());
    std::vector<PendingWindow> pending;
    x11::MakerQuery makers(c);
    pending.reserve(std::min(clients.size(), kWindowsPerBatch));
    for (std::size_t index = 0; index < clients.size(); ++index) {
        if (index % kWindowsPerBatch == 0) {
            pending.clear();
            const std::size_t end = std::min(clients.size(), index + kWindowsPerBatch);
            for (std::size_t next = index; next < end; ++next)
                pending.emplace_back(c, clients[next], root, atoms, makers);
        }
        const PendingWindow& asked = pending[index % kWindowsPerBatch];
        // Every answer is taken, so none is left waiting on the connection.
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, asked.geometry, nullptr));
        Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c, asked.origin, nullptr));
        const pid_t maker = makers.answer(asked.maker);
        std::string net_name = asked.net_name.text(c);
        std::string wm_name = asked.wm_name.text(c);
        std::string application_id = asked.application_id.text(c);
        std::string wm_class = asked.wm_class.text(c);
        auto types = asked.types.words(c);
        auto extents = asked.extents.words(c);
        auto states = asked.states.words(c);
        if (!geometry) continue; // gone since the list was read

        WindowInfo info;
        info.id = asked.id;
        info.pid = maker;
        info.title = net_name.empty() ? std::move(wm_name) : std::move(net_name);
        info.application_id = std::move(application_id);
        // Two NUL-terminated strings: the instance name, then the class.
        std::size_t split = wm_class.find('\0');
        info.class_name = wm_class.substr(0, split);
        if (split != std::string::npos) {
            std::string_view rest = std::string_view(wm_class).substr(split + 1);
            info.class_class = std::string(rest.substr(0, rest.find('\0')));
        }
        if (!types.empty()) first_types[windows.size()] = types.front();

        place(info, *geometry, origin.get(), extents, screen_width, screen_height);
        info.focused = asked.id == focused;
        info.hidden = std::ranges::find(states, atoms.net_wm_state_hidden) != states.end();
        windows.push_back(std::move(info));
    }

    first_types.resize(windows.size());
    std::vector<xcb_atom_t> wanted;
    std::ranges::copy_if(first_types, std::back_inserter(wanted),
                         [](xcb_atom_t atom) { return atom != XCB_ATOM_NONE; });
    name_atoms(c, wanted, type_names);
    for (std::size_t index = 0; index < windows.size(); ++index)
        if (first_types[index] != XCB_ATOM_NONE)
            if (auto name = type_names.find(first_types[index]); name != type_names.end())
                windows[index].type = name->second;
    std::ranges::reverse(windows);
    return windows;
}

// One connection kept for the listings this process makes without one of its own, with what it learnt of the
// server's atoms; opened again when it breaks or $DISPLAY names another display. One listing at a time uses it.
class KeptConnection {
public:
    static KeptConnection& instance() {
        static KeptConnection kept;
        return kept;
    }

    std::vector<WindowInfo> list() {
        std::lock_guard lock(mutex_);
        const char* display = std::getenv("DISPLAY");
        std::string display_name = display ? display : "";
        if (!connection_ || xcb_connection_has_error(connection_->get()) || display_name != display_name_) {
            connection_.reset();
            atoms_.reset();
            type_names_.clear();
            auto opened = x11::Connection::open();
            if (!opened) return {};
            connection_.emplace(std::move(*opened));
            display_name_ = display_name;
        }
        xcb_connection_t* c = connection_->get();
        // A name no client had used when it was asked for may be in use now.
        if (!atoms_ || !atoms_->complete()) atoms_.emplace(c);
        std::vector<WindowInfo> windows = read_windows(c, connection_->screen_number(), *atoms_, type_names_);
        // This connection asks for no events; errors of requests without answers would queue up here.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c))
            std::free(event);
        return windows;
    }

private:
    std::mutex mutex_;
    std::optional<x11::Connection> connection_;
    std::string display_name_;
    std::optional<Atoms> atoms_;
    AtomNames type_names_;
};

} // namespace

bool x11_display_available() {
    return x11::Connection::open().has_value();
}

std::vector<WindowInfo> list_windows() {
    return KeptConnection::instance().list();
}

std::optional<WindowInfo> read_bounds(xcb_connection_t* c, int screen_number, std::uint32_t window) {
    if (!c || xcb_connection_has_error(c)) return std::nullopt;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int index = 0; index < screen_number && screens.rem; ++index)
        xcb_screen_next(&screens);
    if (!screens.rem) return std::nullopt;
    const xcb_window_t root = screens.data->root;
    xcb_get_geometry_cookie_t asked_geometry = xcb_get_geometry(c, window);
    xcb_translate_coordinates_cookie_t asked_origin = xcb_translate_coordinates(c, window, root, 0, 0);
    PendingProperty asked_extents = ask_words(c, window, x11::intern(c, "_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, asked_geometry, nullptr));
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c, asked_origin, nullptr));
    auto extents = asked_extents.words(c);
    if (!geometry) return std::nullopt;
    WindowInfo info;
    info.id = window;
    place(info, *geometry, origin.get(), extents, screens.data->width_in_pixels, screens.data->height_in_pixels);
    return info;
}

std::vector<WindowInfo> list_windows(xcb_connection_t* c, int screen_number) {
    if (!c || xcb_connection_has_error(c)) return {};
    AtomNames type_names;
    return read_windows(c, screen_number, Atoms(c), type_names);
}

} // namespace native::desktop
