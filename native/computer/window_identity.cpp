/*
 * Finds the X window that a process's task works on by comparing two descriptions of it. The
 * accessibility tree gives a title and a rectangle, the stacking list gives ids, frames and client
 * areas, and the search accepts a window when the two fit. Where several windows fit equally well,
 * the result is none rather than a guess. Each identification goes through a TaskProcess, which
 * holds the application and the X connection between readings, and settling repeats
 * identifications until two in a row are equal. The describe functions turn JSON values and the
 * diagnostics of a search into readable text.
 */
#include "native/computer/window_identity.h"

#include "native/desktop/accessibility.h"
#include "native/desktop/x11_windows.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <xcb/xcb.h>

namespace native::computer {

namespace {

// Fifteen significant digits without trailing zeros: 800.0 becomes "800" and 0.5 stays "0.5".
// Sign, digits, point and exponent together fit well within the 32 bytes.
std::string number_text(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    return buffer;
}

// Whether a text can stand without quotes. The empty text cannot, since nothing would be visible
// in its place. Characters are taken as unsigned because isalnum is undefined for negative values,
// which bytes of UTF-8 text can be where char is signed.
bool bare_word(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!std::isalnum(c) && c != '_' && c != '.') return false;
    return true;
}

// Writes the value from the current position on: the caller has already written the indent and
// adds the separator afterwards. Members stand one level deeper than the closing bracket, so
// {"id": 7} at depth 0 gives "{", then "id = 7;" behind four spaces, then "}" at the margin.
void describe_into(const fw::json& value, int depth, std::string& out) {
    const std::string indent(static_cast<std::size_t>(depth + 1) * 4, ' ');
    const std::string closing(static_cast<std::size_t>(depth) * 4, ' ');
    if (value.is_object()) {
        out += "{\n";
        for (const auto& [key, member] : value.items()) {
            out += indent + (bare_word(key) ? key : fw::json(key).dump()) + " = ";
            describe_into(member, depth + 1, out);
            out += ";\n";
        }
        out += closing + "}";
    } else if (value.is_array()) {
        out += "(\n";
        for (std::size_t index = 0; index < value.size(); ++index) {
            out += indent;
            describe_into(value[index], depth + 1, out);
            // Commas only separate elements, so the last has none, whereas every member of an
            // object ends with a semicolon.
            out += index + 1 < value.size() ? ",\n" : "\n";
        }
        out += closing + ")";
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        out += bare_word(text) ? text : fw::json(text).dump();
    } else if (value.is_number_float()) {
        out += number_text(value.get<double>());
    } else {
        out += value.dump();
    }
}

bool near(double a, double b) {
    return std::abs(a - b) <= kBoundsTolerancePoints;
}

bool within_tolerance(const Rect& a, const Rect& b) {
    return near(a.x, b.x) && near(a.y, b.y) && near(a.width, b.width) && near(a.height, b.height);
}

// The accessible window's size is the client's, or the client's less a border of its own on every side.
bool same_size(const Rect& accessible, const Rect& client) {
    // The difference covers both sides, hence the limit of twice the border. A client of 852 × 652
    // with an accessible window of 800 × 600 differs by 52 both ways, within 64, and passes;
    // differences of 20 and 40 fail, because the border must be equal on every side.
    const double border_width = client.width - accessible.width;
    const double border_height = client.height - accessible.height;
    if (near(border_width, 0) && near(border_height, 0)) return true;
    return near(border_width, border_height) && border_width > 0 && border_width <= 2 * kLargestOwnBorderPoints;
}

// The window's bounds must be set, as they are read without a check; search_window_list skips
// windows without them first. The client rectangle may be absent, and then only the frame is
// compared.
bool matches(const AccessibleWindow& accessible, const ListedWindow& window) {
    const Rect& rectangle = accessible.rectangle;
    if (within_tolerance(rectangle, *window.bounds)) return true;
    if (window.client && within_tolerance(rectangle, *window.client)) return true;
    // At the origin the position may be the window's own, not the screen's: only the size can be compared.
    const bool relative = rectangle.x == 0 && rectangle.y == 0;
    return relative && window.client && same_size(rectangle, *window.client);
}

// Dialogs and normal windows are the application's ordinary windows; a window without a type counts as normal.
bool ordinary_type(const std::string& type) {
    return type.empty() || type == "_NET_WM_WINDOW_TYPE_NORMAL" || type == "_NET_WM_WINDOW_TYPE_DIALOG";
}

// XCB hands out replies allocated with malloc, so they must be released with free, not delete.
struct Free {
    void operator()(void* memory) const { std::free(memory); }
};
template <class T> using XReply = std::unique_ptr<T, Free>;

// The X window itself, which the window manager's frame surrounds: where its top-left corner lies on the screen.
std::optional<Rect> client_rectangle(xcb_connection_t* connection, std::uint32_t id) {
    XReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr));
    if (!geometry) return std::nullopt; // gone since the list was read
    // The geometry's own x and y count from the parent, which is the frame once a window manager
    // has put the window into one. Translating the window's point 0, 0 to the root gives the place
    // on the screen instead.
    XReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, id, geometry->root, 0, 0), nullptr));
    if (!origin) return std::nullopt;
    return Rect{double(origin->dst_x), double(origin->dst_y), double(geometry->width), double(geometry->height)};
}

