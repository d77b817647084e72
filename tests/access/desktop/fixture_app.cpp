// A small GTK 3 application whose windows are built from a JSON description given as the first argument (or read
// from the file named by "@path"). It is what
// the desktop tests inspect and operate: real widgets on the real X server, reached through the accessibility bus.
//
// Description:
//   {"id": "net.example.Fixture", "windows": [{"title": "Main", "restless": false, "controls": [control, ...]}]}
// Controls:
//   {"type": "button", "label": "Save"}            {"type": "check", "label": "Agree"}
//   {"type": "entry", "name": "Name", "text": ""}   {"type": "password", "name": "Secret"}  (a GtkEntry whose text
//                                                   is not shown: the accessibility bus calls it a password text)
//   An entry or password may give "focus_after": {"characters": 4, "to": "Password"}: whenever a change leaves it
//   holding at least that many characters, it gives the keyboard focus to the entry named "to" in its window, at
//   once in its own "changed" handler (after the change is reported), as one-time-code boxes and sign-in forms do.
//   A row of code boxes is a row of entries, each handing on to the next.
//   {"type": "label", "text": "Hello"}              {"type": "textview", "name": "Notes", "text": ""}
//   {"type": "group", "controls": [...]}
//   {"type": "deep", "depth": 40}                   (nested groups, each with a label "Level n", "Bottom" at the end)
//   {"type": "buttons", "count": 400, "per_row": 20} (buttons "Button 0" ... in rows, in a scrolled area)
//   {"type": "document", "url": "file:///...", "controls": [...]}  (a container that shows a document)
//   {"type": "pad", "name": "Pad"}  (a 300 × 200 area that reports pointer presses, releases, drags and scrolls)
//   {"type": "menubar", "menus": 3, "items": 60}  (menus "Menu 0" ... holding items "Item 0.0" ...; a chosen item
//                                                   reports itself as pressed)
// A window may give "size": [width, height] and "decorated": false. A "restless" window moves each time its place is
// read through the accessibility bus, and answers once the window manager has put it there. The description may leave
// out "id" (no application id on the windows) and give "class" (their WM_CLASS).
//
// Standard output, one JSON object per line: {"event": "ready"} once every window is shown; {"event": "pressed",
// "label": ...} for a button or check box; {"event": "pointer", "name": ..., "kind": "press", "release", "drag" or
// "scroll", "button", "x", "y" (in the pad), "clicks" (presses: 1 or 2), "direction" (scrolls)}; {"event": "text",
// "name": ..., "text": ...} when a field's text changes (an entry's with "at": the monotonic clock's microseconds,
// which a benchmark reads). With "focus_reports": true in the description, {"event":
// "focus", "name": ...} each time a named entry (of any control above) gains the keyboard focus: when the focus moves
// to it inside an active window, or its window becomes active while it is the window's focus.
// With "commands": true in the description, standard input takes
// one JSON object per line: {"rename": ["old label", "new label"]}, {"retitle": [window index, "title"]}, {"close":
// window index}, {"freeze": milliseconds}.

#include "access/desktop/fixture_output.h"

#include <X11/Xatom.h>
#include <algorithm>
#include <atk/atk.h>
#include <csignal>
#include <cstdio>
#include <gdk/gdkx.h>
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

std::vector<GtkWidget*> windows;

using fixture::report;

// ---- a container that shows a document: its accessible offers the document interface ----

struct FixtureDocument {
    GtkBox parent;
};
struct FixtureDocumentClass {
    GtkBoxClass parent_class;
};
G_DEFINE_TYPE(FixtureDocument, fixture_document, GTK_TYPE_BOX)

struct FixtureDocumentAccessible {
    GtkContainerAccessible parent;
};
struct FixtureDocumentAccessibleClass {
    GtkContainerAccessibleClass parent_class;
};

const gchar* document_attribute(AtkDocument* document, const gchar* name) {
    GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(document));
    if (!widget || g_strcmp0(name, "DocURL") != 0) return nullptr;
    return static_cast<const gchar*>(g_object_get_data(G_OBJECT(widget), "fixture-url"));
}

