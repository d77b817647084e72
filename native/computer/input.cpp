#include "native/computer/input.h"

#include "native/computer/orb.h"
#include "native/desktop/desktop.h"
#include "native/desktop/accessibility.h"
#include "native/desktop/mapping.h"
#include "native/desktop/x11_windows.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>
#include <xcb/xcb.h>

namespace native::computer {

namespace {

constexpr std::string_view kAccessibilityRequired = "Accessibility permission is required.";
constexpr std::string_view kTargetChanged =
    "MAC_OBSERVATION_STALE: The target window changed before input. Observe again.";
constexpr std::string_view kProtectedField = "Enter protected fields yourself.";
constexpr std::string_view kUnsupportedKey = "Unsupported keyboard key.";
constexpr std::string_view kUnsupportedModifier = "Unsupported keyboard modifier.";
constexpr std::string_view kUnsupportedInput = "Unsupported native input.";
constexpr std::string_view kNotRouted =
    "macOS could not route this input to the app. Observe again and try an available accessible control.";

// A changed keyboard mapping reaches the application as a notice it acts on when it reads it; keys sent with a
// mapping must be read before the mapping changes again.
constexpr auto kMappingSettle = std::chrono::milliseconds(50);

struct KeyName {
    std::string_view name;
    unsigned long keysym;
};
constexpr KeyName kKeys[] = {
    {"a", XK_a},           {"backspace", XK_BackSpace},
    {"c", XK_c},           {"delete", XK_Delete},
    {"down", XK_Down},     {"end", XK_End},
    {"enter", XK_Return},  {"escape", XK_Escape},
    {"f", XK_f},           {"home", XK_Home},
    {"l", XK_l},           {"left", XK_Left},
    {"n", XK_n},           {"o", XK_o},
    {"pagedown", XK_Next}, {"pageup", XK_Prior},
    {"return", XK_Return}, {"right", XK_Right},
    {"s", XK_s},           {"space", XK_space},
    {"t", XK_t},           {"tab", XK_Tab},
    {"up", XK_Up},         {"v", XK_v},
    {"w", XK_w},           {"x", XK_x},
    {"z", XK_z},
};

struct ModifierWord {
    std::string_view word;
    Modifier modifier;
};
// A combination that names both "cmd" and "ctrl" holds Control once: the words share one bit.
constexpr ModifierWord kModifierWords[] = {
    {"cmd", kControl}, {"command", kControl}, {"super", kSuper},  {"shift", kShift},
    {"alt", kAlt},     {"option", kAlt},      {"ctrl", kControl}, {"control", kControl},
};

// The key each modifier bit is held down with, in the order they are pressed.
struct ModifierKey {
    Modifier modifier;
    unsigned long keysym;
};
constexpr ModifierKey kModifierKeys[] = {
    {kControl, XK_Control_L}, {kAlt, XK_Alt_L}, {kShift, XK_Shift_L}, {kSuper, XK_Super_L}};

struct DisplayClose {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
struct Free {
    void operator()(void* memory) const { std::free(memory); }
};

struct Point {
    double x = 0, y = 0;
};

Point window_point(const WindowRecord& window, double x, double y) {
    return {window.x + x * window.width, window.y + y * window.height};
}

bool contains(const WindowRecord& window, Point point) {
    return point.x >= window.x && point.y >= window.y && point.x < window.x + window.width &&
           point.y < window.y + window.height;
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> points;
    for (std::size_t at = 0; at < text.size();) {
        auto lead = static_cast<unsigned char>(text[at]);
        int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t value = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (int index = 1; index < length && at + index < text.size(); ++index)
            value = (value << 6) | (static_cast<unsigned char>(text[at + index]) & 0x3F);
        points.push_back(value);
        at += static_cast<std::size_t>(length);
    }
    return points;
}

// Sends synthetic events to one window. The checks (the window, or a window inside it, holds the focus; each point
// lies in the window with no other window above) come first; the events of an action then go out in one batch with
// no round trip between them. A double click checked between its presses could reach the application later than
// the desktop's double-click time on a busy machine, and arrive as two single clicks. The checks read through the
// operation's own connection (`process`), which outlives the delivery.
class Delivery {
public:
    Delivery(const WindowRecord& window, TaskProcess& process)
        : window_(window), checks_(process.connection()), screen_(process.screen()), listed_(process.take_listing()) {
        display_.reset(XOpenDisplay(nullptr));
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        usable_ = display_ && checks_ && !xcb_connection_has_error(checks_) &&
                  XTestQueryExtension(display_.get(), &event_base, &error_base, &major, &minor);
    }
    ~Delivery() { restore_mapping(); }

