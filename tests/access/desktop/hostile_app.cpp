// An application that answers the accessibility protocol as it likes: the desktop tests point the product at it to
// show that no answer can crash the product or hold it past its bounds. It shows one real GTK window (so the
// desktop lists it under its bundle identifier) with the toolkit's own accessibility bridge off, and serves a tree
// of its own making on the accessibility bus, registered with the bus's registry like any application.
//
// Description (first argument):
//   {"id": "net.example.Hostile",
//    "roles": ["frame", "panel"],   roles by depth below the application; the last one goes on for ever ("frame",
//                                   "panel", "application", "menu bar", "button", "label" or "document")
//    "top": 1,                      how many children the application has
//    "fanout": 200,                 how many children every other element has
//    "depth": 1000,                 the depth of the elements that have no children
//    "actions": 0,                  how many actions every element claims (none of them a press)
//    "delay_ms": 0,                 how long each reply waits
//    "wrong": ["GetChildren"],      methods answered with a reply of another shape ("*": every one)
//    "wrong_from_depth": 0,         ... by the elements at this depth and below only
//    "focused": false,              whether the first element inside the first window holds the keyboard focus
//    "bad_names": false,            children named by strings that are no bus names
//    "record": "none",              its record of the tree (org.a11y.atspi.Cache): "none" (not offered), "whole",
//                                   "children" (each element listing its children, as some toolkits answer),
//                                   "partial" (the last child of every element with several left out) or "wrong"
//                                   (another shape)
//    "record_name": "Element",      the name every element has in the record
//    "record_delay_ms": 0,          how long the record's reply waits
//    "text": 0,                     the characters ("x") of the text every label and document offers
//    "claimed_characters": null,    a character count they claim instead of the text's own; a claim or not, GetText
//                                   then answers the whole text
//    "document_url": "https://example.com/"}   the address of every document
//
// Standard output: {"event": "ready"} once the window is shown and the tree is registered.
// Standard input: {"asked": true} reports {"event": "done"}, then what the tree was asked since the last such
// report: {"event": "asked", "calls": {"GetText": [[0, 0], ...], "CharacterCount": [...], ...}, "text_bytes": n}, the
// elements (as child indices from the application) each method or property was asked of, in the order first asked,
// and the bytes of text the GetText replies carried.

#include <algorithm>
#include <atspi/atspi-constants.h>
#include <cstdio>
#include <cstdlib>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using nlohmann::json;