void fixture_document_accessible_document_init(AtkDocumentIface* iface) {
    iface->get_document_attribute_value = document_attribute;
}

G_DEFINE_TYPE_WITH_CODE(FixtureDocumentAccessible, fixture_document_accessible, GTK_TYPE_CONTAINER_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_DOCUMENT, fixture_document_accessible_document_init))

void fixture_document_accessible_initialize(AtkObject* object, gpointer data) {
    ATK_OBJECT_CLASS(fixture_document_accessible_parent_class)->initialize(object, data);
    atk_object_set_role(object, ATK_ROLE_DOCUMENT_FRAME);
}

void fixture_document_accessible_class_init(FixtureDocumentAccessibleClass* klass) {
    ATK_OBJECT_CLASS(klass)->initialize = fixture_document_accessible_initialize;
}
void fixture_document_accessible_init(FixtureDocumentAccessible*) {}

void fixture_document_class_init(FixtureDocumentClass* klass) {
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), fixture_document_accessible_get_type());
}
void fixture_document_init(FixtureDocument*) {}

// ---- controls ----

using fixture::text_of;

void on_clicked(GtkButton* button, gpointer) {
    report({{"event", "pressed"}, {"label", gtk_button_get_label(button) ? gtk_button_get_label(button) : ""}});
}

void on_entry_changed(GtkEditable* editable, gpointer) {
    const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(editable), "fixture-name"));
    report({{"event", "text"},
            {"name", name ? name : ""},
            {"text", gtk_entry_get_text(GTK_ENTRY(editable))},
            {"at", g_get_monotonic_time()}});
}

// Reports a named entry taking the keyboard focus; the first report of a name may come before "ready", as the
// window manager activates a new window.
gboolean on_entry_focus_in(GtkWidget* entry, GdkEventFocus*, gpointer) {
    const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "fixture-name"));
    report({{"event", "focus"}, {"name", name ? name : ""}});
    return FALSE;
}

bool focus_reports = false;

void report_focus_of(GtkWidget* entry) {
    if (focus_reports) g_signal_connect(entry, "focus-in-event", G_CALLBACK(on_entry_focus_in), nullptr);
}

// The entry of this name inside `widget`.
GtkWidget* named_entry_in(GtkWidget* widget, const char* name) {
    if (GTK_IS_ENTRY(widget)) {
        const char* own = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "fixture-name"));
        if (g_strcmp0(own, name) == 0) return widget;
    }
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child && !found; child = child->next)
        found = named_entry_in(GTK_WIDGET(child->data), name);
    g_list_free(children);
    return found;
}

struct FocusAfter {
    int characters = 0;
    std::string to;
};

// Runs right after the entry's change is reported: the next key a user types already goes to the other entry.
void on_focus_after_changed(GtkEditable* editable, gpointer data) {
    const auto* rule = static_cast<const FocusAfter*>(data);
    if (int(gtk_entry_get_text_length(GTK_ENTRY(editable))) < rule->characters) return;
    if (GtkWidget* next = named_entry_in(gtk_widget_get_toplevel(GTK_WIDGET(editable)), rule->to.c_str()))
        gtk_widget_grab_focus(next);
}

void hand_on_focus(GtkWidget* entry, const json& control) {
    auto found = control.find("focus_after");
    if (found == control.end() || !found->is_object()) return;
    auto* rule = new FocusAfter{found->value("characters", 1), text_of(*found, "to")};
    g_signal_connect_data(
        entry, "changed", G_CALLBACK(on_focus_after_changed), rule,
        reinterpret_cast<GClosureNotify>(+[](gpointer data, GClosure*) { delete static_cast<FocusAfter*>(data); }),
        GConnectFlags(0));
}

void on_buffer_changed(GtkTextBuffer* buffer, gpointer name) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    report({{"event", "text"}, {"name", static_cast<const char*>(name)}, {"text", text}});
    g_free(text);
}

void set_accessible_name(GtkWidget* widget, const std::string& name) {
    if (!name.empty()) atk_object_set_name(gtk_widget_get_accessible(widget), name.c_str());
}

