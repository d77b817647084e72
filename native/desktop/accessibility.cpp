#include "native/desktop/accessibility.h"

#include "native/desktop/mapping.h"

#include <algorithm>
#include <atspi/atspi-constants.h>
#include <condition_variable>
#include <deque>
#include <functional>
#include <gio/gio.h>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace native::desktop {

namespace {

// The AT-SPI 2 protocol is spoken here directly over GDBus. libatspi dispatches incoming events inside its blocking
// calls and its event handlers make further blocking calls from there, which deadlocks libdbus; it is also not safe
// to call from several threads. GDBus calls are thread-safe, carry their own time-out and deliver nothing we did not
// ask for.
constexpr const char* kRegistryName = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kDocument = "org.a11y.atspi.Document";
constexpr const char* kValue = "org.a11y.atspi.Value";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr guint32 kScreenCoordinates = 0;
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kDocumentUrlAttribute = "DocURL";
// A control offers a handful of actions; the press looks at no more than these.
constexpr gint kMaxActionsLookedAt = 32;
// An application's own record of its accessible tree: every element's place in it, interfaces, name, role,
// description and states in one reply.
constexpr const char* kCachePath = "/org/a11y/atspi/cache";
constexpr const char* kCache = "org.a11y.atspi.Cache";
constexpr const char* kRegistryPath = "/org/a11y/atspi/registry";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
// A toolkit's bridge keeps its record only once some reader has asked the registry for events; one that nobody
// listens to is asked for this rare one for a moment.
constexpr const char* kWakeEvent = "window:desktop-create";
// A record longer than this is not used: the walk reads far fewer elements, and asking them one by one costs less
// than indexing a record of any length an application may send.
constexpr std::size_t kMaxRecordedElements = 50'000;
// How far up the record's parents a read ahead looks for a document or a password field above the walk's root.
constexpr std::size_t kMaxAncestorsLookedAt = 64;
// Reads issued ahead at once: enough to keep an application's queue busy without flooding it.
constexpr std::size_t kMaxReadsInFlight = 32;
// A character takes at most this many bytes of UTF-8. A text is read ahead only when its character count makes it
// fit the walk's buffer whatever its characters: 2,047 characters. A longer one, which the walk may well read as
// empty, is left to the walk, which asks its count again anyway.
constexpr std::size_t kMaxUtf8CharacterBytes = 4;
constexpr gint kMaxCharactersReadAhead = static_cast<gint>((kWalkedTextBytes - 1) / kMaxUtf8CharacterBytes);
// The replies read ahead hold at most this many bytes together: the texts, lists and addresses of a few thousand
// elements take far less, and an application that claims short texts and sends long ones is not read further ahead
// once they fill it.
constexpr std::size_t kMaxBytesReadAhead = 4 * 1024 * 1024;

thread_local std::uint64_t unreadable_on_this_thread = 0;

// The budgets open on this thread, outermost first.
struct OpenBudget {
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t calls_left = 0;
    bool ran_out = false;
};
thread_local std::vector<OpenBudget> open_budgets;

// Calls that a budget refused or cut short on this thread.
thread_local std::uint64_t cut_short_on_this_thread = 0;

// Every budget from `level` inwards read less than it asked for.
void mark_ran_out(std::size_t level) {
    ++cut_short_on_this_thread;
    for (std::size_t inner = level; inner < open_budgets.size(); ++inner)
        open_budgets[inner].ran_out = true;
}

struct Admission {
    bool admitted = true;
    std::chrono::milliseconds timeout = kMessagingTimeout;
    // The budget whose deadline shortened the time-out, if one did.
    std::optional<std::size_t> shortened_by;
};

// Takes one call from every open budget, and the time-out that keeps the call within all their deadlines.
Admission admit_call() {
    Admission admission;
    auto now = std::chrono::steady_clock::now();
    for (std::size_t level = 0; level < open_budgets.size(); ++level) {
        OpenBudget& budget = open_budgets[level];
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget.deadline - now);
        if (budget.calls_left == 0 || left.count() < 1) {
            mark_ran_out(level);
            admission.admitted = false;
            return admission;
        }
        if (left < admission.timeout) {
            admission.timeout = left;
            admission.shortened_by = level;
        }
    }
    for (OpenBudget& budget : open_budgets)
        --budget.calls_left;
    return admission;
}

// The shape of the reply to each method this file calls, and of each property it reads, as the protocol defines
// them. Anything else an application sends is not an answer.
struct Shape {
    std::string_view name;
    const char* type;
};
constexpr Shape kReplyShapes[] = {
    {"GetRole", "(u)"},
    {"GetState", "(au)"},
    {"GetInterfaces", "(as)"},
    {"GetChildren", "(a(so))"},
    {"GetText", "(s)"},
    {"GetTextAtOffset", "(sii)"},
    {"GetNSelections", "(i)"},
    {"GetSelection", "(ii)"},
    {"GetAttributeValue", "(s)"},
    {"GetName", "(s)"},
    {"DoAction", "(b)"},
    {"GetExtents", "((iiii))"},
    {"SetTextContents", "(b)"},
    {"Get", "(v)"},
    {"GetAddress", "(s)"},
    {"GetConnectionUnixProcessID", "(u)"},
    {"GetItems", "(a((so)(so)(so)iiassusau))"},
    {"RegisterEvent", "()"},
    {"DeregisterEvent", "()"},
    {"AddMatch", "()"},
    {"GetNameOwner", "(s)"},
    {"GetChildAtIndex", "((so))"},
};
// The record of toolkits that list each element's children instead of its place among its parent's.
constexpr const char* kItemsWithChildrenShape = "(a((so)(so)(so)a(so)assusau))";
constexpr Shape kPropertyShapes[] = {
    {"Name", "s"},     {"Description", "s"}, {"Parent", "(so)"},  {"CharacterCount", "i"},
    {"NActions", "i"}, {"IsEnabled", "b"},   {"ChildCount", "i"},
};

template <std::size_t N> const GVariantType* shape_of(const Shape (&shapes)[N], std::string_view name) {
    for (const Shape& shape : shapes)
        if (shape.name == name) return G_VARIANT_TYPE(shape.type);
    // Every method and property read here has its shape in the tables above.
    g_error("Q0RV accessibility: no reply shape for %.*s", static_cast<int>(name.size()), name.data());
}

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectUnref>;

struct VariantUnref {
    void operator()(GVariant* value) const {
        if (value) g_variant_unref(value);
    }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GText = std::unique_ptr<gchar, GFree>;

struct Reply {
    std::int32_t error = kAxSuccess;
    Variant value;
};

GDBusConnection* connect_to(const char* address) {
    return g_dbus_connection_new_for_address_sync(address,
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, nullptr);
}

// Whether a call counts against the open budgets: calls to applications and their registry do, the session bus's
// answer about the accessibility bus does not.
enum class Budgeted { Yes, No };

// What a call that ran out of time counts as. An attribute that went unanswered is unreadable: the walk could not see
// the element. A record of the tree that came too late is only not used: the walk then reads every element itself.
enum class Late { Unreadable, Unused };

// One method call. A reply of another shape than the method's, like one that never came, is counted as unreadable and
// fails with kAxCannotComplete: the application's answer cannot be used.
Reply call(GDBusConnection* connection, const std::string& name, const std::string& path, const char* interface,
           const char* method, GVariant* arguments, Budgeted budgeted = Budgeted::Yes,
           const char* other_shape = nullptr, Late late = Late::Unreadable) {
    Reply reply;
    auto refuse = [&](bool unreadable) {
        if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
        if (unreadable) ++unreadable_on_this_thread;
        reply.error = kAxCannotComplete;
        return std::move(reply);
    };
    if (!connection) return refuse(false);
    // Names and paths come from other applications' replies; GDBus would drop a malformed one without an error.
    if (!g_dbus_is_name(name.c_str()) || !g_variant_is_object_path(path.c_str())) return refuse(true);
    Admission admission;
    if (budgeted == Budgeted::Yes) admission = admit_call();
    if (!admission.admitted) return refuse(false);
    GError* error = nullptr;
    reply.value.reset(g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(), interface, method, arguments,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<gint>(admission.timeout.count()), nullptr, &error));
    if (error) {
        GText remote(g_dbus_error_is_remote_error(error) ? g_dbus_error_get_remote_error(error) : nullptr);
        bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                         (remote && std::string_view(remote.get()) == "org.freedesktop.DBus.Error.NoReply");
        if (timed_out && admission.shortened_by)
            mark_ran_out(*admission.shortened_by); // the budget ended the wait, not the messaging time-out
        else if (timed_out && late == Late::Unreadable)
            ++unreadable_on_this_thread;
        bool unsupported = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY);
        g_error_free(error);
        reply.error = unsupported ? kAxAttributeUnsupported : kAxCannotComplete;
        reply.value.reset();
        return reply;
    }
    bool expected =
        reply.value && (g_variant_is_of_type(reply.value.get(), shape_of(kReplyShapes, method)) ||
                        (other_shape && g_variant_is_of_type(reply.value.get(), G_VARIANT_TYPE(other_shape))));
    if (!expected) {
        ++unreadable_on_this_thread;
        reply.error = kAxCannotComplete;
        reply.value.reset();
    }
    return reply;
}