namespace {

constexpr std::string_view kRootPath = "/org/a11y/atspi/accessible/root";
constexpr std::string_view kNodePrefix = "/org/a11y/atspi/accessible/n";

json description;
GDBusConnection* bus = nullptr;

struct Role {
    const char* name;
    AtspiRole role;
};
constexpr Role kRoles[] = {
    {"frame", ATSPI_ROLE_FRAME},          {"panel", ATSPI_ROLE_PANEL},        {"application", ATSPI_ROLE_APPLICATION},
    {"menu bar", ATSPI_ROLE_MENU_BAR},    {"button", ATSPI_ROLE_PUSH_BUTTON}, {"label", ATSPI_ROLE_LABEL},
    {"document", ATSPI_ROLE_DOCUMENT_WEB}};

AtspiRole role_named(const std::string& name) {
    for (const Role& role : kRoles)
        if (name == role.name) return role.role;
    return ATSPI_ROLE_PANEL;
}

// An element is the list of child indices from the application down to it.
std::optional<std::vector<std::size_t>> element_at(std::string_view path) {
    if (path == kRootPath) return std::vector<std::size_t>{};
    if (!path.starts_with(kNodePrefix)) return std::nullopt;
    std::vector<std::size_t> indices;
    path.remove_prefix(kNodePrefix.size());
    while (!path.empty()) {
        if (path.front() != '_') return std::nullopt;
        path.remove_prefix(1);
        std::size_t index = 0;
        std::size_t digits = 0;
        while (digits < path.size() && path[digits] >= '0' && path[digits] <= '9')
            index = index * 10 + static_cast<std::size_t>(path[digits++] - '0');
        if (digits == 0) return std::nullopt;
        indices.push_back(index);
        path.remove_prefix(digits);
    }
    if (indices.empty()) return std::nullopt;
    return indices;
}

std::string path_of(const std::vector<std::size_t>& element) {
    if (element.empty()) return std::string(kRootPath);
    std::string path(kNodePrefix);
    for (std::size_t index : element)
        path += "_" + std::to_string(index);
    return path;
}

AtspiRole role_of(const std::vector<std::size_t>& element) {
    if (element.empty()) return ATSPI_ROLE_APPLICATION;
    const json& roles = description.at("roles");
    std::size_t depth = std::min(element.size(), roles.size()) - 1;
    return role_named(roles[depth].get<std::string>());
}

// The interfaces an element offers, in the record and in answer to GetInterfaces alike.
std::vector<const char*> interfaces_of(const std::vector<std::size_t>& element) {
    std::vector<const char*> interfaces = {"org.a11y.atspi.Accessible"};
    if (description.value("actions", 0) != 0) interfaces.push_back("org.a11y.atspi.Action");
    AtspiRole role = role_of(element);
    if (role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_DOCUMENT_WEB) interfaces.push_back("org.a11y.atspi.Text");
    if (role == ATSPI_ROLE_DOCUMENT_WEB) interfaces.push_back("org.a11y.atspi.Document");
    interfaces.push_back(nullptr);
    return interfaces;
}

bool offers(const std::vector<std::size_t>& element, std::string_view interface) {
    for (const char* offered : interfaces_of(element))
        if (offered && interface == offered) return true;
    return false;
}

// What the tree was asked since the test last took the report. Calls are answered on GDBus's worker thread, the
// report is taken on the main thread.
// The endless trees are asked thousands of times a second: each element is looked up, not searched for.
struct Asked {
    std::vector<std::vector<std::size_t>> elements; // in the order first asked
    std::set<std::vector<std::size_t>> seen;
};
std::mutex asked_mutex;
std::map<std::string, Asked> asked_calls;
std::size_t asked_text_bytes = 0;

void note_asked(const std::string& what, const std::vector<std::size_t>& element) {
    std::lock_guard lock(asked_mutex);
    Asked& asked = asked_calls[what];
    if (asked.seen.insert(element).second) asked.elements.push_back(element);
}

void note_text_served(std::size_t bytes) {
    std::lock_guard lock(asked_mutex);
    asked_text_bytes += bytes;
}

std::size_t child_count(const std::vector<std::size_t>& element) {
    if (element.size() >= description.value("depth", std::size_t{1000})) return 0;
    return element.empty() ? description.value("top", std::size_t{1}) : description.value("fanout", std::size_t{200});
}

bool answered_wrongly(const std::vector<std::size_t>& element, const char* method) {
    if (element.size() < description.value("wrong_from_depth", std::size_t{0})) return false;
    for (const json& name : description.value("wrong", json::array()))
        if (name == "*" || name == method) return true;
    return false;
}

GVariant* children_of(const std::vector<std::size_t>& element) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(so)"));
    const char* owner = description.value("bad_names", false) ? "no bus name" : g_dbus_connection_get_unique_name(bus);
    for (std::size_t index = 0; index < child_count(element); ++index) {
        std::vector<std::size_t> child = element;
        child.push_back(index);
        g_variant_builder_add(&list, "(so)", owner, path_of(child).c_str());
    }
    return g_variant_new("(a(so))", &list);
}

GVariant* states_of(const std::vector<std::size_t>& element) {
    std::uint64_t bits = (1ull << ATSPI_STATE_SHOWING) | (1ull << ATSPI_STATE_VISIBLE) | (1ull << ATSPI_STATE_ENABLED);
    // The first window is the active one.
    if (element.size() == 1 && element[0] == 0) bits |= 1ull << ATSPI_STATE_ACTIVE;
    if (description.value("focused", false) && element == std::vector<std::size_t>{0, 0})
        bits |= 1ull << ATSPI_STATE_FOCUSED;
    GVariantBuilder words;
    g_variant_builder_init(&words, G_VARIANT_TYPE("au"));
    g_variant_builder_add(&words, "u", static_cast<guint32>(bits));
    g_variant_builder_add(&words, "u", static_cast<guint32>(bits >> 32));
    return g_variant_new("(au)", &words);
}