void add_controls(GtkWidget* box, const json& controls);
GtkWidget* build_input_check_control(const json& control);
bool input_check_command(const json& command);

std::string pad_name(GtkWidget* widget) {
    return static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "fixture-name"));
}

gboolean on_pad_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_2BUTTON_PRESS) return FALSE;
    report({{"event", "pointer"},
            {"name", pad_name(widget)},
            {"kind", "press"},
            {"button", event->button},
            {"x", event->x},
            {"y", event->y},
            {"clicks", event->type == GDK_2BUTTON_PRESS ? 2 : 1}});
    return TRUE;
}

gboolean on_pad_release(GtkWidget* widget, GdkEventButton* event, gpointer) {
    report({{"event", "pointer"},
            {"name", pad_name(widget)},
            {"kind", "release"},
            {"button", event->button},
            {"x", event->x},
            {"y", event->y}});
    return TRUE;
}

gboolean on_pad_motion(GtkWidget* widget, GdkEventMotion* event, gpointer) {
    report({{"event", "pointer"}, {"name", pad_name(widget)}, {"kind", "drag"}, {"x", event->x}, {"y", event->y}});
    return TRUE;
}

gboolean on_pad_scroll(GtkWidget* widget, GdkEventScroll* event, gpointer) {
    const char* directions[] = {"up", "down", "left", "right", "smooth"};
    report({{"event", "pointer"},
            {"name", pad_name(widget)},
            {"kind", "scroll"},
            {"direction", directions[std::min<int>(event->direction, 4)]}});
    return TRUE;
}

// ---- a menu bar whose closed menus list all their items ----

void on_menu_item_activated(GtkMenuItem* item, gpointer) {
    report({{"event", "pressed"}, {"label", gtk_menu_item_get_label(item) ? gtk_menu_item_get_label(item) : ""}});
}

GtkWidget* build_menu_bar(const json& control) {
    GtkWidget* bar = gtk_menu_bar_new();
    const int items = control.value("items", 0);
    for (int menu_index = 0; menu_index < control.value("menus", 0); ++menu_index) {
        const std::string menu_label = "Menu " + std::to_string(menu_index);
        GtkWidget* opener = gtk_menu_item_new_with_label(menu_label.c_str());
        GtkWidget* menu = gtk_menu_new();
        for (int item_index = 0; item_index < items; ++item_index) {
            const std::string label = "Item " + std::to_string(menu_index) + "." + std::to_string(item_index);
            GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
            g_signal_connect(item, "activate", G_CALLBACK(on_menu_item_activated), nullptr);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        // A menu is a window of its own: showing the main window does not show what it holds.
        gtk_widget_show_all(menu);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(opener), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), opener);
    }
    return bar;
}

