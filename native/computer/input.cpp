#include "native/computer/input.h"

#include "native/computer/key_codes.h"
#include "native/computer/observe.h"
#include "native/computer/orb.h"
#include "native/desktop/accessibility.h"
#include "native/desktop/applications.h"
#include "native/desktop/desktop.h"
#include "native/desktop/mapping.h"
#include "native/desktop/x11_windows.h"
#include "native/x11/connection.h"
#include "native/x11/makers.h"

#include <X11/keysym.h>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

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

// A Return or Tab moves the focus when the application dispatches the key, which may come a moment after it
// answered the ping that followed it: the focused element is read until two readings this far apart agree, for at
// most kFocusSettleLimit.
constexpr auto kFocusSettlePause = std::chrono::milliseconds(100);
constexpr auto kFocusSettleLimit = std::chrono::seconds(2);
// Windows nest a few levels deep (a frame, the client, a toolkit's own child windows); deeper is no real window tree,
// and a walk of it is refused rather than followed on under the server grab.
constexpr std::size_t kMaxWindowNesting = 32;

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

constexpr std::uint8_t kLeftButton = 1;
constexpr std::uint8_t kRightButton = 3;

struct Point {
    double x = 0, y = 0;
};

Point window_point(const WindowRecord& window, double x, double y) {
    return {window.x + x * window.width, window.y + y * window.height};
}

