#pragma once
// Other applications' accessible elements, read and operated through AT-SPI 2 on the accessibility bus of the user's
// session, in the product's accessibility vocabulary (native/desktop/mapping.h). No AT-SPI type shows here.
//
// Every call may come from any thread; calls into AT-SPI are serialised inside. Each call waits at most the
// messaging time-out for the application to answer, and a reply of another shape than the protocol's counts as no
// answer. An operation that reads many elements is bounded in calls and time (AxBudget).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace native::desktop {

// How long one accessibility call waits for the application.
inline constexpr std::chrono::milliseconds kMessagingTimeout{1000};

// Trusted when the session's accessibility bus answers and accessibility is switched on for it. Never prompts.
bool accessibility_trusted();

// How many accessibility calls on this thread could not be read so far: those that ended by the messaging time-out
// and those answered with a reply of the wrong shape. Either way the application's answer is unknown.
std::uint64_t unreadable_calls();

// Bounds the accessibility calls this thread makes while the budget is open, in number and in time, so that no
// application can hold the caller longer however it answers: a call past either bound fails at once with
// kAxCannotComplete, and a call in flight is never left waiting past the deadline. Budgets nest (a call counts
// against every open one) and must end in the reverse order of their opening, as scopes do.
class AxBudget {
public:
    AxBudget(std::chrono::milliseconds time, std::uint64_t calls);
    ~AxBudget();
    AxBudget(const AxBudget&) = delete;
    AxBudget& operator=(const AxBudget&) = delete;

    // Whether a call was refused or cut short by this budget's bounds, or its bounds are reached: what was read
    // under it may be incomplete.
    bool ran_out() const;
    // Whether any budget is open on this thread.
    static bool any_open();

private:
    std::size_t level_;
};

// The bound of one operation that reads many elements (an application's windows, the search for the focused
// element, finding a process's application) when its caller has opened no budget of its own. The focus search may
// read thousands of elements of a real application, and a search cut short finds nothing.
inline constexpr std::chrono::milliseconds kOperationTime{8000};
inline constexpr std::uint64_t kMaxOperationCalls = 12'000;

// What a walk of a tree keeps and reaches, as the inspection walks one: it reads as empty a text of this many bytes
// or more (its terminating NUL included), takes the first this many children of an element and goes this many levels
// below its root. Reading in bulk reads nothing ahead that such a walk would not keep or reach.
inline constexpr std::size_t kWalkedTextBytes = 8'192;
inline constexpr std::size_t kWalkedChildren = 200;
inline constexpr std::size_t kWalkedDepth = 32;

class AxElement;

struct AxFrame {
    double x = 0, y = 0, width = 0, height = 0;
};

// How many elements the search for the focused element reads at most.
inline constexpr std::size_t kFocusSearchLimit = 5000;

struct AxText {
    std::int32_t error = 0;          // 0 when the attribute was read
    std::optional<std::string> text; // the value when it is text; none for a value of another kind
};

struct AxList {
    std::int32_t error = 0;
    std::vector<AxElement> elements; // at most the limit asked for
    std::size_t total = 0;           // how many the element has
};

class AxElement {
public:
    AxElement();
    ~AxElement();
    AxElement(const AxElement&);
    AxElement& operator=(const AxElement&);
    AxElement(AxElement&&) noexcept;
    AxElement& operator=(AxElement&&) noexcept;

    // The application element of a process. When the process has no accessible application, the element still
    // carries the process identifier and every read of it fails.
    static AxElement application(pid_t pid);

    // "AXRole", "AXSubrole", "AXTitle", "AXDescription", "AXValue", "AXSelectedText" and "AXDocument".
    AxText text(std::string_view attribute) const;
    // "AXChildren" and "AXWindows": the first `limit` elements.
    AxList list(std::string_view attribute, std::size_t limit) const;
    // "AXFocusedWindow" and "AXMainWindow" of an application.
    std::optional<AxElement> element(std::string_view attribute, std::int32_t* error = nullptr) const;
    // The process the element belongs to; kAxCannotComplete when it cannot be read.
    std::int32_t pid(pid_t& out) const;
    // "AXPress".
    std::int32_t perform(std::string_view action) const;
    // "AXPosition" and "AXSize" together: the element's rectangle in root-window coordinates; none when the element
    // offers no geometry or it cannot be read.
    std::optional<AxFrame> frame() const;
    // "AXFocusedUIElement" of an application: the element of its active window that holds the keyboard focus,
    // searched among the shown elements first, then below the visible ones that are not marked shown (at most
    // kFocusSearchLimit elements in all, within the operation's bound); none when the search ran out before finding
    // it.
    std::optional<AxElement> focused_element() const;
    // The same element, with what a walk of it asks of at most `max_elements` of the application's elements read
    // ahead in bulk: the application's record of its tree (roles, names, descriptions, states, interfaces) in one
    // call, then children lists, texts and document addresses in parallel calls, of the elements a walk within the
    // kWalked* limits reaches and only what it keeps. Every read counts against the open budgets as a call; elements
    // reached from the result answer from what was read and ask the application the rest. Without a record (the
    // application keeps none, answers too late or something else) the element itself, which asks for everything.
    AxElement read_in_bulk(std::size_t max_elements) const;
    // Sets "AXValue" of an editable element.
    std::int32_t set_value(std::string_view attribute, std::string_view text) const;
    // Whether the element holds the keyboard focus now, by its own state; none when it does not answer. One call: an
    // application answers it once it has handled what reached it before.
    std::optional<bool> holds_focus() const;
    // Whether both elements are served by one connection of the bus: one process's accessibility bridge.
    bool same_connection(const AxElement& other) const;

    // The same element of the same application.
    bool operator==(const AxElement& other) const;

private:
    friend class AxFocusWatch;
    struct Impl;
    explicit AxElement(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// What applications report of their text and focus as it changes, heard on the accessibility bus. Opening the first
// watch asks every application on the bus to report text changes and focus changes, which stays asked for the life
// of the process (as a screen reader's listening does): an application's bridge sends these only while some reader
// listens, and takes the request in before it answers that reader's next call.
class AxFocusWatch {
public:
    // Watches what `application`'s connection reports from now on, and that of the element it follows; when the bus
    // cannot be reached, nothing is ever heard.
    explicit AxFocusWatch(const AxElement& application);
    ~AxFocusWatch();
    AxFocusWatch(const AxFocusWatch&) = delete;
    AxFocusWatch& operator=(const AxFocusWatch&) = delete;

    // Forgets what was heard: what follows is the answer to what the caller does next.
    void restart();
    // Waits at most `limit` until, since the last restart, the followed element's text changed or an element of
    // either connection gained or lost the focus. Whether it did.
    bool wait_for_change(std::chrono::milliseconds limit);
    // The element of either connection that gained the focus last since the restart, if one did.
    std::optional<AxElement> focus_gained() const;
    // Follows `element` (of the application, perhaps served by another process of it, as a browser's page is) in
    // place of the one followed so far.
    void follow(const AxElement& element);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace native::desktop