    bool usable() const { return usable_; }

    // The window holds the focus and every point lies in it, visible.
    bool routable(const std::vector<Point>& points) {
        // The first check uses the stacking list of the identification just before it; any later one reads afresh.
        if (!first_check_) listed_.reset();
        first_check_ = false;
        if (!usable_ || !focused()) return false;
        return std::ranges::all_of(points, [this](Point point) { return visible_at(point); });
    }

    // Queued, not sent: send() puts everything queued on its way at once.
    void motion(Point point) { XTestFakeMotionEvent(display_.get(), -1, pixel(point.x), pixel(point.y), CurrentTime); }
    void button(unsigned number, bool down) {
        XTestFakeButtonEvent(display_.get(), number, down ? True : False, CurrentTime);
    }
    void key(KeyCode code, bool down) { XTestFakeKeyEvent(display_.get(), code, down ? True : False, CurrentTime); }
    KeyCode keycode(unsigned long keysym) { return XKeysymToKeycode(display_.get(), keysym); }
    // One round trip: the queued events are sent, and the server has taken them when this returns.
    void send() { XSync(display_.get(), False); }

    // Types each character on a spare key code mapped to it for the moment.
    bool type(std::string_view piece) {
        std::vector<char32_t> characters = code_points(piece);
        if (spare_.empty()) find_spare_keycodes();
        if (spare_.empty()) return false;
        std::size_t at = 0;
        while (at < characters.size()) {
            // Map as many distinct characters as there are spare codes, then type them.
            std::vector<std::pair<char32_t, KeyCode>> mapped;
            std::vector<KeyCode> sequence;
            std::size_t end = at;
            for (; end < characters.size(); ++end) {
                auto found = std::ranges::find(mapped, characters[end], &std::pair<char32_t, KeyCode>::first);
                if (found != mapped.end()) {
                    sequence.push_back(found->second);
                    continue;
                }
                if (mapped.size() == spare_.size()) break;
                mapped.emplace_back(characters[end], spare_[mapped.size()]);
                sequence.push_back(mapped.back().second);
            }
            if (mapping_used_) std::this_thread::sleep_for(kMappingSettle);
            for (const auto& [character, code] : mapped) {
                std::vector<KeySym> symbols(static_cast<std::size_t>(symbols_per_code_), character_keysym(character));
                XChangeKeyboardMapping(display_.get(), code, symbols_per_code_, symbols.data(), 1);
            }
            XSync(display_.get(), False);
            mapping_used_ = true;
            std::this_thread::sleep_for(kMappingSettle);
            if (!routable({})) return false;
            for (KeyCode code : sequence) {
                key(code, true);
                key(code, false);
            }
            send();
            at = end;
        }
        return true;
    }

private:
    static int pixel(double value) { return static_cast<int>(std::floor(value)); }