GtkWidget* build_control(const json& control) {
    if (GtkWidget* built = build_input_check_control(control)) return built;
    std::string type = text_of(control, "type");
    if (type == "menubar") return build_menu_bar(control);
    if (type == "button") {
        GtkWidget* button = gtk_button_new_with_label(text_of(control, "label").c_str());
        g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), nullptr);
        return button;
    }
    if (type == "check") {
        GtkWidget* check = gtk_check_button_new_with_label(text_of(control, "label").c_str());
        g_signal_connect(check, "clicked", G_CALLBACK(on_clicked), nullptr);
        return check;
    }
    if (type == "entry" || type == "password") {
        GtkWidget* entry = gtk_entry_new();
        std::string name = text_of(control, "name");
        g_object_set_data_full(G_OBJECT(entry), "fixture-name", g_strdup(name.c_str()), g_free);
        gtk_entry_set_text(GTK_ENTRY(entry), text_of(control, "text").c_str());
        if (type == "password") gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
        set_accessible_name(entry, name);
        g_signal_connect(entry, "changed", G_CALLBACK(on_entry_changed), nullptr);
        hand_on_focus(entry, control);
        report_focus_of(entry);
        return entry;
    }
    if (type == "label") return gtk_label_new(text_of(control, "text").c_str());
    if (type == "pad") {
        GtkWidget* pad = gtk_event_box_new();
        gtk_widget_set_size_request(pad, 300, 200);
        gtk_widget_add_events(pad, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK |
                                       GDK_SCROLL_MASK);
        g_object_set_data_full(G_OBJECT(pad), "fixture-name", g_strdup(text_of(control, "name").c_str()), g_free);
        g_signal_connect(pad, "button-press-event", G_CALLBACK(on_pad_press), nullptr);
        g_signal_connect(pad, "button-release-event", G_CALLBACK(on_pad_release), nullptr);
        g_signal_connect(pad, "motion-notify-event", G_CALLBACK(on_pad_motion), nullptr);
        g_signal_connect(pad, "scroll-event", G_CALLBACK(on_pad_scroll), nullptr);
        return pad;
    }
    if (type == "textview") {
        GtkWidget* view = gtk_text_view_new();
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
        gtk_text_buffer_set_text(buffer, text_of(control, "text").c_str(), -1);
        std::string name = text_of(control, "name");
        set_accessible_name(view, name);
        g_signal_connect_data(buffer, "changed", G_CALLBACK(on_buffer_changed), g_strdup(name.c_str()),
                              reinterpret_cast<GClosureNotify>(+[](gpointer data, GClosure*) { g_free(data); }),
                              GConnectFlags(0));
        return view;
    }
    if (type == "group") {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        add_controls(box, control.value("controls", json::array()));
        return box;
    }
    if (type == "deep") {
        int depth = control.value("depth", 1);
        GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* current = outer;
        for (int level = 1; level < depth; ++level) {
            gtk_container_add(GTK_CONTAINER(current), gtk_label_new(("Level " + std::to_string(level)).c_str()));
            GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
            gtk_container_add(GTK_CONTAINER(current), inner);
            current = inner;
        }
        gtk_container_add(GTK_CONTAINER(current), gtk_label_new("Bottom"));
        return outer;
    }
    if (type == "buttons") {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        int count = control.value("count", 0);
        int per_row = std::max(1, control.value("per_row", count));
        GtkWidget* row = nullptr;
        for (int index = 0; index < count; ++index) {
            if (index % per_row == 0) {
                row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
                gtk_container_add(GTK_CONTAINER(box), row);
            }
            GtkWidget* button = gtk_button_new_with_label(("Button " + std::to_string(index)).c_str());
            g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), nullptr);
            gtk_container_add(GTK_CONTAINER(row), button);
        }
        GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_widget_set_size_request(scrolled, 400, 300);
        gtk_container_add(GTK_CONTAINER(scrolled), box);
        return scrolled;
    }
    if (type == "document") {
        GtkWidget* document =
            GTK_WIDGET(g_object_new(fixture_document_get_type(), "orientation", GTK_ORIENTATION_VERTICAL, nullptr));
        g_object_set_data_full(G_OBJECT(document), "fixture-url", g_strdup(text_of(control, "url").c_str()), g_free);
        add_controls(document, control.value("controls", json::array()));
        return document;
    }
    std::fprintf(stderr, "fixture: unknown control type \"%s\"\n", type.c_str());
    std::exit(2);
}

void add_controls(GtkWidget* box, const json& controls) {
    for (const json& control : controls)
        gtk_container_add(GTK_CONTAINER(box), build_control(control));
}

// ---- commands from the test ----

void rename_in(GtkWidget* widget, const std::string& from, const std::string& to) {
    if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget)) &&
        from == gtk_button_get_label(GTK_BUTTON(widget)))
        gtk_button_set_label(GTK_BUTTON(widget), to.c_str());
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child; child = child->next)
            rename_in(GTK_WIDGET(child->data), from, to);
        g_list_free(children);
    }
}