// A property's value, unboxed, of the property's own shape.
Reply unboxed_property(Reply reply, const char* property_name) {
    if (!reply.value) return reply;
    Variant boxed(g_variant_get_child_value(reply.value.get(), 0));
    reply.value.reset(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(reply.value.get(), shape_of(kPropertyShapes, property_name))) {
        ++unreadable_on_this_thread;
        reply.error = kAxCannotComplete;
        reply.value.reset();
    }
    return reply;
}

// The session's accessibility bus, connected once and again after it went away.
class Bus {
public:
    static Bus& instance() {
        static Bus bus;
        return bus;
    }
    // Null when the bus cannot be reached.
    std::shared_ptr<GDBusConnection> connection() {
        std::lock_guard lock(mutex_);
        if (connection_ && !g_dbus_connection_is_closed(connection_.get())) return connection_;
        connection_.reset();
        std::optional<std::string> address = bus_address();
        if (!address) return nullptr;
        GDBusConnection* opened = connect_to(address->c_str());
        if (!opened) return nullptr;
        connection_ = std::shared_ptr<GDBusConnection>(opened, [](GDBusConnection* c) {
            g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
        });
        return connection_;
    }

    // The address the session bus gives for the accessibility bus, when it is switched on.
    static std::optional<std::string> bus_address(bool* enabled = nullptr) {
        GText session_address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        if (!session_address) return std::nullopt;
        auto ask = [](GDBusConnection* session) {
            Reply address =
                call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, Budgeted::No);
            Reply state = unboxed_property(call(session, "org.a11y.Bus", "/org/a11y/bus", kProperties, "Get",
                                                g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), Budgeted::No),
                                           "IsEnabled");
            return std::pair(std::move(address), std::move(state));
        };
        std::shared_ptr<GDBusConnection> session = session_bus(session_address.get(), false);
        if (!session) return std::nullopt;
        auto [address, state] = ask(session.get());
        // A kept connection may not have noticed yet that its bus went away (and another may answer at the same
        // address): a failed answer is asked again on a new connection.
        if (!address.value) {
            session = session_bus(session_address.get(), true);
            if (!session) return std::nullopt;
            std::tie(address, state) = ask(session.get());
        }
        if (!address.value) return std::nullopt;
        if (enabled) {
            *enabled = false;
            if (state.value) *enabled = g_variant_get_boolean(state.value.get());
        }
        const gchar* text = nullptr;
        g_variant_get(address.value.get(), "(&s)", &text);
        return std::string(text ? text : "");
    }

private:
    // The session bus at this address, connected once and kept while it stays open, unless `fresh`. A private
    // connection: the shared one would end the process when its bus goes away.
    static std::shared_ptr<GDBusConnection> session_bus(const std::string& address, bool fresh) {
        static std::mutex mutex;
        static std::string kept_address;
        static std::shared_ptr<GDBusConnection> kept;
        std::lock_guard lock(mutex);
        if (!fresh && kept && kept_address == address && !g_dbus_connection_is_closed(kept.get())) return kept;
        kept.reset();
        GDBusConnection* opened = connect_to(address.c_str());
        if (!opened) return nullptr;
        kept = std::shared_ptr<GDBusConnection>(opened, [](GDBusConnection* c) {
            g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
        });
        kept_address = address;
        return kept;
    }

    std::mutex mutex_;
    std::shared_ptr<GDBusConnection> connection_;
};

bool has_bit(const std::vector<std::uint32_t>& states, AtspiStateType state) {
    std::size_t word = static_cast<std::size_t>(state) / 32;
    return word < states.size() && (states[word] >> (static_cast<unsigned>(state) % 32) & 1u) != 0;
}

// An operation that reads many elements is bounded by its caller's budget, or by one of its own when the caller
// opened none.
class OperationBound {
public:
    OperationBound() : cut_before_(cut_short_on_this_thread) {
        if (!AxBudget::any_open()) own_.emplace(kOperationTime, kMaxOperationCalls);
    }
    // Whether a bound refused or ended one of the operation's calls: it did not see everything.
    bool cut_short() const { return cut_short_on_this_thread != cut_before_; }

private:
    std::uint64_t cut_before_;
    std::optional<AxBudget> own_;
};

// Whether every call made while it lives was answered. An error the application answers with is an answer; a call
// that timed out, came back in another shape, or that a budget refused or cut short is not.
class AnswerWatch {
public:
    bool all_answered() const {
        return unreadable_on_this_thread == unreadable_before_ && cut_short_on_this_thread == cut_before_;
    }

private:
    std::uint64_t unreadable_before_ = unreadable_on_this_thread;
    std::uint64_t cut_before_ = cut_short_on_this_thread;
};

// Whether the text is exactly `characters` characters, all the same one.
bool one_character_repeated(const gchar* text, gint characters) {
    if (!g_utf8_validate(text, -1, nullptr) || !*text) return false;
    gunichar first = g_utf8_get_char(text);
    gint count = 0;
    for (const gchar* at = text; *at; at = g_utf8_next_char(at), ++count)
        if (g_utf8_get_char(at) != first) return false;
    return count == characters;
}

// Takes one call from every open budget without marking any of them: a read issued ahead that a budget would refuse
// is simply not issued, and the reader asks again in its own time, where the refusal counts. None when refused.
std::optional<std::chrono::milliseconds> admit_read_ahead() {
    auto now = std::chrono::steady_clock::now();
    std::chrono::milliseconds timeout = kMessagingTimeout;
    for (const OpenBudget& budget : open_budgets) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget.deadline - now);
        if (budget.calls_left == 0 || left.count() < 1) return std::nullopt;
        timeout = std::min(timeout, left);
    }
    for (OpenBudget& budget : open_budgets)
        --budget.calls_left;
    return timeout;
}

// The key of one call to one element: its path, the method and the arguments.
std::string reply_key(std::string_view path, std::string_view interface, std::string_view method, GVariant* arguments) {
    std::string key(path);
    key += '\n';
    key += interface;
    key += '.';
    key += method;
    if (arguments) {
        GText printed(g_variant_print(arguments, FALSE));
        key += printed.get();
    }
    return key;
}

// Replies of one application read in bulk before a walk, each exactly as the element would have answered the call:
// the walk reads them instead of asking. Filled once, then only read.
struct TreeRecord {
    std::string bus_name;
    std::unordered_map<std::string, Variant> replies;

    GVariant* find(const std::string& key) const {
        auto found = replies.find(key);
        return found == replies.end() ? nullptr : found->second.get();
    }
    void keep(std::string_view path, const char* interface, const char* method, GVariant* arguments, GVariant* reply) {
        Variant owned_arguments(arguments ? g_variant_ref_sink(arguments) : nullptr);
        replies[reply_key(path, interface, method, arguments)] = Variant(g_variant_take_ref(reply));
    }
    void keep_property(std::string_view path, const char* interface, const char* property_name, GVariant* value) {
        keep(path, kProperties, "Get", g_variant_new("(ss)", interface, property_name), g_variant_new("(v)", value));
    }
};

// One element of the record as the application listed it.
struct RecordedElement {
    std::string path;
    std::string parent_path;
    guint32 role = 0;
    bool children_known = false;       // the record gives its children whole
    std::vector<std::string> children; // their paths, when it does
    bool text = false;                 // offers the text interface
    bool document = false;             // offers the document interface
};