// The stacking list; the client rectangle is read for the windows of `pid` only, which are all the search looks at.
std::vector<ListedWindow> listed_windows(pid_t pid, const std::vector<desktop::WindowInfo>& windows,
                                        xcb_connection_t* connection) {
    std::vector<ListedWindow> listed;
    for (const auto& window : windows) {
        ListedWindow entry;
        entry.id = window.id;
        entry.pid = window.pid;
        entry.ordinary = ordinary_type(window.type);
        entry.on_screen = !window.hidden;
        entry.bounds = Rect{double(window.x), double(window.y), double(window.width), double(window.height)};
        if (window.pid == pid) entry.client = client_rectangle(connection, window.id);
        entry.title = window.title;
        listed.push_back(std::move(entry));
    }
    return listed;
}

// An element that is missing or whose title cannot be read matches no title, not even an empty
// one.
bool has_window_title(const std::optional<desktop::AxElement>& element, const std::string& title) {
    if (!element) return false;
    auto read = element->text("AXTitle");
    return read.text && *read.text == title;
}

// The accessibility window of the task, or none.
std::optional<desktop::AxElement> accessibility_window(const desktop::AxElement& application,
                                                       const std::optional<std::string>& title, bool& refused) {
    refused = false;
    if (!title) {
        if (auto focused = application.element("AXFocusedWindow")) return focused;
        return application.element("AXMainWindow");
    }
    // The list is read without a practical limit, because a second window of the same title beyond
    // a limit would go unnoticed and the first would be taken as the only one.
    auto windows = application.list("AXWindows", std::numeric_limits<std::size_t>::max());
    std::optional<desktop::AxElement> found;
    for (const auto& window : windows.elements) {
        if (!has_window_title(window, *title)) continue;
        // The same window listed twice is no ambiguity; only a different element with that title
        // is.
        if (found && !(*found == window)) {
            // Two windows of the task's title: which one the user approved cannot be told.
            refused = true;
            return std::nullopt;
        }
        found = window;
    }
    if (found) return found;
    // A window missing from the application's list may still be its focused or main one, but it
    // has to carry the title too.
    for (const char* attribute : {"AXFocusedWindow", "AXMainWindow"}) {
        auto window = application.element(attribute);
        if (has_window_title(window, *title)) return window;
    }
    return std::nullopt;
}

} // namespace

std::string rect_text(const Rect& rect) {
    return "{{" + number_text(rect.x) + ", " + number_text(rect.y) + "}, {" + number_text(rect.width) + ", " +
           number_text(rect.height) + "}}";
}