gboolean on_command(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* line = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        // The test went away: so does the fixture.
        std::exit(0);
    }
    if (!line) return TRUE;
    json command = json::parse(line, nullptr, false);
    g_free(line);
    if (input_check_command(command)) {
        report({{"event", "done"}});
        return TRUE;
    }
    if (command.contains("rename")) {
        for (GtkWidget* window : windows)
            rename_in(window, command["rename"][0].get<std::string>(), command["rename"][1].get<std::string>());
    } else if (command.contains("retitle")) {
        gtk_window_set_title(GTK_WINDOW(windows.at(command["retitle"][0].get<std::size_t>())),
                             command["retitle"][1].get<std::string>().c_str());
    } else if (command.contains("freeze")) {
        // Stops answering anyone, the accessibility bus included, for that many milliseconds; reports first.
        report({{"event", "done"}});
        g_usleep(static_cast<gulong>(command["freeze"].get<int>()) * 1000);
        return TRUE;
    } else if (command.contains("close")) {
        gtk_widget_hide(windows.at(command["close"].get<std::size_t>()));
    }
    report({{"event", "done"}});
    return TRUE;
}

// ---- what the input checks are tested with ----
// Controls:
//   {"type": "signin", "name": "Account", "password": "Password"}  (an entry; Return in it shows a password field
//                                                                   below and gives it the focus)
//   {"type": "sluggish", "name": "Name", "delay": 300, "pings": true}  (an entry in an application that is busy for
//                   that many milliseconds when it reads that the keyboard mapping changed, at most once in that
//                   time: it reads the new mapping, and the keys after it, that much later; with "pings": false its
//                   window does not offer to answer the desktop's pings)
//   {"type": "hold", "count": 12}  (labels whose accessibility state can be held back; see "hold")
// Commands:
//   {"hold": true}  the next reading of a hold label's state reports {"event": "holding"}, and every reading of one
//                   then waits up to 400 ms (each reading stays within the reader's timeout) until SIGUSR1 arrives;
//                   the reading that sees it reports {"event": "released"} and ends the hold.
//   {"cover": {"at": [x, y, width, height], "popup": false}}  shows a window of this process at that place of the
//                   screen: a popup (override-redirect) or a managed window of the application kept above the
//                   others that takes no focus; reports {"event": "covered"} once it has drawn, and {"event":
//                   "pointer", "name": "cover", "kind": "press"} for a press on it.
//   {"uncover": true}  removes that window.
//   {"helper": [program, arguments...]}  starts a process of this application's own, which writes its reports here.

constexpr int kHoldSliceMilliseconds = 400;
bool holding = false;
bool hold_reported = false;
volatile std::sig_atomic_t hold_released = 0;
GtkWidget* cover = nullptr;

void on_hold_release(int) {
    hold_released = 1;
}

struct FixtureHoldLabel {
    GtkLabel parent;
};
struct FixtureHoldLabelClass {
    GtkLabelClass parent_class;
};
G_DEFINE_TYPE(FixtureHoldLabel, fixture_hold_label, GTK_TYPE_LABEL)

struct FixtureHoldLabelAccessible {
    GtkLabelAccessible parent;
};
struct FixtureHoldLabelAccessibleClass {
    GtkLabelAccessibleClass parent_class;
};
G_DEFINE_TYPE(FixtureHoldLabelAccessible, fixture_hold_label_accessible, GTK_TYPE_LABEL_ACCESSIBLE)

AtkStateSet* held_state_set(AtkObject* object) {
    AtkStateSet* states = ATK_OBJECT_CLASS(fixture_hold_label_accessible_parent_class)->ref_state_set(object);
    if (!holding) return states;
    if (!hold_reported) {
        hold_reported = true;
        report({{"event", "holding"}});
    }
    for (int waited = 0; waited < kHoldSliceMilliseconds && !hold_released; waited += 5)
        g_usleep(5000);
    if (hold_released) {
        holding = false;
        report({{"event", "released"}});
    }
    return states;
}

void fixture_hold_label_accessible_class_init(FixtureHoldLabelAccessibleClass* klass) {
    ATK_OBJECT_CLASS(klass)->ref_state_set = held_state_set;
}
void fixture_hold_label_accessible_init(FixtureHoldLabelAccessible*) {}