// Reads the application's record into `record`, and gives its elements; none when the application keeps no record,
// its reply came too late (not counted: no element went unread) or is not of the record's shape (counted unreadable
// by the call, as any other reply). The call and its time count against the open budgets either way.
std::optional<std::vector<RecordedElement>> read_record(GDBusConnection* bus, const std::string& name,
                                                        TreeRecord& record, std::int32_t& error) {
    Reply reply =
        call(bus, name, kCachePath, kCache, "GetItems", nullptr, Budgeted::Yes, kItemsWithChildrenShape, Late::Unused);
    error = reply.error;
    if (!reply.value) return std::nullopt;
    const bool lists_children = g_variant_is_of_type(reply.value.get(), G_VARIANT_TYPE(kItemsWithChildrenShape));
    Variant items(g_variant_get_child_value(reply.value.get(), 0));
    std::vector<RecordedElement> elements;
    gsize count = g_variant_n_children(items.get());
    if (count > kMaxRecordedElements) return std::nullopt;
    elements.reserve(count);
    for (gsize at = 0; at < count; ++at) {
        Variant item(g_variant_get_child_value(items.get(), at));
        const gchar *owner = nullptr, *path = nullptr, *parent_owner = nullptr, *parent_path = nullptr;
        Variant self(g_variant_get_child_value(item.get(), 0));
        Variant parent(g_variant_get_child_value(item.get(), 2));
        g_variant_get(self.get(), "(&s&o)", &owner, &path);
        g_variant_get(parent.get(), "(&s&o)", &parent_owner, &parent_path);
        // Only the application's own elements: a name it gives for another is not its to answer for.
        if (name != owner) continue;
        RecordedElement element;
        element.path = path;
        element.parent_path = parent_path;
        std::size_t next = 3;
        Variant children;
        if (lists_children) {
            children.reset(g_variant_get_child_value(item.get(), next++));
        } else {
            // Toolkits keep an element's place and child count in their record loosely (a child at -1, an
            // application with no children): its children are asked for, ahead of the walk.
            next += 2;
        }
        Variant interfaces(g_variant_get_child_value(item.get(), next++));
        Variant item_name(g_variant_get_child_value(item.get(), next++));
        g_variant_get_child(item.get(), next++, "u", &element.role);
        Variant description(g_variant_get_child_value(item.get(), next++));
        Variant states(g_variant_get_child_value(item.get(), next++));

        for (gsize entry = 0; entry < g_variant_n_children(interfaces.get()); ++entry) {
            const gchar* interface = nullptr;
            g_variant_get_child(interfaces.get(), entry, "&s", &interface);
            element.text = element.text || std::string_view(interface) == kText;
            element.document = element.document || std::string_view(interface) == kDocument;
        }
        GVariant* states_list = states.get();
        GVariant* interface_list = interfaces.get();
        record.keep(path, kAccessible, "GetRole", nullptr, g_variant_new("(u)", element.role));
        record.keep(path, kAccessible, "GetState", nullptr, g_variant_new_tuple(&states_list, 1));
        record.keep(path, kAccessible, "GetInterfaces", nullptr, g_variant_new_tuple(&interface_list, 1));
        record.keep_property(path, kAccessible, "Name", item_name.get());
        record.keep_property(path, kAccessible, "Description", description.get());
        // A parent named by no bus name (an application's own element has none) is asked for as before.
        if (*parent_owner) record.keep_property(path, kAccessible, "Parent", parent.get());
        if (lists_children) {
            element.children_known = true;
            for (gsize entry = 0; entry < g_variant_n_children(children.get()); ++entry) {
                const gchar *child_owner = nullptr, *child_path = nullptr;
                g_variant_get_child(children.get(), entry, "(&s&o)", &child_owner, &child_path);
                // A child of another application's (an embedded one) is not in this record.
                if (name == child_owner) element.children.emplace_back(child_path);
            }
            GVariant* child_list = children.get();
            record.keep(path, kAccessible, "GetChildren", nullptr, g_variant_new_tuple(&child_list, 1));
        }
        elements.push_back(std::move(element));
    }
    return elements;
}

// Reads issued ahead for elements of one application, at most kMaxReadsInFlight at a time, on a context of the
// calling thread's own, so that what each reply counts (unreadable replies, budgets) counts on this thread as a
// call it made itself would. Only replies of the call's own shape are kept, kMaxBytesReadAhead of them at most; for
// anything else the reader asks again, where the answer counts as it always does.
class ReadAhead {
public:
    using Then = std::function<void(GVariant* reply)>;

    ReadAhead(GDBusConnection* bus, TreeRecord& record) : bus_(bus), record_(record), context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
    }
    ~ReadAhead() {
        finish();
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Queues a method call; `then` sees the reply once it is kept.
    void method(const std::string& path, const char* interface, const char* method, GVariant* arguments,
                Then then = nullptr) {
        queue_.push_back(
            {path, interface, method, nullptr, arguments ? g_variant_ref_sink(arguments) : nullptr, std::move(then)});
        issue();
    }
    // Queues a property read.
    void property(const std::string& path, const char* interface, const char* property_name, Then then = nullptr) {
        queue_.push_back({path, kProperties, "Get", property_name,
                          g_variant_ref_sink(g_variant_new("(ss)", interface, property_name)), std::move(then)});
        issue();
    }
    // Waits for every read queued, and every read their replies queued. Each is bounded by its time-out.
    void finish() {
        while (in_flight_ > 0)
            g_main_context_iteration(context_, TRUE);
        for (Read& read : queue_)
            if (read.arguments) g_variant_unref(read.arguments);
        queue_.clear();
    }

private:
    struct Read {
        std::string path;
        const char* interface;
        const char* method;
        const char* property_name; // for a property read
        GVariant* arguments;       // owned
        Then then;
    };
    struct InFlight {
        ReadAhead* owner;
        Read read;
    };

    void issue() {
        while (in_flight_ < kMaxReadsInFlight && !queue_.empty() && !refused_) {
            std::optional<std::chrono::milliseconds> timeout = admit_read_ahead();
            if (!timeout) {
                refused_ = true;
                return;
            }
            auto* flight = new InFlight{this, std::move(queue_.front())};
            queue_.pop_front();
            ++in_flight_;
            const Read& read = flight->read;
            g_dbus_connection_call(bus_, record_.bus_name.c_str(), read.path.c_str(), read.interface, read.method,
                                   read.arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout->count()),
                                   nullptr, &ReadAhead::on_reply, flight);
        }
    }

    static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<InFlight> flight(static_cast<InFlight*>(data));
        ReadAhead& self = *flight->owner;
        Read& read = flight->read;
        GError* error = nullptr;
        Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        --self.in_flight_;
        // An application that let one read run out of time is not asked ahead any further: the walk finds it as
        // it is, under its own bounds.
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) self.refused_ = true;
        if (error) g_error_free(error);
        bool expected = reply && g_variant_is_of_type(reply.get(), shape_of(kReplyShapes, read.method));
        if (expected && read.property_name) {
            Variant boxed(g_variant_get_child_value(reply.get(), 0));
            Variant value(g_variant_get_variant(boxed.get()));
            expected = g_variant_is_of_type(value.get(), shape_of(kPropertyShapes, read.property_name));
        }
        // Once the replies kept fill their bound, nothing more is read ahead: the walk asks the rest itself.
        if (expected && g_variant_get_size(reply.get()) > kMaxBytesReadAhead - self.bytes_kept_) {
            self.refused_ = true;
            expected = false;
        }
        if (expected) {
            self.bytes_kept_ += g_variant_get_size(reply.get());
            self.record_.keep(read.path, read.interface, read.method, read.arguments, g_variant_ref(reply.get()));
            if (read.then) read.then(reply.get());
        }
        if (read.arguments) g_variant_unref(read.arguments);
        self.issue();
    }

    GDBusConnection* bus_;
    TreeRecord& record_;
    GMainContext* context_;
    std::deque<Read> queue_;
    std::size_t in_flight_ = 0;
    std::size_t bytes_kept_ = 0;
    bool refused_ = false;
};

} // namespace

bool accessibility_trusted() {
    bool enabled = false;
    std::optional<std::string> address = Bus::bus_address(&enabled);
    return address && enabled && Bus::instance().connection() != nullptr;
}

std::uint64_t unreadable_calls() {
    return unreadable_on_this_thread;
}