constexpr std::string_view kCachePath = "/org/a11y/atspi/cache";
// A record larger than this is not made: the endless trees are for the walk.
constexpr std::size_t kMaxRecordedElements = 10'000;

// Adds the first member of a reply's body made for a single call.
void add_first_member(GVariantBuilder& builder, GVariant* body) {
    g_variant_ref_sink(body);
    GVariant* member = g_variant_get_child_value(body, 0);
    g_variant_builder_add_value(&builder, member);
    g_variant_unref(member);
    g_variant_unref(body);
}

void add_recorded(GVariantBuilder& items, const std::vector<std::size_t>& element, const std::string& form,
                  std::size_t& made) {
    if (made++ >= kMaxRecordedElements) return;
    const char* owner = g_dbus_connection_get_unique_name(bus);
    std::vector<std::size_t> parent = element;
    if (!parent.empty()) parent.pop_back();
    std::vector<const char*> interfaces = interfaces_of(element);
    GVariantBuilder item;
    g_variant_builder_init(&item, G_VARIANT_TYPE_TUPLE);
    g_variant_builder_add(&item, "(so)", owner, path_of(element).c_str());
    g_variant_builder_add(&item, "(so)", owner, std::string(kRootPath).c_str());
    g_variant_builder_add(&item, "(so)", element.empty() ? "" : owner,
                          element.empty() ? "/org/a11y/atspi/null" : path_of(parent).c_str());
    if (form == "children") {
        add_first_member(item, children_of(element));
    } else {
        g_variant_builder_add(&item, "i", element.empty() ? -1 : static_cast<gint32>(element.back()));
        g_variant_builder_add(&item, "i", static_cast<gint32>(child_count(element)));
    }
    g_variant_builder_add(&item, "^as", interfaces.data());
    g_variant_builder_add(&item, "s", description.value("record_name", std::string("Element")).c_str());
    g_variant_builder_add(&item, "u", static_cast<guint32>(role_of(element)));
    g_variant_builder_add(&item, "s", "");
    add_first_member(item, states_of(element));
    g_variant_builder_add_value(&items, g_variant_builder_end(&item));
    std::size_t recorded_children = child_count(element);
    if (form == "partial" && recorded_children > 1) --recorded_children;
    for (std::size_t index = 0; index < recorded_children; ++index) {
        std::vector<std::size_t> child = element;
        child.push_back(index);
        add_recorded(items, child, form, made);
    }
}

// The record of the whole tree, or null for the error "unknown method".
GVariant* record() {
    std::string form = description.value("record", std::string("none"));
    if (form == "none") return nullptr;
    if (form == "wrong") return g_variant_new("(s)", "hostile");
    GVariantBuilder items;
    g_variant_builder_init(&items, form == "children" ? G_VARIANT_TYPE("a((so)(so)(so)a(so)assusau)")
                                                      : G_VARIANT_TYPE("a((so)(so)(so)iiassusau)"));
    std::size_t made = 0;
    add_recorded(items, {}, form, made);
    return g_variant_new("(@a*)", g_variant_builder_end(&items));
}