int pixel(double value) {
    return static_cast<int>(std::floor(value));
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

// ---- the test extension's fake input, on an XCB connection ----

// The one request of the extension this program sends. The X server carries its events out before it reads the
// next request of the same client, so events sent under a server grab reach the windows the grab's checks saw.
xcb_extension_t xtest_extension = {"XTEST", 0};
constexpr std::uint8_t kFakeInputOpcode = 2;

struct FakeInputRequest {
    std::uint8_t major_opcode = 0; // both opcodes and the length are written by XCB
    std::uint8_t minor_opcode = 0;
    std::uint16_t length = 0;
    std::uint8_t type = 0;
    std::uint8_t detail = 0;
    std::uint8_t pad0[2] = {};
    std::uint32_t time = 0; // a delay in milliseconds; 0 carries the event out at once
    xcb_window_t root = XCB_NONE;
    std::uint8_t pad1[8] = {};
    std::int16_t root_x = 0;
    std::int16_t root_y = 0;
    std::uint8_t pad2[7] = {};
    std::uint8_t device = 0; // 0: the core pointer or keyboard
};
static_assert(sizeof(FakeInputRequest) == 36, "the request is one event of 32 bytes after its 4-byte header");

void fake_input(xcb_connection_t* c, std::uint8_t type, std::uint8_t detail, xcb_window_t root, int x, int y) {
    static const xcb_protocol_request_t request = {2, &xtest_extension, kFakeInputOpcode, 1};
    FakeInputRequest out;
    out.type = type;
    out.detail = detail;
    out.root = root;
    out.root_x = static_cast<std::int16_t>(std::clamp(x, -32768, 32767));
    out.root_y = static_cast<std::int16_t>(std::clamp(y, -32768, 32767));
    // XCB takes two entries of its own before the request's.
    iovec parts[4] = {};
    parts[2].iov_base = &out;
    parts[2].iov_len = sizeof out;
    xcb_send_request(c, 0, parts + 2, &request);
}

enum class Typing { kTyped, kNotRouted, kProtectedField };

// What became of a step's events: sent; refused by a check; or held back because a key's code no longer holds what
// it was mapped to (another program that types the same way mapped it in between), which a typing maps again.
enum class Outcome { kSent, kRefused, kKeysRemapped };

// Whether the key codes about to be sent still hold their key symbols in the keyboard map as the server has it.
using KeysHold = std::function<bool(const KeyboardMap&)>;

// Whether a drag's button is held: the pointer is then grabbed for the window its press went to.
enum class Button { kFree, kHeld };

// How far a delivery waits for its events: until the server has carried them out, or only until they are sent.
enum class Sent { kCarriedOut, kFlushed };

// The topmost window shown on the screen, and whether it is a popup of the task's own.
struct TopShown {
    xcb_window_t window = XCB_WINDOW_NONE;
    bool own_popup = false;
};

// Another client that keeps changing the root's children while it holds the keyboard leaves what lies on top
// unknown: it is read this many times before the keys are refused.
constexpr int kStackingReadings = 3;

// Another program that types the same way may map a code the typing mapped to something else before its key goes
// out: the code is mapped again, at most this many times in one typing or key combination.
constexpr int kMaxRemaps = 3;
// After a key, how long the focused element is given to report that its text changed, or an element that the focus
// moved, before the focus is read anyway. A key that changes nothing (a field that takes no more) reports nothing.
constexpr auto kHandledWait = std::chrono::milliseconds(500);

// Where the focus is, as a bounded search of the application finds it, and whether it may be a password field.
struct FocusReading {
    bool is_protected = false;
    std::optional<desktop::AxElement> element;
};
FocusReading read_focus(const desktop::AxElement& application);
bool element_is_protected(const desktop::AxElement& element);
bool focus_settles(const desktop::AxElement& application);

// Follows the focus while text is typed: before each character goes out, the application must have handled the one
// before, and the focus must be on no protected field, the same element or another one the focus moved to by
// itself (code boxes hand it on box by box; a sign-in form may move from the user name to the password once the
// name is whole). The window's answer to a ping says only that its process read the key: a browser hands keys on to
// its page's process and answers before the page has seen them. So the element's own report that its text changed
// (or that the focus moved) says the key was handled, and one call to it after that answers once it has handled
// everything before, the moves of the focus the key made among them; the tree is searched only when the focus moved
// somewhere no report names.
class FocusFollower {
public:
    // `watch` was opened before `focus` was read, so the application has taken in that it is listened to.
    FocusFollower(const desktop::AxElement& application, desktop::AxFocusWatch& watch, FocusReading focus)
        : application_(application), watch_(watch), focused_(std::move(focus.element)) {
        if (focused_) watch_.follow(*focused_);
    }

    void key_going_out() { watch_.restart(); }

    // After the key of `typed` went out and the window answered its ping (or could not): whether the next may
    // follow.
    Typing after_key(char32_t typed) {
        if (moves_focus(typed)) {
            // A Return or Tab moves the focus when the application dispatches the key, and no text changes to say
            // it was: the focus is followed until it stands still.
            if (!focus_settles(application_)) return Typing::kProtectedField;
            return moved_to(read_focus(application_));
        }
        if (!focused_) return moved_to(read_focus(application_));
        if (!silent_) {
            const bool heard = watch_.wait_for_change(kHandledWait);
            heard_any_ = heard_any_ || heard;
            // An application that reports no change at all is not waited for again: the ping's answer and the
            // element's own word are all there is to go by.
            silent_ = !heard_any_;
        }
        if (std::optional<bool> holds = focused_->holds_focus(); holds && *holds) return Typing::kTyped;
        // The focus moved: to the element the application named, when that holds it now, or wherever it is.
        if (std::optional<desktop::AxElement> gained = watch_.focus_gained()) {
            if (std::optional<bool> holds = gained->holds_focus(); holds && *holds)
                return moved_to({element_is_protected(*gained), std::move(gained)});
        }
        return moved_to(read_focus(application_));
    }

private:
    Typing moved_to(FocusReading reading) {
        if (reading.is_protected) return Typing::kProtectedField;
        focused_ = std::move(reading.element);
        if (focused_) watch_.follow(*focused_);
        return Typing::kTyped;
    }

    const desktop::AxElement& application_;
    desktop::AxFocusWatch& watch_;
    std::optional<desktop::AxElement> focused_;
    bool heard_any_ = false;
    bool silent_ = false;
};

// Sends synthetic events to one window. The checks (see `deliver`) and the events of an action go out under one
// server grab, in one batch with no round trip between the events: no other client can change the screen between the
// checks and the events, and a double click checked between its presses could reach the application later than the
// desktop's double-click time on a busy machine, and arrive as two single clicks. The checks, the events and the
// keyboard mapping all go through one connection of the delivery's own.
class Delivery {
public:
    explicit Delivery(const WindowRecord& window) : window_(window) {
        auto connection = x11::Connection::open();
        if (!connection) return;
        connection_ = std::move(*connection);
        const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c(), &xtest_extension);
        usable_ = xtest && xtest->present;
    }

    ~Delivery() {
        if (probe_ == XCB_WINDOW_NONE) return;
        xcb_destroy_window(c(), probe_);
        sync();
    }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    bool usable() const { return usable_; }

    // Checks, under a server grab, that the input would reach the window and nothing else, and when it would, sends
    // what `events` queues before the server hears any other client again. With points, the events are the
    // pointer's: the window must lie where it was identified, and at each point the server must find the window
    // itself (or a window of its own inside it, or its frame) or a popup of the window's own application; no other
    // client may hold the pointer grab, but for the application's own open menu at the points, or the press's own
    // while `button` is held. Without points they are the keyboard's: the window that the server gives keys to must
    // be the window's own, no other client may hold the keyboard grab, but for the application's own menu on top,
    // and every key's code must still hold what `keys_hold` expects of the keyboard map as the server has it then.
    // With `after` kFlushed the events are on their way but not yet known to be carried out: a typing pings the
    // window right after, whose answer says more.
    Outcome deliver(const std::vector<Point>& points, const std::function<void()>& events,
                    const KeysHold& keys_hold = {}, Button button = Button::kFree, Sent after = Sent::kCarriedOut) {
        if (!usable_) return Outcome::kRefused;
        std::optional<TopShown> top;
        for (int reading = 0;; ++reading) {
            const Checked checked = check_and_send(points, events, keys_hold, button, top);
            if (checked == Checked::kSent) {
                const bool sent = after == Sent::kCarriedOut ? sync() : xcb_flush(c()) > 0;
                return sent ? Outcome::kSent : Outcome::kRefused;
            }
            if (checked == Checked::kKeysRemapped) return Outcome::kKeysRemapped;
            if (checked == Checked::kRefused || reading == kStackingReadings) return Outcome::kRefused;
            // Another client holds the keyboard: what lies on top is read without holding the server, and holds
            // when nothing on the screen changed in between.
            top = top_shown();
            if (!top) return Outcome::kRefused;
        }
    }

    // Where the window lay when a check found it elsewhere than it was identified.
    const std::optional<WindowRecord>& moved_to() const { return moved_to_; }

    // Queued, not sent: deliver() or send() puts everything queued on its way.
    void motion(Point point) {
        fake_input(c(), XCB_MOTION_NOTIFY, 0, connection_->root(), pixel(point.x), pixel(point.y));
    }
    void button(std::uint8_t number, bool down) {
        fake_input(c(), down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number, XCB_NONE, 0, 0);
    }
    void key(xcb_keycode_t code, bool down) {
        fake_input(c(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_NONE, 0, 0);
    }
    xcb_keycode_t keycode(unsigned long keysym) {
        if (!map_) map_ = read_keyboard_map(c());
        return map_ ? map_->code_of(static_cast<xcb_keysym_t>(keysym)) : 0;
    }
    // The queued events are sent, and the server has taken them when this returns.
    bool send() { return usable_ && sync(); }

    // Types the text one character at a time, each on a spare key code mapped to it. A character goes out only
    // once `follower` finds that the application has handled the one before and that the focus is on no protected
    // field; a code that another program mapped to something else since it was mapped is mapped again.
    Typing type(std::string_view text, FocusFollower& follower) {
        if (!usable_) return Typing::kNotRouted;
        TypingCodes codes(*connection_, window_.id);
        if (!codes.usable()) return Typing::kNotRouted;
        const std::vector<std::string> pieces = typing_pieces(text);
        int remaps = 0;
        for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
            const std::vector<char32_t> characters = code_points(pieces[piece]);
            std::size_t at = 0;
            while (at < characters.size()) {
                std::vector<xcb_keycode_t> sequence;
                std::size_t end = at;
                // The codes hold their characters, and the application has taken them in, or no key goes out.
                if (!codes.next_batch(characters, end, sequence)) return Typing::kNotRouted;
                for (const xcb_keycode_t code : sequence) {
                    follower.key_going_out();
                    const Outcome outcome = deliver(
                        {},
                        [&] {
                            key(code, true);
                            key(code, false);
                        },
                        [&](const KeyboardMap& now) { return codes.holds(now, code); }, Button::kFree, Sent::kFlushed);
                    if (outcome == Outcome::kKeysRemapped) break;
                    if (outcome != Outcome::kSent) return Typing::kNotRouted;
                    codes.sent({&code, 1});
                    codes.wait_until_read();
                    const char32_t typed = characters[at++];
                    if (at == characters.size() && piece + 1 == pieces.size()) break;
                    if (Typing next = follower.after_key(typed); next != Typing::kTyped) return next;
                }
                if (at < end) {
                    if (++remaps > kMaxRemaps || !codes.refresh()) return Typing::kNotRouted;
                }
            }
        }
        // The keys went out without waiting for the server to carry them out, each followed by the window's answer
        // where it answers: the last must have been carried out before the typing says it was typed, and before its
        // connection closes.
        return sync() ? Typing::kTyped : Typing::kNotRouted;
    }

    // The codes of a key combination are the keyboard's own; they too must hold their keys when they go out.
    void forget_keyboard_map() { map_.reset(); }

private:
    xcb_connection_t* c() const { return connection_->get(); }

    // One round trip: everything sent before it has been carried out.
    bool sync() {
        x11::Reply<xcb_get_input_focus_reply_t> reply(
            xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
        return reply != nullptr;
    }

    enum class Checked { kSent, kRefused, kKeysRemapped, kStackingNeeded };

    Checked check_and_send(const std::vector<Point>& points, const std::function<void()>& events,
                           const KeysHold& keys_hold, Button button, const std::optional<TopShown>& top) {
        x11::ServerGrab grab(c());
        // Every other client waits while the server is held: what does not need another answer is asked at once.
        const xcb_get_input_focus_cookie_t focus_asked = xcb_get_input_focus(c());
        std::optional<xcb_get_keyboard_mapping_cookie_t> map_asked;
        if (keys_hold) map_asked = ask_keyboard_map(c());
        x11::Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c(), focus_asked, nullptr));
        std::optional<KeyboardMap> map;
        if (map_asked) map = keyboard_map_answer(c(), *map_asked);
        if (!focus || focus->focus <= 1) return Checked::kRefused; // 0 none, 1 pointer root
        const xcb_window_t focused = focus->focus;
        if (!points.empty()) {
            if (!inside_window(focused) || !where_identified()) return Checked::kRefused;
            bool all_own_popup = true;
            for (Point point : points) {
                At at = at_point(point);
                if (at == At::kOther) return Checked::kRefused;
                all_own_popup = all_own_popup && at == At::kOwnPopup;
            }
            // While the press's button is held, the pointer is grabbed for the window pressed, and no other client
            // can take it.
            if (button == Button::kFree) {
                const Grab grabbed = pointer_grab();
                if (grabbed == Grab::kUnknown || (grabbed == Grab::kTaken && !all_own_popup)) return Checked::kRefused;
            }
        } else {
            const xcb_query_pointer_cookie_t pointer_asked = xcb_query_pointer(c(), focused);
            const bool inside = inside_window(focused);
            x11::Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c(), pointer_asked, nullptr));
            if (!inside || !pointer || !keys_reach_window(*pointer)) return Checked::kRefused;
            const Grab grabbed = keyboard_grab(focused, *pointer);
            if (grabbed == Grab::kUnknown) return Checked::kRefused;
            if (grabbed == Grab::kTaken) {
                if (!top || stacking_changed()) return Checked::kStackingNeeded;
                if (!top->own_popup) return Checked::kRefused;
            }
            if (keys_hold) {
                if (!map) return Checked::kRefused;
                if (!keys_hold(*map)) return Checked::kKeysRemapped;
            }
        }
        events();
        return Checked::kSent;
    }

    // Keys go to the focused window, or to the window under the pointer when that lies inside the focused window:
    // from there up, the first window that listens for keys takes them. Every window from the focused one down to
    // the one under the pointer must be the task's (or a process's it started, as at a point of the pointer's).
    // `pointer` is the pointer as the focused window sees it.
    bool keys_reach_window(const xcb_query_pointer_reply_t& pointer) {
        std::vector<xcb_window_t> below; // inside the focused window, down to the one under the pointer
        // On another screen the pointer is in no window of this one: keys go to the focus. The window the keyboard's
        // grab is asked on is our own, takes nothing and hands every event to the focused window it lies in.
        xcb_window_t child = pointer.same_screen ? pointer.child : xcb_window_t(XCB_WINDOW_NONE);
        if (child != XCB_WINDOW_NONE && child == probe_) child = XCB_WINDOW_NONE;
        while (child != XCB_WINDOW_NONE) {
            if (below.size() == kMaxWindowNesting) return false;
            below.push_back(child);
            x11::Reply<xcb_query_pointer_reply_t> deeper(
                xcb_query_pointer_reply(c(), xcb_query_pointer(c(), child), nullptr));
            if (!deeper) return false;
            child = deeper->same_screen ? deeper->child : xcb_window_t(XCB_WINDOW_NONE);
        }
        return all_made_by(below, window_.pid, true);
    }

    // Whether the focused window is the task window, or lies inside it with every window between made by the task's
    // process.
    bool inside_window(xcb_window_t focused) {
        std::vector<xcb_window_t> inside; // from the focused window up to the task window, which it excludes
        for (xcb_window_t current = focused; current != window_.id;) {
            if (inside.size() == kMaxWindowNesting) return false;
            inside.push_back(current);
            x11::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c(), xcb_query_tree(c(), current), nullptr));
            if (!tree || tree->parent == XCB_WINDOW_NONE || tree->parent == tree->root) return false;
            current = tree->parent;
        }
        return all_made_by(inside, window_.pid);
    }

    // The window lies where it was identified: a window moved since the last identification would take the events
    // elsewhere than the points were meant. Writes where it lies now when it lies elsewhere.
    bool where_identified() {
        std::optional<desktop::WindowInfo> now = desktop::read_bounds(c(), connection_->screen_number(), window_.id);
        if (!now) return false;
        WindowRecord current = window_;
        current.x = now->x;
        current.y = now->y;
        current.width = now->width;
        current.height = now->height;
        if (current == window_) return true;
        moved_to_ = current;
        return false;
    }

    enum class At { kWindow, kOwnPopup, kOther };

    // Which window the server gives a pointer event at the point: going down from the root, at each level the
    // topmost mapped child whose shape takes input there (input-only windows too), to the deepest. It is the task's
    // when it is the task window or lies inside it with every window between made by the task's process, or when
    // it lies in the task window's frame and all the way down is the frame maker's (the window manager's title bar
    // and borders); the task's popup when the topmost is an override-redirect window and all the way down is the
    // task process's. Everything else is another program's, and so is a window whose maker the server cannot name.
    At at_point(Point point) {
        if (!contains(window_, point)) return At::kOther;
        const xcb_window_t root = connection_->root();
        const auto x = static_cast<std::int16_t>(std::clamp(pixel(point.x), -32768, 32767));
        const auto y = static_cast<std::int16_t>(std::clamp(pixel(point.y), -32768, 32767));
        std::vector<xcb_window_t> path; // from the root's child down
        for (xcb_window_t current = root;;) {
            if (path.size() == kMaxWindowNesting) return At::kOther;
            x11::Reply<xcb_translate_coordinates_reply_t> found(
                xcb_translate_coordinates_reply(c(), xcb_translate_coordinates(c(), root, current, x, y), nullptr));
            if (!found) return At::kOther;
            if (found->child == XCB_WINDOW_NONE) break;
            current = found->child;
            path.push_back(current);
        }
        if (path.empty()) return At::kOther;
        auto target = std::ranges::find(path, window_.id);
        if (target != path.end())
            return all_made_by({std::next(target), path.end()}, window_.pid, true) ? At::kWindow : At::kOther;
        const xcb_window_t top_level = path.front();
        if (top_level == frame_of_window()) {
            const pid_t frame_maker = x11::window_maker(c(), top_level);
            return frame_maker > 0 && all_made_by(path, frame_maker) ? At::kWindow : At::kOther;
        }
        x11::Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c(), xcb_get_window_attributes(c(), top_level), nullptr));
        if (attributes && attributes->override_redirect && all_made_by(path, window_.pid)) return At::kOwnPopup;
        return At::kOther;
    }

    // The root's child that holds the task window: its frame, or the window itself.
    xcb_window_t frame_of_window() {
        xcb_window_t current = window_.id;
        for (std::size_t depth = 0; depth < kMaxWindowNesting; ++depth) {
            x11::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c(), xcb_query_tree(c(), current), nullptr));
            if (!tree || tree->parent == XCB_WINDOW_NONE) return XCB_WINDOW_NONE;
            if (tree->parent == tree->root) return current;
            current = tree->parent;
        }
        return XCB_WINDOW_NONE;
    }

    // Whether the server names `maker` as the maker of every window (none: true); with `or_started`, a process that
    // `maker` started counts as it: an application may draw its window's contents in a helper process of its own,
    // into a window that helper makes inside the application's (a browser's graphics process does).
    bool all_made_by(std::span<const xcb_window_t> windows, pid_t maker, bool or_started = false) {
        if (maker <= 0) return windows.empty();
        x11::MakerQuery makers(c());
        std::vector<std::size_t> asked;
        for (xcb_window_t window : windows)
            asked.push_back(makers.ask(window));
        bool all = true;
        for (std::size_t question : asked) {
            const pid_t made_by = makers.answer(question);
            all = all && (made_by == maker || (or_started && made_by > 0 && desktop::descends_from(made_by, maker)));
        }
        return all;
    }

    enum class Grab { kFree, kTaken, kUnknown };

    // Whether a client holds the pointer (or keyboard) grab, which takes every event of the device whatever the
    // window: asked by grabbing the device ourselves, which the server refuses while another grab is active, and
    // letting go at once, all under the server grab. Taking a grab tells the windows that the device's events left
    // them; the grab is taken where that tells the application nothing. The pointer's: on the window under the
    // pointer, which the events go to now, so no window is told the pointer left. The keyboard's: on a window of
    // our own, input-only, one pixel, made inside the focused window for the moment of the question, so the
    // focused window is told only that the focus went into a window inside it and came back (toolkits pay no
    // heed to that), never that it lost the focus.
    Grab pointer_grab() {
        xcb_window_t under = connection_->root();
        for (std::size_t depth = 0;; ++depth) {
            if (depth == kMaxWindowNesting) return Grab::kUnknown;
            x11::Reply<xcb_query_pointer_reply_t> pointer(
                xcb_query_pointer_reply(c(), xcb_query_pointer(c(), under), nullptr));
            if (!pointer || !pointer->same_screen) return Grab::kUnknown;
            if (pointer->child == XCB_WINDOW_NONE) break;
            under = pointer->child;
        }
        x11::Reply<xcb_grab_pointer_reply_t> grab(
            xcb_grab_pointer_reply(c(),
                                   xcb_grab_pointer(c(), 1, under, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                                                    XCB_WINDOW_NONE, XCB_CURSOR_NONE, XCB_CURRENT_TIME),
                                   nullptr));
        return grab_status(grab.get(), [&] { xcb_ungrab_pointer(c(), XCB_CURRENT_TIME); });
    }

    // `pointer` is the pointer as the focused window sees it. The window the grab is taken on is made at the first
    // question inside the focused window, away from the pointer, and kept while the focus stays there, so that the
    // keys of a typing do not each map and destroy one: a window mapped or destroyed makes the server find the window
    // under the pointer afresh, going through every child of the root, which other clients may keep by the hundred
    // thousand.
    Grab keyboard_grab(xcb_window_t focus, const xcb_query_pointer_reply_t& pointer) {
        if (probe_ != XCB_WINDOW_NONE && probe_parent_ != focus) {
            xcb_destroy_window(c(), probe_);
            probe_ = XCB_WINDOW_NONE;
        }
        if (probe_ == XCB_WINDOW_NONE) {
            // Away from the pointer, so that the pointer does not enter it either.
            const std::int16_t corner = pointer.same_screen && pointer.win_x == 0 && pointer.win_y == 0 ? 1 : 0;
            probe_ = xcb_generate_id(c());
            probe_parent_ = focus;
            // A window that could not be made is no window to grab on: the grab's reply is then an error, and the
            // answer unknown.
            xcb_create_window(c(), 0, probe_, focus, corner, corner, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                              XCB_COPY_FROM_PARENT, 0, nullptr);
            xcb_map_window(c(), probe_);
        }
        x11::Reply<xcb_grab_keyboard_reply_t> grab(xcb_grab_keyboard_reply(
            c(), xcb_grab_keyboard(c(), 1, probe_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr));
        const Grab status = grab_status(grab.get(), [&] { xcb_ungrab_keyboard(c(), XCB_CURRENT_TIME); });
        if (status == Grab::kUnknown) {
            xcb_destroy_window(c(), probe_);
            probe_ = XCB_WINDOW_NONE;
        }
        return status;
    }

    template <class Reply, class Release> static Grab grab_status(const Reply* grab, Release release) {
        if (!grab) return Grab::kUnknown;
        switch (grab->status) {
        case XCB_GRAB_STATUS_SUCCESS:
            release();
            return Grab::kFree;
        case XCB_GRAB_STATUS_ALREADY_GRABBED:
        case XCB_GRAB_STATUS_FROZEN:
            return Grab::kTaken;
        default:
            return Grab::kUnknown;
        }
    }

    // The topmost window shown on the screen, from the root's children down to the first that is shown, and whether
    // it is a popup of the task's process (its open menu, which holds the keyboard while it is open). Read without
    // the server grab, whatever number of windows another client keeps above everything: the root's changes are
    // listened to from before the read, so that one made by the time of the grab shows (`stacking_changed`).
    std::optional<TopShown> top_shown() {
        const xcb_window_t root = connection_->root();
        if (!listening_to_root_) {
            // The same mask as the pinger's on this connection: selecting replaces the connection's mask.
            const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
            xcb_change_window_attributes(c(), root, XCB_CW_EVENT_MASK, &mask);
            listening_to_root_ = true;
        }
        // What was heard before the tree is read is in it.
        while (x11::Reply<xcb_generic_event_t> event{xcb_poll_for_event(c())}) {
        }
        x11::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c(), xcb_query_tree(c(), root), nullptr));
        if (!tree) return std::nullopt;
        const std::span<const xcb_window_t> children = x11::children_of(tree.get());
        std::size_t left = children.size();
        // Asked a slice at a time, each answer taken before the next slice is asked.
        constexpr std::size_t kSlice = 1024;
        while (left > 0) {
            const std::size_t count = std::min(left, kSlice);
            std::vector<xcb_get_window_attributes_cookie_t> asked;
            for (std::size_t index = 0; index < count; ++index)
                asked.push_back(xcb_get_window_attributes(c(), children[left - 1 - index]));
            std::optional<xcb_window_t> top;
            bool popup = false;
            for (std::size_t index = 0; index < count; ++index) {
                x11::Reply<xcb_get_window_attributes_reply_t> attributes(
                    xcb_get_window_attributes_reply(c(), asked[index], nullptr));
                if (top || !attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
                top = children[left - 1 - index];
                popup = attributes->override_redirect;
            }
            if (top) return TopShown{*top, popup && x11::window_maker(c(), *top) == window_.pid};
            left -= count;
        }
        return TopShown{XCB_WINDOW_NONE, false};
    }

    // Whether a child of the root was shown, hidden, restacked, moved, made elsewhere or destroyed since the last
    // read of what lies on top. Under the server grab, after a round trip: everything done before the grab has been
    // heard.
    bool stacking_changed() {
        if (!listening_to_root_ || !sync()) return true;
        bool changed = false;
        while (x11::Reply<xcb_generic_event_t> event{xcb_poll_for_event(c())}) {
            switch (event->response_type & 0x7F) {
            case XCB_DESTROY_NOTIFY:
            case XCB_UNMAP_NOTIFY:
            case XCB_MAP_NOTIFY:
            case XCB_REPARENT_NOTIFY:
            case XCB_CONFIGURE_NOTIFY:
            case XCB_GRAVITY_NOTIFY:
            case XCB_CIRCULATE_NOTIFY:
                changed = true;
                break;
            default:
                break;
            }
        }
        return changed;
    }

    WindowRecord window_;
    std::optional<WindowRecord> moved_to_;
    std::optional<x11::Connection> connection_;
    bool usable_ = false;
    bool listening_to_root_ = false;
    // The input-only window of our own that the keyboard's grab is taken on, and the focused window it lies in.
    xcb_window_t probe_ = XCB_WINDOW_NONE;
    xcb_window_t probe_parent_ = XCB_WINDOW_NONE;
    std::optional<KeyboardMap> map_;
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
    const std::uint8_t button = action == "right_click" ? kRightButton : kLeftButton;
    const int clicks = action == "double_click" ? 2 : 1;
    if (action != "drag") {
        return delivery.deliver({point}, [&] {
            delivery.motion(point);
            for (int click = 1; click <= clicks; ++click) {
                delivery.button(button, true);
                delivery.button(button, false);
            }
        }) == Outcome::kSent;
    }
    Point end = window_point(window, number(step, "toX"), number(step, "toY"));
    std::vector<Point> way;
    for (int index = 1; index <= kDragSteps; ++index)
        way.push_back(index == kDragSteps ? end
                                          : Point{point.x + (end.x - point.x) * index / kDragSteps,
                                                  point.y + (end.y - point.y) * index / kDragSteps});
    std::vector<Point> checked = way;
    checked.insert(checked.begin(), point);
    const Outcome pressed = delivery.deliver(checked, [&] {
        delivery.motion(point);
        delivery.button(kLeftButton, true);
    });
    if (pressed != Outcome::kSent) return false;
    // Each step goes out at its own point under the same checks as the press, the drop with the last: the user or
    // another program may move the pointer while the button is held, and the application takes the drop where the
    // pointer is. The pauses are part of the gesture: the application sees the pointer travel with the button held.
    bool held = true;
    for (std::size_t index = 0; index < way.size() && held; ++index) {
        const Point at = way[index];
        const bool drop = index + 1 == way.size();
        queue_orb_move(window.id, generation, at.x, at.y, false);
        held = delivery.deliver(
                   {at},
                   [&] {
                       delivery.motion(at);
                       if (drop) delivery.button(kLeftButton, false);
                   },
                   {}, Button::kHeld) == Outcome::kSent;
        if (held && !drop) std::this_thread::sleep_for(kDragStepPause);
    }
    if (held) return true;
    // A step the checks refused: the button is never left held. It comes up where the pointer is, and the step
    // fails.
    delivery.button(kLeftButton, false);
    delivery.send();
    return false;
}