fw::json WindowRecord::to_json() const {
    return fw::json{{"id", id}, {"pid", pid}, {"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// Reads back the keys that to_json writes; further keys are ignored.
std::optional<WindowRecord> WindowRecord::from_json(const fw::json& value) {
    if (!value.is_object()) return std::nullopt;
    for (const char* key : {"id", "pid", "x", "y", "width", "height"})
        if (!value.contains(key) || !value[key].is_number()) return std::nullopt;
    WindowRecord record;
    // The id is checked as a double before the conversion, since converting a value outside the
    // range is undefined. 7.5, -1 and 4294967296 are refused, 4294967295 is accepted.
    double id = value["id"].get<double>();
    if (id < 0 || id > double(UINT32_MAX) || id != std::floor(id)) return std::nullopt;
    record.id = static_cast<std::uint32_t>(id);
    record.pid = static_cast<pid_t>(value["pid"].get<double>());
    record.x = value["x"].get<double>();
    record.y = value["y"].get<double>();
    record.width = value["width"].get<double>();
    record.height = value["height"].get<double>();
    return record;
}

std::string describe(const fw::json& dictionary) {
    std::string out;
    describe_into(dictionary, 0, out);
    return out;
}

// A member that is not set is left out, so a missing "candidates" differs from an empty list,
// which means that a search failed without any window to compare.
std::string describe(const WindowDiagnostics& diagnostics) {
    fw::json dictionary = fw::json::object();
    if (diagnostics.focused_bounds) dictionary["focusedBounds"] = *diagnostics.focused_bounds;
    if (diagnostics.candidates) {
        fw::json list = fw::json::array();
        for (const auto& [id, bounds] : *diagnostics.candidates)
            list.push_back({{"id", id}, {"bounds", bounds}});
        dictionary["candidates"] = std::move(list);
    }
    return describe(dictionary);
}

std::optional<WindowRecord> search_window_list(pid_t pid, std::uint32_t window_number,
                                               const std::optional<AccessibleWindow>& accessible,
                                               std::span<const ListedWindow> front_to_back,
                                               WindowDiagnostics* diagnostics) {
    // The record carries the frame's bounds even when the client area was what matched. It may be
    // called only after the check that the bounds are set.
    auto record = [pid](const ListedWindow& window) {
        const Rect& b = *window.bounds;
        return WindowRecord{window.id, pid, b.x, b.y, b.width, b.height};
    };
    // Collected over both passes: a window on the screen that did not match in the first is
    // entered again in the second.
    std::vector<std::pair<std::uint32_t, std::string>> candidates;
    for (bool on_screen_only : {true, false}) {
        std::vector<const ListedWindow*> matched;
        for (const ListedWindow& window : front_to_back) {
            if (on_screen_only && !window.on_screen) continue;
            if (window.pid != pid || !window.ordinary) continue;
            if (window_number != 0 && window.id != window_number) continue;
            if (!window.bounds || window.bounds->width < kSmallestWindowPoints ||
                window.bounds->height < kSmallestWindowPoints)
                continue;
            candidates.emplace_back(window.id, rect_text(*window.bounds));
            // With a number, or with nothing to compare, the first window to get this far decides.
            // The list runs front to back, so in the second case it is the frontmost.
            if (window_number != 0 || !accessible) return record(window);
            if (matches(*accessible, window)) matched.push_back(&window);
        }
        // Only a pass without any match leads on to the windows that are not on the screen.
        if (matched.empty()) continue;
        if (matched.size() == 1) return record(*matched.front());
        // Windows of one size (or one place) are told apart by their titles; two of the same title cannot be.
        if (accessible->title)
            std::erase_if(matched, [&](const ListedWindow* window) { return window->title != *accessible->title; });
        if (matched.size() == 1) return record(*matched.front());
        // Several windows on the screen that stay alike, or none left with the title, end the
        // search. The second pass would meet the same windows again, with hidden ones added, and
        // could settle nothing.
        break;
    }
    if (diagnostics) diagnostics->candidates = std::move(candidates);
    return std::nullopt;
}

TaskProcess::TaskProcess(pid_t pid) : pid_(pid), connection_(xcb_connect(nullptr, &screen_)) {}

TaskProcess::~TaskProcess() {
    // A connection in error also has to be disconnected, as xcb_connect returns an object to
    // release even when it fails.
    xcb_disconnect(connection_);
}

// The reference points into this object, and a call that looks for the application afresh replaces
// what it refers to. The request to look again is used up by one call.
const desktop::AxElement& TaskProcess::application() const {
    if (!application_ || refind_) application_ = desktop::AxElement::application(pid_);
    refind_ = false;
    return *application_;
}

std::optional<WindowRecord> identify_window(pid_t pid, const std::optional<std::string>& title,
                                            WindowDiagnostics* diagnostics) {
    TaskProcess process(pid);
    return identify_window(process, title, diagnostics);
}

std::optional<WindowRecord> identify_window(TaskProcess& process, const std::optional<std::string>& title,
                                            WindowDiagnostics* diagnostics) {
    const pid_t pid = process.pid();
    bool refused = false;
    std::optional<desktop::AxElement> window = accessibility_window(process.application(), title, refused);
    // Each return below goes through this, so that a failed identification makes the next one look
    // for the application again instead of reusing an element that may be stale.
    auto found = [&](std::optional<WindowRecord> record) {
        process.found_window(record.has_value());
        return record;
    };
    if (refused) return found(std::nullopt);
    if (title && !window) return found(std::nullopt);
    // The accessibility tree names no window numbers here, so the rectangle decides.
    constexpr std::uint32_t window_number = 0;
    std::optional<AccessibleWindow> accessible;
    if (window) {
        if (auto frame = window->frame()) {
            accessible = AccessibleWindow{Rect{frame->x, frame->y, frame->width, frame->height}, title};
            // Without a requested title, the window's own one is used to tell apart windows whose
            // rectangles match equally well.
            if (!title) accessible->title = window->text("AXTitle").text;
        }
    }
    // Without a rectangle the search would take the frontmost ordinary window of the process,
    // which need not be the one with the requested title. Only a task without a title accepts that
    // choice.
    if (title && !accessible && window_number == 0) return found(std::nullopt);
    if (diagnostics) diagnostics->focused_bounds = accessible ? rect_text(accessible->rectangle) : "unavailable";
    std::vector<desktop::WindowInfo> windows;
    // On a broken connection the list stays empty, so no client rectangle is requested either and
    // the search ends with none.
    if (!xcb_connection_has_error(process.connection()))
        windows = desktop::list_windows(process.connection(), process.screen());
    std::vector<ListedWindow> listed = listed_windows(pid, windows, process.connection());
    // The list is moved away here, so the search's own entries have to be built from it before.
    process.keep_listing(std::move(windows));
    return found(search_window_list(pid, window_number, accessible, listed, diagnostics));
}

std::optional<WindowRecord> settled_window(pid_t pid, const std::optional<std::string>& title,
                                           WindowDiagnostics& diagnostics, std::chrono::milliseconds limit,
                                           std::chrono::milliseconds poll) {
    TaskProcess process(pid);
    return settled_window(process, title, diagnostics, limit, poll);
}

std::optional<WindowRecord> settled_window(TaskProcess& process, const std::optional<std::string>& title,
                                           WindowDiagnostics& diagnostics, std::chrono::milliseconds limit,
                                           std::chrono::milliseconds poll) {
    // With 1500 ms and a poll of 100 ms, quick readings start at about 0, 100 and so on up to 1400
    // ms. A window at rest is returned by the second, after about 100 ms.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<WindowRecord> previous;
    while (true) {
        // Readings are `poll` apart from start to start: the time a reading takes is part of the wait, not added.
        const auto reading_started = std::chrono::steady_clock::now();
        std::optional<WindowRecord> current = identify_window(process, title, &diagnostics);
        // Two readings that found nothing do not count as agreement. Equality is exact, so a
        // window still moving or growing by a fraction starts the comparison anew.
        if (current && current == previous) return current;
        previous = current;
        // When a reading took longer than the poll, this moment has passed and the next reading
        // follows at once.
        std::this_thread::sleep_until(reading_started + poll);
        // Checked only after a reading, so at least one is made even with a limit of zero, and a
        // reading begun just before the deadline is finished and may still succeed after it.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
}

} // namespace native::computer