// The reply's body, or null for the error "unknown method".
GVariant* answer(const std::vector<std::size_t>& element, const char* interface, const char* method,
                 GVariant* arguments) {
    if (answered_wrongly(element, method)) {
        const char* strings[] = {"hostile", nullptr};
        return g_variant_new("(^as)", strings);
    }
    std::string_view called = interface ? interface : "";
    if (called == "org.a11y.atspi.Accessible") {
        std::string_view name = method;
        if (name == "GetRole") return g_variant_new("(u)", static_cast<guint32>(role_of(element)));
        if (name == "GetState") return states_of(element);
        if (name == "GetInterfaces") return g_variant_new("(^as)", interfaces_of(element).data());
        if (name == "GetChildren") return children_of(element);
    }
    if (called == "org.a11y.atspi.Text" && offers(element, called)) {
        std::string_view name = method;
        if (name == "GetText" && g_variant_is_of_type(arguments, G_VARIANT_TYPE("(ii)"))) {
            gint32 start = 0, end = 0;
            g_variant_get(arguments, "(ii)", &start, &end);
            auto length = static_cast<gint64>(description.value("text", std::size_t{0}));
            gint64 from = std::clamp<gint64>(start, 0, length);
            // An application that claims a character count of its own answers its whole text all the same.
            bool claims = description.value("claimed_characters", json()).is_number();
            gint64 to = end < 0 || claims ? length : std::clamp<gint64>(end, from, length);
            std::string text(static_cast<std::size_t>(to - from), 'x');
            note_text_served(text.size());
            return g_variant_new("(s)", text.c_str());
        }
        if (name == "GetNSelections") return g_variant_new("(i)", 0);
    }
    if (called == "org.a11y.atspi.Document" && offers(element, called) &&
        std::string_view(method) == "GetAttributeValue") {
        std::string url = description.value("document_url", std::string("https://example.com/"));
        return g_variant_new("(s)", url.c_str());
    }
    if (called == "org.a11y.atspi.Action") {
        std::string_view name = method;
        if (name == "GetName") return g_variant_new("(s)", "nothing");
        if (name == "DoAction") return g_variant_new("(b)", FALSE);
    }
    if (called == "org.freedesktop.DBus.Properties" && std::string_view(method) == "Get" &&
        g_variant_is_of_type(arguments, G_VARIANT_TYPE("(ss)"))) {
        const gchar* property_interface = nullptr;
        const gchar* property = nullptr;
        g_variant_get(arguments, "(&s&s)", &property_interface, &property);
        std::string_view name = property;
        if (name == "Name") return g_variant_new("(v)", g_variant_new_string("Element"));
        if (name == "Description") return g_variant_new("(v)", g_variant_new_string(""));
        if (name == "NActions") return g_variant_new("(v)", g_variant_new_int32(description.value("actions", 0)));
        if (name == "CharacterCount" && offers(element, "org.a11y.atspi.Text")) {
            const json& claimed = description.value("claimed_characters", json());
            auto characters = claimed.is_number() ? claimed.get<gint32>() : description.value("text", gint32{0});
            return g_variant_new("(v)", g_variant_new_int32(characters));
        }
        if (name == "ChildCount")
            return g_variant_new("(v)", g_variant_new_int32(static_cast<gint32>(child_count(element))));
        if (name == "Parent" && !element.empty()) {
            std::vector<std::size_t> parent(element.begin(), element.end() - 1);
            return g_variant_new(
                "(v)", g_variant_new("(so)", g_dbus_connection_get_unique_name(bus), path_of(parent).c_str()));
        }
    }
    return nullptr;
}

void send_reply(GDBusMessage* call, GVariant* body) {
    GDBusMessage* reply = nullptr;
    if (body) {
        reply = g_dbus_message_new_method_reply(call);
        g_dbus_message_set_body(reply, body);
    } else {
        reply =
            g_dbus_message_new_method_error(call, "org.freedesktop.DBus.Error.UnknownMethod", "%s", "not offered here");
    }
    g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
}

struct Pending {
    GDBusMessage* call;
    GVariant* body;
};

gboolean send_pending(gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    send_reply(pending->call, pending->body);
    g_object_unref(pending->call);
    delete pending;
    return G_SOURCE_REMOVE;
}