    // The window, or a window inside it, holds the input focus.
    bool focused() {
        xcb_connection_t* c = checks_;
        std::unique_ptr<xcb_get_input_focus_reply_t, Free> focus(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (!focus) return false;
        xcb_window_t current = focus->focus;
        for (int depth = 0; depth < 64 && current > 1; ++depth) { // 0 none, 1 pointer root
            if (current == window_.id) return true;
            std::unique_ptr<xcb_query_tree_reply_t, Free> tree(
                xcb_query_tree_reply(c, xcb_query_tree(c, current), nullptr));
            if (!tree || tree->parent == XCB_WINDOW_NONE || tree->parent == tree->root) return false;
            current = tree->parent;
        }
        return false;
    }

    // The point lies in the window and the window is the frontmost one there.
    bool visible_at(Point point) {
        if (!contains(window_, point)) return false;
        if (!listed_) listed_ = desktop::list_windows(checks_, screen_);
        for (const auto& listed : *listed_) {
            if (listed.hidden) continue;
            WindowRecord bounds{listed.id,        listed.pid,           double(listed.x),
                                double(listed.y), double(listed.width), double(listed.height)};
            if (contains(bounds, point)) return listed.id == window_.id;
        }
        return false;
    }

    void find_spare_keycodes() {
        int minimum = 0, maximum = 0;
        XDisplayKeycodes(display_.get(), &minimum, &maximum);
        int per = 0;
        KeySym* symbols =
            XGetKeyboardMapping(display_.get(), static_cast<KeyCode>(minimum), maximum - minimum + 1, &per);
        if (!symbols) return;
        symbols_per_code_ = std::max(per, 1);
        for (int code = maximum; code >= minimum && spare_.size() < kTypingPieceUnits; --code) {
            bool empty = true;
            for (int index = 0; index < per; ++index)
                if (symbols[(code - minimum) * per + index] != NoSymbol) empty = false;
            if (empty) spare_.push_back(static_cast<KeyCode>(code));
        }
        XFree(symbols);
    }

    void restore_mapping() {
        if (!mapping_used_ || !display_) return;
        std::this_thread::sleep_for(kMappingSettle);
        std::vector<KeySym> none(static_cast<std::size_t>(symbols_per_code_), NoSymbol);
        for (KeyCode code : spare_)
            XChangeKeyboardMapping(display_.get(), code, symbols_per_code_, none.data(), 1);
        XSync(display_.get(), False);
    }

    WindowRecord window_;
    std::unique_ptr<Display, DisplayClose> display_;
    xcb_connection_t* checks_;
    int screen_; // the screen number of checks_
    bool usable_ = false;
    // The window list, read once for all the points of one check.
    std::optional<std::vector<desktop::WindowInfo>> listed_;
    bool first_check_ = true;
    std::vector<KeyCode> spare_;
    int symbols_per_code_ = 1;
    bool mapping_used_ = false;
};

double number(const fw::json& step, const char* key) {
    auto found = step.find(key);
    return found != step.end() && found->is_number() ? found->get<double>() : 0.0;
}

std::string text(const fw::json& step, const char* key) {
    auto found = step.find(key);
    return found != step.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool mouse_action(Delivery& delivery, const WindowRecord& window, std::uint64_t generation, const std::string& action,
                  const fw::json& step) {
    Point point = window_point(window, number(step, "x"), number(step, "y"));
    queue_orb_move(window.id, generation, point.x, point.y, false);
    const unsigned button = action == "right_click" ? Button3 : Button1;
    const int clicks = action == "double_click" ? 2 : 1;
    if (action != "drag") {
        if (!delivery.routable({point})) return false;
        delivery.motion(point);
        for (int click = 1; click <= clicks; ++click) {
            delivery.button(button, true);
            delivery.button(button, false);
        }
        delivery.send();
        return true;
    }
    Point end = window_point(window, number(step, "toX"), number(step, "toY"));
    std::vector<Point> way;
    for (int index = 1; index <= kDragSteps; ++index)
        way.push_back(index == kDragSteps ? end
                                          : Point{point.x + (end.x - point.x) * index / kDragSteps,
                                                  point.y + (end.y - point.y) * index / kDragSteps});
    std::vector<Point> checked = way;
    checked.insert(checked.begin(), point);
    if (!delivery.routable(checked)) return false;
    delivery.motion(point);
    delivery.button(Button1, true);
    delivery.send();
    // The pauses are part of the gesture: the application sees the pointer travel with the button held.
    for (Point at : way) {
        queue_orb_move(window.id, generation, at.x, at.y, false);
        delivery.motion(at);
        delivery.send();
        std::this_thread::sleep_for(kDragStepPause);
    }
    delivery.button(Button1, false);
    delivery.send();
    return true;
}

bool scroll(Delivery& delivery, const WindowRecord& window, std::uint64_t generation, const std::string& direction) {
    Point centre{window.x + window.width * 0.5, window.y + window.height * 0.5};
    queue_orb_move(window.id, generation, centre.x, centre.y, false);
    unsigned button = direction == "up"      ? 4
                      : direction == "down"  ? 5
                      : direction == "left"  ? 6
                      : direction == "right" ? 7
                                             : 0;
    if (!delivery.routable({centre})) return false;
    delivery.motion(centre);
    // No amount in either direction: nothing more to send.
    for (int line = 0; button != 0 && line < kScrollLines; ++line) {
        delivery.button(button, true);
        delivery.button(button, false);
    }
    delivery.send();
    return true;
}

// The modifiers go down in order, the key is pressed and released, and the modifiers come up in reverse order, all
// in one batch, so no key stays held for the user whatever happens after.
bool press_combination(Delivery& delivery, const KeyCombination& combination) {
    std::vector<KeyCode> modifiers;
    for (const ModifierKey& modifier : kModifierKeys) {
        if (!(combination.modifiers & modifier.modifier)) continue;
        KeyCode code = delivery.keycode(modifier.keysym);
        if (code == 0) return false;
        modifiers.push_back(code);
    }
    KeyCode code = delivery.keycode(combination.keysym);
    if (code == 0 || !delivery.routable({})) return false;
    for (KeyCode modifier : modifiers)
        delivery.key(modifier, true);
    delivery.key(code, true);
    delivery.key(code, false);
    for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier)
        delivery.key(*modifier, false);
    delivery.send();
    return true;
}

} // namespace

fw::Result<KeyCombination> parse_key_combination(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string_view> parts;
    std::string_view rest = lowered;
    while (true) {
        std::size_t plus = rest.find('+');
        parts.push_back(rest.substr(0, plus));
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    KeyCombination combination;
    auto key = std::ranges::find(kKeys, parts.back(), &KeyName::name);
    if (key == std::end(kKeys)) return fw::fail(std::string(kUnsupportedKey));
    combination.keysym = key->keysym;
    for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
        auto word = std::ranges::find(kModifierWords, parts[index], &ModifierWord::word);
        if (word == std::end(kModifierWords)) return fw::fail(std::string(kUnsupportedModifier));
        combination.modifiers |= word->modifier;
    }
    return combination;
}

std::vector<std::string> typing_pieces(std::string_view utf8_text) {
    std::vector<std::string> pieces;
    std::string piece;
    std::size_t units = 0;
    for (std::size_t at = 0; at < utf8_text.size();) {
        auto lead = static_cast<unsigned char>(utf8_text[at]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::size_t character_units = length == 4 ? 2 : 1;
        if (units + character_units > kTypingPieceUnits) {
            pieces.push_back(std::move(piece));
            piece.clear();
            units = 0;
        }
        piece.append(utf8_text.substr(at, length));
        units += character_units;
        at += length;
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

unsigned long character_keysym(char32_t character) {
    if (character == U'\n' || character == U'\r') return XK_Return;
    if (character == U'\t') return XK_Tab;
    if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF)) return character;
    return 0x01000000UL | character;
}

bool focus_is_protected(pid_t pid) {
    return focus_is_protected(desktop::AxElement::application(pid));
}

bool focus_is_protected(const desktop::AxElement& application) {
    // The search's own bound, opened here so that what it could not reach is known: a search cut short may have
    // missed the password field that holds the focus.
    desktop::AxBudget budget(desktop::kOperationTime, desktop::kMaxOperationCalls);
    const std::uint64_t unreadable_before = desktop::unreadable_calls();
    std::optional<desktop::AxElement> focused = application.focused_element();
    if (budget.ran_out()) return true;
    // Nothing found to hold the focus is an answer only when every element the search looked at answered: one
    // whose reply could not be used may be the password field that holds it.
    if (!focused) return desktop::unreadable_calls() != unreadable_before;
    desktop::AxText subrole = focused->text("AXSubrole");
    if (subrole.error == desktop::kAxSuccess) return subrole.text == "AXSecureTextField";
    // An element without a subrole is no password field; one whose subrole went unanswered may be.
    return subrole.error != desktop::kAxNoValue && subrole.error != desktop::kAxAttributeUnsupported;
}

fw::json act(TaskProcess& process, const std::optional<std::string>& title, const WindowRecord& window,
             std::uint64_t generation, const fw::json& payload) {
    auto failure = [](std::string_view message) { return fw::json{{"error", message}}; };
    if (!quorv_desktop_accessibility_trusted()) return failure(kAccessibilityRequired);
    std::optional<WindowRecord> sent = WindowRecord::from_json(payload.value("window", fw::json()));
    if (sent != window) {
        fw::json observed = sent ? sent->to_json() : payload.value("window", fw::json::object());
        return failure("MAC_OBSERVATION_STALE: The window moved or changed before input (observed " +
                       describe(observed) + "; current " + describe(window.to_json()) + ").");
    }
    if (identify_window(process, title, nullptr) != window) return failure(kTargetChanged);
    if (focus_is_protected(process.application())) return failure(kProtectedField);

    const fw::json step = payload.value("step", fw::json::object());
    const std::string action = text(step, "action");
    bool ok = false;
    if (action == "click" || action == "double_click" || action == "right_click" || action == "drag") {
        Delivery delivery(window, process);
        ok = delivery.usable() && mouse_action(delivery, window, generation, action, step);
    } else if (action == "scroll") {
        Delivery delivery(window, process);
        ok = delivery.usable() && scroll(delivery, window, generation, text(step, "direction"));
    } else if (action == "type") {
        const std::string typed = text(step, "text");
        if (typed.empty()) return fw::json{{"ok", true}};
        Delivery delivery(window, process);
        ok = delivery.usable();
        for (const std::string& piece : typing_pieces(typed))
            ok = ok && delivery.type(piece);
    } else if (action == "key") {
        auto combination = parse_key_combination(text(step, "key"));
        if (!combination) return failure(combination.error());
        Delivery delivery(window, process);
        ok = delivery.usable() && press_combination(delivery, *combination);
    } else {
        return failure(kUnsupportedInput);
    }
    return ok ? fw::json{{"ok", true}} : failure(kNotRouted);
}

} // namespace native::computer