AxBudget::AxBudget(std::chrono::milliseconds time, std::uint64_t calls) : level_(open_budgets.size()) {
    open_budgets.push_back({std::chrono::steady_clock::now() + time, calls, false});
}

AxBudget::~AxBudget() {
    // Budgets are scopes: the innermost ends first.
    open_budgets.resize(level_);
}

bool AxBudget::ran_out() const {
    const OpenBudget& budget = open_budgets[level_];
    return budget.ran_out || budget.calls_left == 0 || std::chrono::steady_clock::now() >= budget.deadline;
}

bool AxBudget::any_open() {
    return !open_budgets.empty();
}

struct AxElement::Impl {
    std::shared_ptr<GDBusConnection> bus; // null: an application that cannot be reached
    std::string name;
    std::string path;
    pid_t pid = 0;
    // The application's replies read in bulk, when the element was reached through them.
    std::shared_ptr<const TreeRecord> record;

    Reply invoke(const char* interface, const char* method, GVariant* arguments = nullptr) const {
        if (record && name == record->bus_name) {
            Variant owned(arguments ? g_variant_ref_sink(arguments) : nullptr);
            if (GVariant* kept = record->find(reply_key(path, interface, method, arguments))) {
                Reply reply;
                reply.value.reset(g_variant_ref(kept));
                return reply;
            }
            return call(bus.get(), name, path, interface, method, arguments);
        }
        return call(bus.get(), name, path, interface, method, arguments);
    }
    Reply property(const char* interface, const char* property_name) const {
        return unboxed_property(invoke(kProperties, "Get", g_variant_new("(ss)", interface, property_name)),
                                property_name);
    }
    // An element's role and the interfaces it offers are read once per element object; names, values, states and
    // children are read afresh on every use.
    mutable std::mutex cache_mutex;
    mutable std::optional<int> cached_role;
    mutable std::optional<std::vector<std::string>> cached_interfaces;

    std::int32_t role(int& out) const {
        {
            std::lock_guard lock(cache_mutex);
            if (cached_role) {
                out = *cached_role;
                return kAxSuccess;
            }
        }
        Reply reply = invoke(kAccessible, "GetRole");
        if (!reply.value) return reply.error;
        guint32 value = 0;
        g_variant_get(reply.value.get(), "(u)", &value);
        out = static_cast<int>(value);
        std::lock_guard lock(cache_mutex);
        cached_role = out;
        return kAxSuccess;
    }
    std::vector<std::uint32_t> states() const {
        std::vector<std::uint32_t> words;
        Reply reply = invoke(kAccessible, "GetState");
        if (!reply.value) return words;
        Variant list(g_variant_get_child_value(reply.value.get(), 0));
        gsize count = 0;
        const auto* values =
            static_cast<const guint32*>(g_variant_get_fixed_array(list.get(), &count, sizeof(guint32)));
        words.assign(values, values + count);
        return words;
    }
    bool implements(const char* interface) const {
        std::lock_guard lock(cache_mutex);
        if (!cached_interfaces) {
            Reply reply = invoke(kAccessible, "GetInterfaces");
            if (!reply.value) return false;
            std::vector<std::string> names;
            Variant list(g_variant_get_child_value(reply.value.get(), 0));
            gsize count = g_variant_n_children(list.get());
            for (gsize index = 0; index < count; ++index) {
                const gchar* entry = nullptr;
                g_variant_get_child(list.get(), index, "&s", &entry);
                names.emplace_back(entry ? entry : "");
            }
            cached_interfaces = std::move(names);
        }
        return std::ranges::find(*cached_interfaces, std::string_view(interface)) != cached_interfaces->end();
    }
    std::shared_ptr<Impl> at(const gchar* child_name, const gchar* child_path) const {
        auto impl = std::make_shared<Impl>();
        impl->bus = bus;
        impl->name = child_name;
        impl->path = child_path;
        impl->pid = pid;
        impl->record = record;
        return impl;
    }
    // Calls `visit` with each child in order until it answers false; or gives the error of reading them.
    template <class Visit> std::int32_t each_child(Visit visit) const {
        Reply reply = invoke(kAccessible, "GetChildren");
        if (!reply.value) return reply.error;
        Variant list(g_variant_get_child_value(reply.value.get(), 0));
        gsize count = g_variant_n_children(list.get());
        for (gsize index = 0; index < count; ++index) {
            const gchar* child_name = nullptr;
            const gchar* child_path = nullptr;
            g_variant_get_child(list.get(), index, "(&s&o)", &child_name, &child_path);
            if (!visit(at(child_name, child_path), count)) break;
        }
        return kAxSuccess;
    }
    // What another process shows inside this element, as a browser's web view shows its page: an embedding element
    // lists no children, and names the embedded one only when asked for its child by index. Appended to `out` up
    // to `limit`; nothing for an element that lists children of its own or embeds nothing.
    void embedded_children(std::vector<std::shared_ptr<Impl>>& out, std::size_t limit) const {
        Reply count = property(kAccessible, "ChildCount");
        if (!count.value) return;
        const gint claimed = g_variant_get_int32(count.value.get());
        for (gint index = 0; index < claimed && out.size() < limit; ++index) {
            Reply child = invoke(kAccessible, "GetChildAtIndex", g_variant_new("(i)", index));
            if (!child.value) return;
            const gchar* child_name = nullptr;
            const gchar* child_path = nullptr;
            g_variant_get(child.value.get(), "((&s&o))", &child_name, &child_path);
            out.push_back(at(child_name, child_path));
        }
    }
    // The first `limit` children (an application may claim any number), or the error of reading them. `total` is
    // how many there are.
    std::int32_t children(std::vector<std::shared_ptr<Impl>>& out, std::size_t limit = SIZE_MAX,
                          std::size_t* total = nullptr) const {
        if (total) *total = 0;
        return each_child([&](std::shared_ptr<Impl> child, std::size_t count) {
            if (total) *total = count;
            if (out.size() >= limit) return false;
            out.push_back(std::move(child));
            return true;
        });
    }
    RoleFacts role_facts(std::int32_t& error) const {
        RoleFacts facts;
        error = role(facts.atspi_role);
        if (error != kAxSuccess) return facts;
        if (facts.atspi_role == ATSPI_ROLE_TEXT) facts.multi_line = has_bit(states(), ATSPI_STATE_MULTI_LINE);
        if (facts.atspi_role == ATSPI_ROLE_COMBO_BOX) facts.editable = has_bit(states(), ATSPI_STATE_EDITABLE);
        if (role_needs_parent(facts.atspi_role)) {
            Reply parent = property(kAccessible, "Parent");
            if (parent.value && g_variant_is_of_type(parent.value.get(), G_VARIANT_TYPE("(so)"))) {
                const gchar* parent_name = nullptr;
                const gchar* parent_path = nullptr;
                g_variant_get(parent.value.get(), "(&s&o)", &parent_name, &parent_path);
                at(parent_name, parent_path)->role(facts.parent_role);
            }
        }
        return facts;
    }
    bool is_application() const {
        int value = 0;
        return role(value) == kAxSuccess && value == ATSPI_ROLE_APPLICATION;
    }
    // The windows among the children; the error of reading them, or kAxCannotComplete when a bound ended the reads
    // before every child was seen.
    std::int32_t windows(std::vector<std::shared_ptr<Impl>>& out, bool active_only) const {
        OperationBound bound;
        std::int32_t error = each_child([&](std::shared_ptr<Impl> child, std::size_t) {
            // Past the bound every read fails at once; a list of millions would still take its time.
            if (bound.cut_short()) return false;
            int child_role = 0;
            if (child->role(child_role) != kAxSuccess || !is_window_role(child_role)) return true;
            if (active_only && !has_bit(child->states(), ATSPI_STATE_ACTIVE)) return true;
            out.push_back(std::move(child));
            return true;
        });
        if (error == kAxSuccess && bound.cut_short()) error = kAxCannotComplete;
        return error;
    }
    std::int32_t text_range(gint start, gint end, std::string& out) const {
        Reply reply = invoke(kText, "GetText", g_variant_new("(ii)", start, end));
        if (!reply.value) return reply.error;
        const gchar* value = nullptr;
        g_variant_get(reply.value.get(), "(&s)", &value);
        out = value ? value : "";
        return kAxSuccess;
    }
    // Whether a single-line text shows one and the same character in place of each of its own characters, as an
    // entry whose text is not to be seen does: GTK 4 gives such an entry the role, states and attributes of any
    // other, and only its line as laid out (the invisible character) differs from its text. An empty field shows
    // nothing to tell by. Its text is read only when what it shows is such a mask; the whole line is compared, so a
    // visible field of one repeated character is not taken for one. A read the application declines with an error
    // leaves the field an ordinary one; one without an answer is an error.
    std::int32_t hides_text(bool& out) const {
        out = false;
        AnswerWatch watch;
        // A read without a value: declined by the application, or not answered.
        auto without_value = [&](std::int32_t error) { return watch.all_answered() ? kAxSuccess : error; };
        if (!implements(kText)) return without_value(kAxCannotComplete);
        Reply count = property(kText, "CharacterCount");
        if (!count.value) return without_value(count.error);
        gint characters = g_variant_get_int32(count.value.get());
        if (characters <= 0) return kAxSuccess;
        Reply line = invoke(kText, "GetTextAtOffset", g_variant_new("(iu)", 0, ATSPI_TEXT_BOUNDARY_LINE_START));
        if (!line.value) return without_value(line.error);
        const gchar* shown = nullptr;
        gint start = 0;
        gint end = 0;
        g_variant_get(line.value.get(), "(&sii)", &shown, &start, &end);
        if (start != 0 || end != characters || !one_character_repeated(shown, characters)) return kAxSuccess;
        // The same read as the value's, so a walk that read the value ahead asks nothing more.
        Reply held = invoke(kText, "GetText", g_variant_new("(ii)", 0, characters));
        if (!held.value) return without_value(held.error);
        const gchar* text = nullptr;
        g_variant_get(held.value.get(), "(&s)", &text);
        out = g_strcmp0(text, shown) != 0;
        return kAxSuccess;
    }
};