void fixture_hold_label_class_init(FixtureHoldLabelClass* klass) {
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), fixture_hold_label_accessible_get_type());
}
void fixture_hold_label_init(FixtureHoldLabel*) {}

GtkWidget* named_entry(const std::string& name) {
    GtkWidget* entry = gtk_entry_new();
    g_object_set_data_full(G_OBJECT(entry), "fixture-name", g_strdup(name.c_str()), g_free);
    set_accessible_name(entry, name);
    g_signal_connect(entry, "changed", G_CALLBACK(on_entry_changed), nullptr);
    report_focus_of(entry);
    return entry;
}

void on_signin_activate(GtkEntry*, gpointer password) {
    gtk_widget_show(GTK_WIDGET(password));
    gtk_widget_grab_focus(GTK_WIDGET(password));
}

int sluggish_milliseconds = 0;
gint64 sluggish_until = 0; // monotonic microseconds

// Connected before the toolkit's own handlers, which read the new mapping from the server.
void on_keys_changed(GdkKeymap*, gpointer) {
    const gint64 now = g_get_monotonic_time();
    if (now < sluggish_until + gint64(sluggish_milliseconds) * 1000) return;
    g_usleep(static_cast<gulong>(sluggish_milliseconds) * 1000);
    sluggish_until = g_get_monotonic_time();
}

// The window's protocols without the ping: the window manager's close request and focus offers only.
void on_unpingable_realize(GtkWidget* entry, gpointer) {
    GdkAtom protocols[] = {gdk_atom_intern_static_string("WM_DELETE_WINDOW"),
                           gdk_atom_intern_static_string("WM_TAKE_FOCUS")};
    gdk_property_change(gtk_widget_get_window(gtk_widget_get_toplevel(entry)),
                        gdk_atom_intern_static_string("WM_PROTOCOLS"), gdk_atom_intern_static_string("ATOM"), 32,
                        GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(protocols), 2);
}

GtkWidget* build_input_check_control(const json& control) {
    const std::string type = text_of(control, "type");
    if (type == "signin") {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* account = named_entry(text_of(control, "name"));
        GtkWidget* password = named_entry(text_of(control, "password"));
        gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
        gtk_widget_set_no_show_all(password, TRUE);
        g_signal_connect(account, "activate", G_CALLBACK(on_signin_activate), password);
        gtk_container_add(GTK_CONTAINER(box), account);
        gtk_container_add(GTK_CONTAINER(box), password);
        return box;
    }
    if (type == "sluggish") {
        if (sluggish_milliseconds == 0)
            g_signal_connect(gdk_keymap_get_for_display(gdk_display_get_default()), "keys-changed",
                             G_CALLBACK(on_keys_changed), nullptr);
        sluggish_milliseconds = std::max(1, control.value("delay", 300));
        GtkWidget* entry = named_entry(text_of(control, "name"));
        if (!control.value("pings", true))
            g_signal_connect(entry, "realize", G_CALLBACK(on_unpingable_realize), nullptr);
        return entry;
    }
    if (type == "hold") {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        for (int index = 0; index < control.value("count", 1); ++index) {
            GtkWidget* label = GTK_WIDGET(g_object_new(fixture_hold_label_get_type(), nullptr));
            gtk_label_set_text(GTK_LABEL(label), ("Held " + std::to_string(index)).c_str());
            gtk_container_add(GTK_CONTAINER(box), label);
        }
        return box;
    }
    return nullptr;
}

gboolean on_cover_press(GtkWidget*, GdkEventButton*, gpointer) {
    report({{"event", "pointer"}, {"name", "cover"}, {"kind", "press"}});
    return TRUE;
}

gboolean report_covered(gpointer) {
    report({{"event", "covered"}});
    return G_SOURCE_REMOVE;
}

gboolean on_cover_drawn(GtkWidget* window, cairo_t*, gpointer) {
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_cover_drawn), nullptr);
    g_idle_add(report_covered, nullptr);
    return FALSE;
}