// Every call to the tree is answered here, before GDBus would check the reply against a declared interface.
GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* path = g_dbus_message_get_path(message);
    const char* member = g_dbus_message_get_member(message);
    GVariant* arguments = g_dbus_message_get_body(message);
    GVariant* body = nullptr;
    int delay = 0;
    if (path && path == kCachePath) {
        note_asked(member, {});
        body = std::string_view(member) == "GetItems" ? record() : nullptr;
        delay = description.value("record_delay_ms", 0);
    } else {
        auto element = element_at(path ? path : "");
        if (!element) return message;
        // A property read is noted by the property's name.
        const gchar* property = nullptr;
        if (std::string_view(member) == "Get" && arguments && g_variant_is_of_type(arguments, G_VARIANT_TYPE("(ss)")))
            g_variant_get(arguments, "(&s&s)", nullptr, &property);
        note_asked(property ? property : member, *element);
        body = answer(*element, g_dbus_message_get_interface(message), member, arguments);
        delay = description.value("delay_ms", 0);
    }
    if (delay <= 0) {
        send_reply(message, body);
        g_object_unref(message);
    } else {
        g_timeout_add(static_cast<guint>(delay), send_pending, new Pending{message, body});
    }
    return nullptr;
}

std::string accessibility_bus_address() {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session) return {};
    GVariant* reply =
        g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    std::string address;
    if (reply) {
        const gchar* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        address = text;
        g_variant_unref(reply);
    }
    g_object_unref(session);
    return address;
}

bool register_tree() {
    std::string address = accessibility_bus_address();
    if (address.empty()) return false;
    bus = g_dbus_connection_new_for_address_sync(address.c_str(),
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, nullptr);
    if (!bus) return false;
    g_dbus_connection_add_filter(bus, on_message, nullptr, nullptr);
    GVariant* embedded = g_dbus_connection_call_sync(
        bus, "org.a11y.atspi.Registry", std::string(kRootPath).c_str(), "org.a11y.atspi.Socket", "Embed",
        g_variant_new("((so))", g_dbus_connection_get_unique_name(bus), std::string(kRootPath).c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!embedded) return false;
    g_variant_unref(embedded);
    return true;
}

void report(const json& line) {
    std::string text = line.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

gboolean on_command(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* line = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    // The test went away: so does the fixture.
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) std::exit(0);
    if (!line) return TRUE;
    json command = json::parse(line, nullptr, false);
    g_free(line);
    report({{"event", "done"}});
    if (command.is_object() && command.value("asked", false)) {
        std::lock_guard lock(asked_mutex);
        json calls = json::object();
        for (const auto& [what, asked] : asked_calls)
            calls[what] = asked.elements;
        report({{"event", "asked"}, {"calls", calls}, {"text_bytes", asked_text_bytes}});
        asked_calls.clear();
        asked_text_bytes = 0;
    }
    return TRUE;
}

gboolean on_first_draw(GtkWidget* window, cairo_t*, gpointer) {
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_first_draw), nullptr);
    if (!register_tree()) {
        std::fprintf(stderr, "hostile: could not register with the accessibility registry\n");
        g_application_quit(G_APPLICATION(gtk_window_get_application(GTK_WINDOW(window))));
        return FALSE;
    }
    // Commands come only from a test that holds the other end.
    if (description.value("commands", false)) {
        GIOChannel* input = g_io_channel_unix_new(0);
        g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_command, nullptr);
    }
    report({{"event", "ready"}});
    return FALSE;
}

void on_activate(GtkApplication* application, gpointer) {
    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), "Hostile");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
    // Nothing here is typed into: the window leaves the keyboard focus to the other tests' windows on the display.
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    g_signal_connect_after(window, "draw", G_CALLBACK(on_first_draw), nullptr);
    gtk_widget_show_all(window);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: hostile_app DESCRIPTION_JSON\n");
        return 2;
    }
    description = json::parse(argv[1], nullptr, false);
    if (!description.is_object() || !description.contains("id") || !description["roles"].is_array() ||
        description["roles"].empty()) {
        std::fprintf(stderr, "hostile: the description needs an id and roles\n");
        return 2;
    }
    // The tree on the bus is this program's own, not the toolkit's.
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    std::string id = description["id"];
    GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
    char* program[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(application), 1, program);
    g_object_unref(application);
    return status;
}