AxElement::AxElement() = default;
AxElement::~AxElement() = default;
AxElement::AxElement(const AxElement&) = default;
AxElement& AxElement::operator=(const AxElement&) = default;
AxElement::AxElement(AxElement&&) noexcept = default;
AxElement& AxElement::operator=(AxElement&&) noexcept = default;
AxElement::AxElement(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {

// The process behind each application the registry lists, as the bus answered. A unique bus name (":1.42") belongs to
// one connection for as long as the bus runs, so its process is asked once: finding an application then costs one
// call to the registry, not one more for every application on the bus, and on a busy desktop those calls took the
// time of the operation that looked. Only the names the registry lists now are kept; a new bus forgets them all.
class BusOwners {
public:
    static BusOwners& instance() {
        static BusOwners owners;
        return owners;
    }
    // Forgets the names of another bus, and those not among the registry's `listed` applications.
    void keep_only(const std::shared_ptr<GDBusConnection>& bus, const std::vector<std::string>& listed);
    std::optional<pid_t> find(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto found = owners_.find(name);
        if (found == owners_.end()) return std::nullopt;
        return found->second;
    }
    void keep(const std::string& name, pid_t pid) {
        // A well-known name may pass to another process.
        if (!name.starts_with(':')) return;
        std::lock_guard lock(mutex_);
        owners_[name] = pid;
    }

private:
    std::mutex mutex_;
    std::weak_ptr<GDBusConnection> bus_;
    std::unordered_map<std::string, pid_t> owners_;
};

void BusOwners::keep_only(const std::shared_ptr<GDBusConnection>& bus, const std::vector<std::string>& listed) {
    std::lock_guard lock(mutex_);
    if (bus_.lock() != bus) {
        owners_.clear();
        bus_ = bus;
    }
    std::unordered_map<std::string, pid_t> still_listed;
    for (const std::string& name : listed)
        if (auto found = owners_.find(name); found != owners_.end()) still_listed.insert(*found);
    owners_ = std::move(still_listed);
}

} // namespace

AxElement AxElement::application(pid_t pid) {
    auto impl = std::make_shared<Impl>();
    impl->pid = pid;
    std::shared_ptr<GDBusConnection> bus = Bus::instance().connection();
    if (!bus) return AxElement(impl);
    OperationBound bound;
    Impl registry;
    registry.bus = bus;
    registry.name = kRegistryName;
    registry.path = kRootPath;
    std::vector<std::shared_ptr<Impl>> applications;
    if (registry.children(applications) != kAxSuccess) return AxElement(impl);
    BusOwners& owners = BusOwners::instance();
    std::vector<std::string> names;
    for (const auto& application : applications)
        names.push_back(application->name);
    owners.keep_only(bus, names);
    for (const auto& application : applications) {
        std::optional<pid_t> owner = owners.find(application->name);
        if (!owner) {
            Reply reply = call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", application->name.c_str()));
            if (!reply.value) continue;
            guint32 owner_pid = 0;
            g_variant_get(reply.value.get(), "(u)", &owner_pid);
            owner = static_cast<pid_t>(owner_pid);
            owners.keep(application->name, *owner);
        }
        if (*owner != pid) continue;
        impl->bus = bus;
        impl->name = application->name;
        impl->path = application->path;
        break;
    }
    return AxElement(impl);
}

namespace {

// Asks the registry for an event for a moment, so that the bridges of the applications that nobody listens to yet
// start keeping their record. Once per application: one that answers no record after it keeps none.
bool wake_record(GDBusConnection* bus, const std::string& name) {
    static std::mutex mutex;
    static std::unordered_set<std::string> woken;
    {
        // Bus names are unique to one connection of the bus; a bus started again reuses them.
        std::lock_guard lock(mutex);
        if (!woken.insert(std::to_string(reinterpret_cast<std::uintptr_t>(bus)) + name).second) return false;
    }
    Reply registered = call(bus, kRegistryName, kRegistryPath, kRegistry, "RegisterEvent",
                            g_variant_new("(s@ass)", kWakeEvent, g_variant_new_strv(nullptr, 0), ""));
    if (!registered.value) return false;
    call(bus, kRegistryName, kRegistryPath, kRegistry, "DeregisterEvent", g_variant_new("(s)", kWakeEvent));
    return true;
}

// Whether an element shows what nothing is read of ahead: a document shows what its address may hide, a password
// field its secret.
bool shows_hidden_content(const RecordedElement& element) {
    return element.document || element.role == ATSPI_ROLE_PASSWORD_TEXT;
}

// Whether the record shows a document or a password field above the element. Toolkits keep the parents in their
// record loosely; this only keeps reads ahead away from what such elements show.
bool below_hidden_content(const RecordedElement& element,
                          const std::unordered_map<std::string_view, const RecordedElement*>& by_path) {
    const RecordedElement* current = &element;
    for (std::size_t step = 0; step < kMaxAncestorsLookedAt; ++step) {
        auto parent = by_path.find(current->parent_path);
        if (parent == by_path.end()) return false;
        current = parent->second;
        if (shows_hidden_content(*current)) return true;
    }
    return false;
}

// Reads ahead, in parallel, what a walk of the root's tree asks beyond the record itself: children lists the record
// does not give, text and its selections, and document addresses. Only of the elements such a walk reaches, as the
// record places them: depth first from the root, the first kWalkedChildren children of each element (as the record
// lists them, or else in the record's order), kWalkedDepth levels deep, `max_elements` elements with the root.
// Nothing is read of what a password field or a document shows, the document's own text included: the walk reads
// that itself once it has checked the element.
void read_ahead(GDBusConnection* bus, const std::string& root, const std::vector<RecordedElement>& elements,
                TreeRecord& record, std::size_t max_elements) {
    std::unordered_map<std::string_view, const RecordedElement*> by_path;
    std::unordered_map<std::string_view, std::vector<std::string_view>> placed_below;
    for (const RecordedElement& element : elements) {
        by_path.emplace(element.path, &element);
        placed_below[element.parent_path].push_back(element.path);
    }
    auto recorded = [&by_path](std::string_view path) -> const RecordedElement* {
        auto found = by_path.find(path);
        return found == by_path.end() ? nullptr : found->second;
    };
    // The elements on the way from the root down to the one read last, each with the children the walk takes of it.
    struct Level {
        std::vector<std::string_view> children;
        std::size_t next = 0;
        std::size_t depth = 0;
        bool hidden = false; // shows, or lies below, a document or a password field
    };
    std::vector<Level> levels;
    std::unordered_set<std::string_view> reached;
    ReadAhead reads(bus, record);
    auto read_element = [&](std::string_view at, std::size_t depth, bool hidden) {
        // A record may name an element twice, or make it its own ancestor.
        if (reached.size() >= max_elements || !reached.insert(at).second) return;
        const RecordedElement* element = recorded(at);
        const std::string path(at);
        if (!element || !element->children_known) reads.method(path, kAccessible, "GetChildren", nullptr);
        if (element && !hidden && !shows_hidden_content(*element) && element->text) {
            reads.property(path, kText, "CharacterCount", [&reads, path](GVariant* reply) {
                Variant boxed(g_variant_get_child_value(reply, 0));
                Variant count(g_variant_get_variant(boxed.get()));
                gint characters = g_variant_get_int32(count.get());
                if (characters > 0 && characters <= kMaxCharactersReadAhead)
                    reads.method(path, kText, "GetText", g_variant_new("(ii)", 0, characters));
            });
            if (element->role == ATSPI_ROLE_ENTRY || element->role == ATSPI_ROLE_TEXT ||
                element->role == ATSPI_ROLE_COMBO_BOX)
                reads.method(path, kText, "GetNSelections", nullptr);
        }
        if (element && !hidden && element->document)
            reads.method(path, kDocument, "GetAttributeValue", g_variant_new("(s)", kDocumentUrlAttribute));
        if (depth >= kWalkedDepth) return;
        Level level{{}, 0, depth, hidden || (element && shows_hidden_content(*element))};
        auto take_children = [&level](const auto& children) {
            level.children.assign(children.begin(), children.begin() + std::min(children.size(), kWalkedChildren));
        };
        if (element && element->children_known)
            take_children(element->children);
        else if (auto placed = placed_below.find(at); placed != placed_below.end())
            take_children(placed->second);
        levels.push_back(std::move(level));
    };
    // The walk takes a window's menu bars after the rest of the window: they are read ahead last too, so that the
    // elements the walk lists first are the ones read ahead within the bound.
    struct Later {
        std::string_view path;
        std::size_t depth;
        bool hidden;
    };
    std::vector<Later> menu_bars;
    auto read_levels = [&](bool put_off_menu_bars) {
        while (!levels.empty() && reached.size() < max_elements) {
            Level& level = levels.back();
            if (level.next == level.children.size()) {
                levels.pop_back();
                continue;
            }
            std::string_view child = level.children[level.next++];
            const RecordedElement* element = recorded(child);
            if (put_off_menu_bars && element && element->role == ATSPI_ROLE_MENU_BAR) {
                menu_bars.push_back({child, level.depth + 1, level.hidden});
                continue;
            }
            read_element(child, level.depth + 1, level.hidden);
        }
    };
    const RecordedElement* root_element = recorded(root);
    read_element(root, 0, root_element && below_hidden_content(*root_element, by_path));
    read_levels(true);
    for (const Later& menu_bar : menu_bars) {
        read_element(menu_bar.path, menu_bar.depth, menu_bar.hidden);
        read_levels(false);
    }
    reads.finish();
}

} // namespace

AxElement AxElement::read_in_bulk(std::size_t max_elements) const {
    if (!impl_ || !impl_->bus) return *this;
    auto record = std::make_shared<TreeRecord>();
    record->bus_name = impl_->name;
    std::int32_t error = kAxSuccess;
    auto elements = read_record(impl_->bus.get(), impl_->name, *record, error);
    if (!elements && error == kAxAttributeUnsupported && wake_record(impl_->bus.get(), impl_->name))
        elements = read_record(impl_->bus.get(), impl_->name, *record, error);
    if (!elements) return *this;
    read_ahead(impl_->bus.get(), impl_->path, *elements, *record, max_elements);
    auto impl = std::make_shared<Impl>();
    impl->bus = impl_->bus;
    impl->name = impl_->name;
    impl->path = impl_->path;
    impl->pid = impl_->pid;
    impl->record = std::move(record);
    return AxElement(std::move(impl));
}

AxText AxElement::text(std::string_view attribute) const {
    if (!impl_ || !impl_->bus) return {kAxCannotComplete, std::nullopt};
    if (attribute == "AXRole" || attribute == "AXSubrole") {
        std::int32_t error = kAxSuccess;
        RoleFacts facts;
        // The subrole depends on the AT-SPI role, and for a text field on what it shows: its state and parent are
        // not read for it.
        if (attribute == "AXRole") {
            facts = impl_->role_facts(error);
        } else {
            error = impl_->role(facts.atspi_role);
            if (error == kAxSuccess && may_hide_text(facts.atspi_role)) error = impl_->hides_text(facts.hides_text);
        }
        if (error != kAxSuccess) return {error, std::nullopt};
        std::string_view value = attribute == "AXRole" ? ax_role(facts) : ax_subrole(facts);
        if (value.empty()) return {kAxNoValue, std::nullopt};
        return {kAxSuccess, std::string(value)};
    }
    if (attribute == "AXTitle" || attribute == "AXDescription") {
        Reply reply = impl_->property(kAccessible, attribute == "AXTitle" ? "Name" : "Description");
        if (!reply.value) return {reply.error, std::nullopt};
        if (!g_variant_is_of_type(reply.value.get(), G_VARIANT_TYPE_STRING)) return {kAxSuccess, std::nullopt};
        return {kAxSuccess, std::string(g_variant_get_string(reply.value.get(), nullptr))};
    }
    if (attribute == "AXValue" || attribute == "AXSelectedText") {
        if (!impl_->implements(kText)) {
            // A number is a value, but not text.
            if (attribute == "AXValue" && impl_->implements(kValue)) return {kAxSuccess, std::nullopt};
            return {kAxAttributeUnsupported, std::nullopt};
        }
        gint start = 0;
        gint end = 0;
        if (attribute == "AXValue") {
            Reply count = impl_->property(kText, "CharacterCount");
            if (!count.value) return {count.error, std::nullopt};
            end = g_variant_get_int32(count.value.get());
        } else {
            Reply count = impl_->invoke(kText, "GetNSelections");
            if (!count.value) return {count.error, std::nullopt};
            gint selections = 0;
            g_variant_get(count.value.get(), "(i)", &selections);
            if (selections <= 0) return {kAxSuccess, std::string()};
            Reply range = impl_->invoke(kText, "GetSelection", g_variant_new("(i)", 0));
            if (!range.value) return {range.error, std::nullopt};
            g_variant_get(range.value.get(), "(ii)", &start, &end);
        }
        if (end <= start) return {kAxSuccess, std::string()};
        std::string value;
        if (std::int32_t error = impl_->text_range(start, end, value); error != kAxSuccess)
            return {error, std::nullopt};
        return {kAxSuccess, std::move(value)};
    }
    if (attribute == "AXDocument") {
        if (!impl_->implements(kDocument)) return {kAxAttributeUnsupported, std::nullopt};
        Reply reply = impl_->invoke(kDocument, "GetAttributeValue", g_variant_new("(s)", kDocumentUrlAttribute));
        if (!reply.value) return {reply.error, std::nullopt};
        const gchar* value = nullptr;
        g_variant_get(reply.value.get(), "(&s)", &value);
        if (!value || !*value) return {kAxNoValue, std::nullopt};
        return {kAxSuccess, std::string(value)};
    }
    return {kAxAttributeUnsupported, std::nullopt};
}

AxList AxElement::list(std::string_view attribute, std::size_t limit) const {
    AxList result;
    if (!impl_ || !impl_->bus) {
        result.error = kAxCannotComplete;
        return result;
    }
    std::vector<std::shared_ptr<Impl>> found;
    if (attribute == "AXWindows") {
        if (!impl_->is_application()) {
            result.error = kAxAttributeUnsupported;
            return result;
        }
        result.error = impl_->windows(found, false);
    } else if (attribute == "AXChildren") {
        result.error = impl_->children(found, limit, &result.total);
    } else {
        result.error = kAxAttributeUnsupported;
    }
    if (result.error != kAxSuccess) return result;
    if (attribute == "AXWindows") result.total = found.size();
    for (auto& element : found) {
        if (result.elements.size() >= limit) break;
        result.elements.push_back(AxElement(std::move(element)));
    }
    return result;
}

std::optional<AxElement> AxElement::element(std::string_view attribute, std::int32_t* error) const {
    std::int32_t status = kAxAttributeUnsupported;
    std::optional<AxElement> found;
    if (impl_ && !impl_->bus) {
        status = kAxCannotComplete;
    } else if (impl_ && (attribute == "AXFocusedWindow" || attribute == "AXMainWindow") && impl_->is_application()) {
        // The toolkit has one notion of the front window: the active one is both the focused and the main window.
        std::vector<std::shared_ptr<Impl>> windows;
        status = impl_->windows(windows, true);
        if (status == kAxSuccess && windows.empty()) status = kAxNoValue;
        if (status == kAxSuccess) found = AxElement(std::move(windows.front()));
    }
    if (error) *error = status;
    return found;
}

std::int32_t AxElement::pid(pid_t& out) const {
    if (!impl_) return kAxInvalidElement;
    out = impl_->pid;
    return impl_->pid > 0 ? kAxSuccess : kAxCannotComplete;
}

std::int32_t AxElement::perform(std::string_view action) const {
    if (!impl_ || !impl_->bus) return kAxCannotComplete;
    if (action != "AXPress") return kAxActionUnsupported;
    if (!impl_->implements(kAction)) return kAxActionUnsupported;
    Reply count = impl_->property(kAction, "NActions");
    if (!count.value) return count.error == kAxAttributeUnsupported ? kAxActionUnsupported : count.error;
    gint actions = std::min(g_variant_get_int32(count.value.get()), kMaxActionsLookedAt);
    for (gint index = 0; index < actions; ++index) {
        // The action's own name, not the translated one GetActions would give.
        Reply name = impl_->invoke(kAction, "GetName", g_variant_new("(i)", index));
        if (!name.value) continue;
        if (!g_variant_is_of_type(name.value.get(), G_VARIANT_TYPE("(s)"))) continue;
        const gchar* text = nullptr;
        g_variant_get(name.value.get(), "(&s)", &text);
        // Toolkits spell the names their own way ("Press", "Toggle").
        bool press = std::ranges::any_of(kPressActionNames, [text](std::string_view known) {
            return g_ascii_strcasecmp(text, std::string(known).c_str()) == 0;
        });
        if (!press) continue;
        Reply done = impl_->invoke(kAction, "DoAction", g_variant_new("(i)", index));
        if (!done.value) return done.error;
        if (!g_variant_is_of_type(done.value.get(), G_VARIANT_TYPE("(b)"))) return kAxCannotComplete;
        gboolean succeeded = FALSE;
        g_variant_get(done.value.get(), "(b)", &succeeded);
        return succeeded ? kAxSuccess : kAxCannotComplete;
    }
    return kAxActionUnsupported;
}

std::optional<AxFrame> AxElement::frame() const {
    if (!impl_ || !impl_->bus || !impl_->implements(kComponent)) return std::nullopt;
    Reply reply = impl_->invoke(kComponent, "GetExtents", g_variant_new("(u)", kScreenCoordinates));
    if (!reply.value || !g_variant_is_of_type(reply.value.get(), G_VARIANT_TYPE("((iiii))"))) return std::nullopt;
    gint32 x = 0, y = 0, width = 0, height = 0;
    g_variant_get(reply.value.get(), "((iiii))", &x, &y, &width, &height);
    return AxFrame{double(x), double(y), double(width), double(height)};
}

namespace {

// Whether an element reports no state at all: one that shows what another process serves (a browser's web view
// shows its page) has none of its own, and names what it embeds only when asked for its child by index.
bool stateless(const std::vector<std::uint32_t>& states) {
    return !states.empty() && std::ranges::none_of(states, [](std::uint32_t word) { return word != 0; });
}

} // namespace

std::optional<AxElement> AxElement::focused_element() const {
    if (!impl_ || !impl_->bus) return std::nullopt;
    OperationBound bound;
    if (!impl_->is_application()) return std::nullopt;
    std::vector<std::shared_ptr<Impl>> queue;
    if (impl_->windows(queue, true) != kAxSuccess) return std::nullopt;
    // Breadth first through the shown elements: the focus is on a shown element, and hidden pages of a notebook or
    // stack can be large. GTK 4 marks only its windows as shown, and everything in them as merely visible: when the
    // shown elements hold no focus, the search goes on below the visible elements it passed by, breadth first again.
    // Each element is read once, whichever pass reaches it, and nothing past the search's limit is ever looked at,
    // so nothing past it is queued. Both passes read under the one bound: what the second could not read counts as
    // what the first could not.
    // An element that holds the focus may hold it for something inside it: a web page's document reports the focus
    // of the field in it. The search goes on below the focused element alone, breadth first through what is shown
    // or visible, and the deepest focused element is the one. `examined` elements were read before; the search's
    // limit counts them.
    auto deepest_focused = [&](std::shared_ptr<Impl> focused, std::size_t examined) {
        std::vector<std::shared_ptr<Impl>> below;
        focused->children(below, kFocusSearchLimit);
        for (std::size_t at = 0; at < below.size() && examined < kFocusSearchLimit; ++at, ++examined) {
            std::vector<std::uint32_t> states = below[at]->states();
            if (bound.cut_short()) break;
            if (has_bit(states, ATSPI_STATE_FOCUSED)) {
                // What was queued after it is no part of what lies inside it.
                focused = below[at];
                below.erase(below.begin() + static_cast<std::ptrdiff_t>(at) + 1, below.end());
                focused->children(below, kFocusSearchLimit);
            } else if (stateless(states)) {
                below[at]->embedded_children(below, kFocusSearchLimit);
            } else if (has_bit(states, ATSPI_STATE_SHOWING) || has_bit(states, ATSPI_STATE_VISIBLE)) {
                below[at]->children(below, kFocusSearchLimit);
            }
        }
        return AxElement(std::move(focused));
    };
    std::vector<std::shared_ptr<Impl>> passed_by;
    std::size_t index = 0;
    for (bool shown_only : {true, false}) {
        for (std::size_t at = 0; !shown_only && at < passed_by.size() && queue.size() < kFocusSearchLimit; ++at)
            passed_by[at]->children(queue, kFocusSearchLimit);
        for (; index < queue.size() && index < kFocusSearchLimit; ++index) {
            std::vector<std::uint32_t> states = queue[index]->states();
            if (has_bit(states, ATSPI_STATE_FOCUSED)) return deepest_focused(queue[index], index + 1);
            if (bound.cut_short()) return std::nullopt;
            if (index > 0 && stateless(states)) {
                queue[index]->embedded_children(queue, kFocusSearchLimit);
                continue;
            }
            const bool shown = index == 0 || has_bit(states, ATSPI_STATE_SHOWING);
            if (shown_only && !shown) {
                if (has_bit(states, ATSPI_STATE_VISIBLE)) passed_by.push_back(queue[index]);
                continue;
            }
            if (!shown && !has_bit(states, ATSPI_STATE_VISIBLE)) continue;
            queue[index]->children(queue, kFocusSearchLimit);
        }
    }
    return std::nullopt;
}

std::int32_t AxElement::set_value(std::string_view attribute, std::string_view text) const {
    if (!impl_ || !impl_->bus) return kAxCannotComplete;
    if (attribute != "AXValue" || !impl_->implements(kEditableText)) return kAxAttributeUnsupported;
    std::string copy(text);
    Reply done = impl_->invoke(kEditableText, "SetTextContents", g_variant_new("(s)", copy.c_str()));
    if (!done.value) return done.error;
    gboolean succeeded = FALSE;
    g_variant_get(done.value.get(), "(b)", &succeeded);
    return succeeded ? kAxSuccess : kAxCannotComplete;
}

std::optional<bool> AxElement::holds_focus() const {
    if (!impl_ || !impl_->bus) return std::nullopt;
    // Asked of the application itself, never answered from a record read earlier.
    Reply reply = call(impl_->bus.get(), impl_->name, impl_->path, kAccessible, "GetState", nullptr);
    if (!reply.value) return std::nullopt;
    Variant list(g_variant_get_child_value(reply.value.get(), 0));
    gsize count = 0;
    const auto* values = static_cast<const guint32*>(g_variant_get_fixed_array(list.get(), &count, sizeof(guint32)));
    return has_bit(std::vector<std::uint32_t>(values, values + count), ATSPI_STATE_FOCUSED);
}

bool AxElement::same_connection(const AxElement& other) const {
    return impl_ && other.impl_ && impl_->bus && impl_->bus == other.impl_->bus && impl_->name == other.impl_->name;
}

namespace {

constexpr const char* kEventObject = "org.a11y.atspi.Event.Object";
// What a typing follows: every element's text changes and focus changes.
constexpr const char* kFollowedEvents[] = {"object:text-changed", "object:state-changed:focused"};
constexpr const char* kFollowedSignals[] = {
    "type='signal',interface='org.a11y.atspi.Event.Object',member='TextChanged'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged',arg0='focused'",
};
// The reports kept for the watches, newest last. A watch looks only at those since the caller's last step, a few at
// a time; any desktop application may report, so older ones are let go.
constexpr std::size_t kKeptReports = 1024;

struct Report {
    enum class Kind { kText, kFocusGained, kFocusLost };
    std::uint64_t number = 0;
    Kind kind = Kind::kText;
    std::string sender;
    std::string path;
};

// The text and focus reports heard on the accessibility bus, for every watch of the process. They are taken from
// the connection's incoming messages as they arrive, on GDBus's own thread: no main loop is needed to hear them.
class FocusReports {
public:
    static FocusReports& instance() {
        // Never destroyed: the connection's thread may be delivering to it while the process ends.
        static FocusReports& reports = *new FocusReports;
        return reports;
    }

    // Listens on `bus` from now on: the bus is asked to pass the reports on, and every application to send them.
    // Once per connection.
    void listen(const std::shared_ptr<GDBusConnection>& bus) {
        std::lock_guard lock(listen_mutex_);
        if (listened_.lock() == bus) return;
        listened_ = bus;
        g_dbus_connection_add_filter(bus.get(), &FocusReports::filter, this, nullptr);
        for (const char* rule : kFollowedSignals)
            call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                 g_variant_new("(s)", rule), Budgeted::No);
        for (const char* event : kFollowedEvents)
            call(bus.get(), kRegistryName, kRegistryPath, kRegistry, "RegisterEvent",
                 g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""), Budgeted::No);
    }

    std::uint64_t last() {
        std::lock_guard lock(mutex_);
        return next_ - 1;
    }

    // Waits until a report after `since` matches, or the deadline passes.
    template <class Match> bool wait(std::uint64_t since, std::chrono::steady_clock::time_point deadline, Match match) {
        std::unique_lock lock(mutex_);
        return heard_.wait_until(lock, deadline, [&] {
            return std::ranges::any_of(reports_,
                                       [&](const Report& report) { return report.number > since && match(report); });
        });
    }

    // The newest report after `since` that matches.
    template <class Match> std::optional<Report> newest(std::uint64_t since, Match match) {
        std::lock_guard lock(mutex_);
        for (auto report = reports_.rbegin(); report != reports_.rend() && report->number > since; ++report)
            if (match(*report)) return *report;
        return std::nullopt;
    }

private:
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
            g_strcmp0(g_dbus_message_get_interface(message), kEventObject) == 0)
            static_cast<FocusReports*>(self)->take(message);
        return message;
    }

    // Other applications send these: a body of another shape, or a sender or path that names nothing, is dropped.
    void take(GDBusMessage* message) {
        const gchar* member = g_dbus_message_get_member(message);
        const gchar* sender = g_dbus_message_get_sender(message);
        const gchar* path = g_dbus_message_get_path(message);
        GVariant* body = g_dbus_message_get_body(message);
        if (!member || !sender || !path || !body || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) ||
            g_variant_n_children(body) < 3)
            return;
        Variant detail(g_variant_get_child_value(body, 0));
        Variant detail1(g_variant_get_child_value(body, 1));
        if (!g_variant_is_of_type(detail.get(), G_VARIANT_TYPE_STRING) ||
            !g_variant_is_of_type(detail1.get(), G_VARIANT_TYPE_INT32))
            return;
        Report report;
        if (g_strcmp0(member, "TextChanged") == 0) {
            report.kind = Report::Kind::kText;
        } else if (g_strcmp0(member, "StateChanged") == 0 &&
                   g_strcmp0(g_variant_get_string(detail.get(), nullptr), "focused") == 0) {
            report.kind =
                g_variant_get_int32(detail1.get()) != 0 ? Report::Kind::kFocusGained : Report::Kind::kFocusLost;
        } else {
            return;
        }
        report.sender = sender;
        report.path = path;
        {
            std::lock_guard lock(mutex_);
            report.number = next_++;
            reports_.push_back(std::move(report));
            if (reports_.size() > kKeptReports) reports_.pop_front();
        }
        heard_.notify_all();
    }

    std::mutex listen_mutex_;
    std::weak_ptr<GDBusConnection> listened_;
    std::mutex mutex_;
    std::condition_variable heard_;
    std::deque<Report> reports_;
    std::uint64_t next_ = 1;
};

} // namespace