bool scroll(Delivery& delivery, const WindowRecord& window, std::uint64_t generation, const std::string& direction) {
    Point centre{window.x + window.width * 0.5, window.y + window.height * 0.5};
    queue_orb_move(window.id, generation, centre.x, centre.y, false);
    std::uint8_t button = direction == "up"      ? 4
                          : direction == "down"  ? 5
                          : direction == "left"  ? 6
                          : direction == "right" ? 7
                                                 : 0;
    return delivery.deliver({centre}, [&] {
        delivery.motion(centre);
        // No amount in either direction: nothing more to send.
        for (int line = 0; button != 0 && line < kScrollLines; ++line) {
            delivery.button(button, true);
            delivery.button(button, false);
        }
    }) == Outcome::kSent;
}

// The modifiers go down in order, the key is pressed and released, and the modifiers come up in reverse order, all
// in one batch, so no key stays held for the user whatever happens after.
bool press_combination(Delivery& delivery, const KeyCombination& combination) {
    for (int remaps = 0; remaps <= kMaxRemaps; ++remaps) {
        std::vector<std::pair<xcb_keycode_t, xcb_keysym_t>> modifiers;
        for (const ModifierKey& modifier : kModifierKeys) {
            if (!(combination.modifiers & modifier.modifier)) continue;
            xcb_keycode_t code = delivery.keycode(modifier.keysym);
            if (code == 0) return false;
            modifiers.emplace_back(code, static_cast<xcb_keysym_t>(modifier.keysym));
        }
        const xcb_keycode_t code = delivery.keycode(combination.keysym);
        if (code == 0) return false;
        const Outcome outcome = delivery.deliver(
            {},
            [&] {
                for (const auto& modifier : modifiers)
                    delivery.key(modifier.first, true);
                delivery.key(code, true);
                delivery.key(code, false);
                for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier)
                    delivery.key(modifier->first, false);
            },
            [&](const KeyboardMap& now) {
                return now.code_of(static_cast<xcb_keysym_t>(combination.keysym)) == code &&
                       std::ranges::all_of(modifiers, [&](const auto& modifier) {
                           return now.code_of(modifier.second) == modifier.first;
                       });
            });
        if (outcome != Outcome::kKeysRemapped) return outcome == Outcome::kSent;
        delivery.forget_keyboard_map();
    }
    return false;
}