bool input_check_command(const json& command) {
    if (command.contains("hold")) {
        std::signal(SIGUSR1, on_hold_release);
        hold_released = 0;
        hold_reported = false;
        holding = true;
        return true;
    }
    if (command.contains("cover")) {
        const json& at = command["cover"]["at"];
        const bool popup = command["cover"].value("popup", false);
        if (cover) gtk_widget_destroy(cover);
        cover = popup ? gtk_window_new(GTK_WINDOW_POPUP)
                      : gtk_application_window_new(GTK_APPLICATION(g_application_get_default()));
        if (!popup) {
            gtk_window_set_decorated(GTK_WINDOW(cover), FALSE);
            gtk_window_set_keep_above(GTK_WINDOW(cover), TRUE);
            gtk_window_set_accept_focus(GTK_WINDOW(cover), FALSE);
            gtk_window_set_focus_on_map(GTK_WINDOW(cover), FALSE);
        }
        gtk_window_move(GTK_WINDOW(cover), at[0].get<int>(), at[1].get<int>());
        gtk_window_set_default_size(GTK_WINDOW(cover), at[2].get<int>(), at[3].get<int>());
        GtkWidget* area = gtk_event_box_new();
        gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK);
        g_signal_connect(area, "button-press-event", G_CALLBACK(on_cover_press), nullptr);
        gtk_container_add(GTK_CONTAINER(cover), area);
        g_signal_connect_after(cover, "draw", G_CALLBACK(on_cover_drawn), nullptr);
        gtk_widget_show_all(cover);
        return true;
    }
    if (command.contains("uncover")) {
        if (cover) gtk_widget_destroy(cover);
        cover = nullptr;
        return true;
    }
    if (command.contains("helper")) {
        // A helper process of the application's own, with the application's standard output.
        std::vector<std::string> arguments = command["helper"].get<std::vector<std::string>>();
        std::vector<gchar*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // Started as this process's own child (GLib would otherwise start it through a second process that ends at
        // once, leaving it nobody's), and reaped when it ends.
        GPid child = 0;
        if (g_spawn_async(nullptr, argv.data(), nullptr,
                          GSpawnFlags(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                          &child, nullptr))
            g_child_watch_add(
                child, [](GPid ended, gint, gpointer) { g_spawn_close_pid(ended); }, nullptr);
        return true;
    }
    return false;
}

// ---- a window that never stands still while anyone looks ----
// It moves whenever its place is read, before it answers: two readings never find it at the same place, however
// long the machine keeps the fixture from running between them. A timer of its own would stand still while the
// fixture is starved of the processor.

constexpr gint64 kRestlessMoveLimitMicroseconds = 500'000; // below the readers' one-second time-out

AtkComponentIface* window_component_iface = nullptr;

// Asks the window manager to move the frame a little and waits until the server shows it moved.
void move_a_little(GtkWidget* window) {
    GdkWindow* surface = gtk_widget_get_window(window);
    if (!surface) return;
    int x = 0, y = 0;
    gdk_window_get_root_origin(surface, &x, &y);
    gdk_window_move(surface, x % 400 + 7, y % 300 + 5);
    gdk_display_flush(gdk_window_get_display(surface));
    const gint64 deadline = g_get_monotonic_time() + kRestlessMoveLimitMicroseconds;
    for (int now_x = x, now_y = y; now_x == x && now_y == y && g_get_monotonic_time() < deadline;) {
        g_usleep(2000);
        gdk_window_get_root_origin(surface, &now_x, &now_y);
    }
}

void restless_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height, AtkCoordType type) {
    if (GtkWidget* window = gtk_accessible_get_widget(GTK_ACCESSIBLE(component))) move_a_little(window);
    window_component_iface->get_extents(component, x, y, width, height, type);
}

struct FixtureRestlessAccessible {
    GtkWindowAccessible parent;
};
struct FixtureRestlessAccessibleClass {
    GtkWindowAccessibleClass parent_class;
};

void fixture_restless_accessible_component_init(AtkComponentIface* iface) {
    window_component_iface = static_cast<AtkComponentIface*>(g_type_interface_peek_parent(iface));
    iface->get_extents = restless_extents;
}