namespace {

// The connection that serves a bus name: reports name the sender by its unique name, and an application may be
// reached by a name it owns (a browser's web process is). Empty when the bus does not say.
std::string unique_name(GDBusConnection* bus, const std::string& name) {
    if (name.starts_with(':')) return name;
    Reply owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                       g_variant_new("(s)", name.c_str()));
    if (!owner.value) return {};
    const gchar* unique = nullptr;
    g_variant_get(owner.value.get(), "(&s)", &unique);
    return unique ? unique : "";
}

} // namespace

struct AxFocusWatch::Impl {
    std::shared_ptr<AxElement::Impl> application; // null, or without a bus: nothing is heard
    std::shared_ptr<AxElement::Impl> element;     // null until one is followed
    std::string application_sender, element_sender;
    std::uint64_t since = 0;

    bool listening() const { return application && application->bus; }
    bool from_either(const Report& report) const {
        return (!application_sender.empty() && report.sender == application_sender) ||
               (!element_sender.empty() && report.sender == element_sender);
    }
};

AxFocusWatch::AxFocusWatch(const AxElement& application) : impl_(std::make_unique<Impl>()) {
    impl_->application = application.impl_;
    if (impl_->listening()) {
        FocusReports::instance().listen(impl_->application->bus);
        impl_->application_sender = unique_name(impl_->application->bus.get(), impl_->application->name);
    }
    restart();
}