// Whether the focused element stays where it is: two readings kFocusSettlePause apart agree within the limit.
bool focus_settles(const desktop::AxElement& application) {
    const auto deadline = std::chrono::steady_clock::now() + kFocusSettleLimit;
    std::optional<desktop::AxElement> previous = application.focused_element();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kFocusSettlePause);
        std::optional<desktop::AxElement> current = application.focused_element();
        if (current == previous) return true;
        previous = std::move(current);
    }
    return false;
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
    return read_focus(application).is_protected;
}

namespace {

FocusReading read_focus(const desktop::AxElement& application) {
    // The search's own bound, opened here so that what it could not reach is known: a search cut short may have
    // missed the password field that holds the focus.
    desktop::AxBudget budget(desktop::kOperationTime, desktop::kMaxOperationCalls);
    const std::uint64_t unreadable_before = desktop::unreadable_calls();
    std::optional<desktop::AxElement> focused = application.focused_element();
    if (budget.ran_out()) return {true, std::nullopt};
    // Nothing found to hold the focus is an answer only when every element the search looked at answered: one
    // whose reply could not be used may be the password field that holds it.
    if (!focused) return {desktop::unreadable_calls() != unreadable_before, std::nullopt};
    return {element_is_protected(*focused), std::move(focused)};
}

bool element_is_protected(const desktop::AxElement& element) {
    desktop::AxText subrole = element.text("AXSubrole");
    if (subrole.error == desktop::kAxSuccess) return subrole.text == "AXSecureTextField";
    // An element without a subrole is no password field; one whose subrole went unanswered may be.
    return subrole.error != desktop::kAxNoValue && subrole.error != desktop::kAxAttributeUnsupported;
}

} // namespace

