// A small GTK 4 application for the desktop tests: the toolkit reports its windows to the accessibility bus in its
// own way (a top-level's position relative to itself), and the tests must find, press and type into them all the
// same. Its windows are built from a JSON description given as the first argument:
//   {"id": "net.example.Gtk4", "windows": [{"title": "Main", "headerbar": false, "controls": [control, ...]}]}
// Controls: {"type": "button", "label": "Save"}, {"type": "check", "label": "Agree"}, {"type": "entry", "name":
// "Name", "text": ""}, {"type": "hidden", "name": "PIN", "text": ""} (an entry whose text is not shown) and
// {"type": "password", "name": "Secret", "text": ""} (a password entry) and {"type": "signin", "name": "Account",
// "password": "Password"} (an entry; Return in it shows a password entry below it and gives it the focus; the entry
// fills the control until then); they share the window's height equally, top to bottom, so a test knows where each
// lies. "headerbar": true draws the title bar itself, as most GTK 4 applications do.
//
// Standard output, one JSON object per line: {"event": "ready", "pid": ...} once every window has drawn itself;
// {"event": "pressed", "label": ...} for a button or check box; {"event": "text", "name": ..., "text": ...} when a
// field's text changes. The fixture ends when its standard input closes.

#include "access/desktop/fixture_output.h"

#include <cstdio>
#include <cstdlib>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

using fixture::report;
using fixture::text_of;
using nlohmann::json;

namespace {

json description;
int windows_to_draw = 0;

void on_button_clicked(GtkButton* button, gpointer) {
    const char* label = gtk_button_get_label(button);
    report({{"event", "pressed"}, {"label", label ? label : ""}});
}

void on_check_toggled(GtkCheckButton* check, gpointer) {
    const char* label = gtk_check_button_get_label(check);
    report({{"event", "pressed"}, {"label", label ? label : ""}});
}

void on_entry_changed(GtkEditable* editable, gpointer name) {
    report({{"event", "text"}, {"name", static_cast<const char*>(name)}, {"text", gtk_editable_get_text(editable)}});
}

GtkWidget* reporting_entry(GtkWidget* entry, const std::string& name) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
    g_signal_connect_data(entry, "changed", G_CALLBACK(on_entry_changed), g_strdup(name.c_str()),
                          reinterpret_cast<GClosureNotify>(+[](gpointer data, GClosure*) { g_free(data); }),
                          GConnectFlags(0));
    return entry;
}

void on_signin_activate(GtkEntry*, gpointer password) {
    gtk_widget_set_visible(GTK_WIDGET(password), TRUE);
    gtk_widget_grab_focus(GTK_WIDGET(password));
}

GtkWidget* build_control(const json& control) {
    const std::string type = text_of(control, "type");
    if (type == "button") {
        GtkWidget* button = gtk_button_new_with_label(text_of(control, "label").c_str());
        g_signal_connect(button, "clicked", G_CALLBACK(on_button_clicked), nullptr);
        return button;
    }
    if (type == "check") {
        GtkWidget* check = gtk_check_button_new_with_label(text_of(control, "label").c_str());
        g_signal_connect(check, "toggled", G_CALLBACK(on_check_toggled), nullptr);
        return check;
    }
    if (type == "entry" || type == "hidden" || type == "password") {
        GtkWidget* entry = type == "password" ? gtk_password_entry_new() : gtk_entry_new();
        if (type == "hidden") gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
        gtk_editable_set_text(GTK_EDITABLE(entry), text_of(control, "text").c_str());
        return reporting_entry(entry, text_of(control, "name"));
    }
    if (type == "signin") {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_set_homogeneous(GTK_BOX(box), TRUE);
        GtkWidget* account = reporting_entry(gtk_entry_new(), text_of(control, "name"));
        GtkWidget* password = reporting_entry(gtk_password_entry_new(), text_of(control, "password"));
        gtk_widget_set_visible(password, FALSE);
        g_signal_connect(account, "activate", G_CALLBACK(on_signin_activate), password);
        for (GtkWidget* entry : {account, password}) {
            gtk_widget_set_vexpand(entry, TRUE);
            gtk_box_append(GTK_BOX(box), entry);
        }
        return box;
    }
    std::fprintf(stderr, "fixture_gtk4: unknown control type \"%s\"\n", type.c_str());
    std::exit(2);
}

gboolean report_ready(gpointer) {
    report({{"event", "ready"}, {"pid", static_cast<long>(getpid())}});
    return G_SOURCE_REMOVE;
}

// Ready once a frame of every window has been drawn, so a test may read the screen right after.
void on_first_frame(GdkFrameClock* clock, gpointer window) {
    // Toplevels may share one clock: each window takes its own handler away.
    g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(on_first_frame), window);
    if (--windows_to_draw == 0) g_idle_add(report_ready, nullptr);
}

void on_mapped(GtkWidget* window, gpointer) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    g_signal_connect_after(clock, "after-paint", G_CALLBACK(on_first_frame), window);
    gtk_widget_queue_draw(window);
}

gboolean on_input(GIOChannel*, GIOCondition, gpointer) {
    char buffer[256];
    // The test went away: so does the fixture. Lines it sends are not commands here.
    if (read(0, buffer, sizeof buffer) <= 0) std::exit(0);
    return G_SOURCE_CONTINUE;
}

void on_activate(GtkApplication* application, gpointer) {
    std::vector<GtkWidget*> windows;
    for (const json& window_description : description.value("windows", json::array())) {
        GtkWidget* window = gtk_application_window_new(application);
        gtk_window_set_title(GTK_WINDOW(window), text_of(window_description, "title").c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), 360, 240);
        if (window_description.value("headerbar", false))
            gtk_window_set_titlebar(GTK_WINDOW(window), gtk_header_bar_new());
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_set_homogeneous(GTK_BOX(box), TRUE);
        for (const json& control : window_description.value("controls", json::array())) {
            GtkWidget* widget = build_control(control);
            gtk_widget_set_vexpand(widget, TRUE);
            gtk_box_append(GTK_BOX(box), widget);
        }
        gtk_window_set_child(GTK_WINDOW(window), box);
        g_signal_connect(window, "map", G_CALLBACK(on_mapped), nullptr);
        windows.push_back(window);
    }
    windows_to_draw = static_cast<int>(windows.size());
    for (GtkWidget* window : windows)
        gtk_window_present(GTK_WINDOW(window));
    if (windows.empty()) report_ready(nullptr);
    g_io_add_watch(g_io_channel_unix_new(0), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    // The tests turn the GTK 3 accessibility bridge off for the product's own views; this application is to be seen.
    unsetenv("NO_AT_BRIDGE");
    // Drawn with cairo, not software OpenGL: on a loaded machine the GL renderer took the window past its start-up
    // wait, and nothing the tests look at depends on how the pixels are drawn.
    setenv("GSK_RENDERER", "cairo", 1);
    description = fixture::description_from(argc, argv, "fixture_gtk4");
    if (description.is_null()) return 2;
    const std::string id = text_of(description, "id");
    GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
    char* program[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(application), 1, program);
    g_object_unref(application);
    return status;
}