AxFocusWatch::~AxFocusWatch() = default;

void AxFocusWatch::restart() {
    impl_->since = FocusReports::instance().last();
}

bool AxFocusWatch::wait_for_change(std::chrono::milliseconds limit) {
    if (!impl_->listening()) return false;
    const Impl& watch = *impl_;
    return FocusReports::instance().wait(
        watch.since, std::chrono::steady_clock::now() + limit, [&](const Report& report) {
            if (report.kind == Report::Kind::kText)
                return watch.element && !watch.element_sender.empty() && report.sender == watch.element_sender &&
                       report.path == watch.element->path;
            return watch.from_either(report);
        });
}

std::optional<AxElement> AxFocusWatch::focus_gained() const {
    if (!impl_->listening()) return std::nullopt;
    const Impl& watch = *impl_;
    std::optional<Report> gained = FocusReports::instance().newest(watch.since, [&](const Report& report) {
        return report.kind == Report::Kind::kFocusGained && watch.from_either(report);
    });
    if (!gained || !g_dbus_is_name(gained->sender.c_str()) || !g_variant_is_object_path(gained->path.c_str()))
        return std::nullopt;
    auto impl = std::make_shared<AxElement::Impl>();
    impl->bus = watch.application->bus;
    impl->name = gained->sender;
    impl->path = gained->path;
    impl->pid = watch.application->pid;
    return AxElement(std::move(impl));
}

void AxFocusWatch::follow(const AxElement& element) {
    impl_->element = element.impl_;
    impl_->element_sender.clear();
    if (impl_->listening() && element.impl_ && element.impl_->bus)
        impl_->element_sender = unique_name(element.impl_->bus.get(), element.impl_->name);
}

bool AxElement::operator==(const AxElement& other) const {
    if (!impl_ || !other.impl_) return impl_ == other.impl_;
    if (!impl_->bus || !other.impl_->bus) return !impl_->bus && !other.impl_->bus && impl_->pid == other.impl_->pid;
    return impl_->name == other.impl_->name && impl_->path == other.impl_->path;
}

} // namespace native::desktop