G_DEFINE_TYPE_WITH_CODE(FixtureRestlessAccessible, fixture_restless_accessible, GTK_TYPE_WINDOW_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, fixture_restless_accessible_component_init))
void fixture_restless_accessible_class_init(FixtureRestlessAccessibleClass*) {}
void fixture_restless_accessible_init(FixtureRestlessAccessible*) {}

struct FixtureRestlessWindow {
    GtkApplicationWindow parent;
};
struct FixtureRestlessWindowClass {
    GtkApplicationWindowClass parent_class;
};
G_DEFINE_TYPE(FixtureRestlessWindow, fixture_restless_window, GTK_TYPE_APPLICATION_WINDOW)
void fixture_restless_window_class_init(FixtureRestlessWindowClass* klass) {
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), fixture_restless_accessible_get_type());
}
void fixture_restless_window_init(FixtureRestlessWindow*) {}

// Tests share a display, and a field that selects text takes the PRIMARY selection from every other client; a GTK
// field whose selection is taken clears what it selected. The fixture never hears that it lost the selection, so
// what its fields select stays selected whatever other programs on the display select.
GdkFilterReturn keep_selections(GdkXEvent* native_event, GdkEvent*, gpointer) {
    const auto* event = static_cast<const XEvent*>(native_event);
    const bool primary_taken = event->type == SelectionClear && event->xselectionclear.selection == XA_PRIMARY;
    return primary_taken ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

json description;
int windows_to_draw = 0;

gboolean report_ready(gpointer) {
    report({{"event", "ready"}, {"pid", static_cast<long>(getpid())}});
    return G_SOURCE_REMOVE;
}

gboolean on_first_draw(GtkWidget* window, cairo_t*, gpointer) {
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_first_draw), nullptr);
    // After this frame has reached the X server.
    if (--windows_to_draw == 0) g_idle_add(report_ready, nullptr);
    return FALSE;
}

void on_activate(GtkApplication* application, gpointer) {
    gdk_window_add_filter(nullptr, keep_selections, nullptr);
    for (const json& window_description : description.value("windows", json::array())) {
        GtkWidget* window =
            window_description.value("restless", false)
                ? GTK_WIDGET(g_object_new(fixture_restless_window_get_type(), "application", application, nullptr))
                : gtk_application_window_new(application);
        gtk_window_set_title(GTK_WINDOW(window), text_of(window_description, "title").c_str());
        json size = window_description.value("size", json::array({480, 360}));
        gtk_window_set_default_size(GTK_WINDOW(window), size[0].get<int>(), size[1].get<int>());
        if (!window_description.value("decorated", true)) gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        add_controls(box, window_description.value("controls", json::array()));
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_widget_show_all(window);
        windows.push_back(window);
    }
    // Commands come only from a test that holds the other end; a launched fixture leaves standard input alone.
    if (description.value("commands", false)) {
        GIOChannel* input = g_io_channel_unix_new(0);
        g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_command, nullptr);
    }
    // Ready once every window has drawn itself: a test may read the screen right after.
    windows_to_draw = static_cast<int>(windows.size());
    if (windows_to_draw == 0) report_ready(nullptr);
    for (GtkWidget* window : windows)
        g_signal_connect_after(window, "draw", G_CALLBACK(on_first_draw), nullptr);
}

} // namespace

int main(int argc, char** argv) {
    description = fixture::description_from(argc, argv, "fixture_app");
    if (description.is_null()) return 2;
    focus_reports = description.value("focus_reports", false);
    // "class" names the windows' WM_CLASS (both halves) instead of the program's file name.
    std::string window_class = text_of(description, "class");
    if (!window_class.empty()) {
        g_set_prgname(window_class.c_str());
        gdk_set_program_class(window_class.c_str());
    }
    // Without an "id" the windows carry no application id.
    std::string id = text_of(description, "id");
    GtkApplication* application = gtk_application_new(id.empty() ? nullptr : id.c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
    char* program[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(application), 1, program);
    g_object_unref(application);
    return status;
}