fw::json act(TaskProcess& process, const std::optional<std::string>& title, const WindowRecord& window,
             std::uint64_t generation, const fw::json& payload) {
    auto failure = [](std::string_view message) { return fw::json{{"error", message}}; };
    if (!quorv_desktop_accessibility_trusted()) return failure(kAccessibilityRequired);
    std::optional<WindowRecord> sent = WindowRecord::from_json(payload.value("window", fw::json()));
    auto moved = [&](const fw::json& observed, const WindowRecord& current) {
        return failure("MAC_OBSERVATION_STALE: The window moved or changed before input (observed " +
                       describe(observed) + "; current " + describe(current.to_json()) + ").");
    };
    if (sent != window) return moved(sent ? sent->to_json() : payload.value("window", fw::json::object()), window);
    if (identify_window(process, title, nullptr) != window) return failure(kTargetChanged);
    const fw::json step = payload.value("step", fw::json::object());
    const std::string action = text(step, "action");
    const desktop::AxElement& application = process.application();
    // A typing follows the focus from here on: the application learns it is listened to before its focus is read.
    std::optional<desktop::AxFocusWatch> watch;
    if (action == "type") watch.emplace(application);
    FocusReading focus = read_focus(application);
    if (focus.is_protected) return failure(kProtectedField);

    bool ok = false;
    const bool pointing = action == "click" || action == "double_click" || action == "right_click" || action == "drag";
    if (pointing || action == "scroll") {
        Delivery delivery(window);
        ok = delivery.usable() && (pointing ? mouse_action(delivery, window, generation, action, step)
                                            : scroll(delivery, window, generation, text(step, "direction")));
        // Moved while the act was on its way: nothing was sent, and the caller observes again.
        if (!ok && delivery.moved_to()) return moved(window.to_json(), *delivery.moved_to());
    } else if (action == "type") {
        const std::string typed = text(step, "text");
        if (typed.empty()) return fw::json{{"ok", true}};
        Delivery delivery(window);
        FocusFollower follower(application, *watch, std::move(focus));
        Typing typing = delivery.type(typed, follower);
        if (typing == Typing::kProtectedField) return failure(kProtectedField);
        ok = typing == Typing::kTyped;
    } else if (action == "key") {
        auto combination = parse_key_combination(text(step, "key"));
        if (!combination) return failure(combination.error());
        Delivery delivery(window);
        ok = delivery.usable() && press_combination(delivery, *combination);
    } else {
        return failure(kUnsupportedInput);
    }
    return ok ? fw::json{{"ok", true}} : failure(kNotRouted);
}

} // namespace native::computer
