/*
 * Shows the site tools' alerts and choosers as modal GTK dialogs and turns GTK's responses into
 * plain answers. Callers reach them through site_tools_dialogs, which hands out the installed
 * implementation and creates the GTK one when there is none. Each dialog runs a nested main loop,
 * so the page may change or close before the answer is returned.
 */
#include "native/browser/site_tools_dialogs.h"

#include <gtk/gtk.h>

namespace native::browser {

namespace {

// The pop-up list of logins.
constexpr int kChoicesWidthPixels = 340;
constexpr int kChoicesHeightPixels = 28;

std::shared_ptr<SiteToolsDialogs> installed; // main thread only

GtkWindow* window_of(void* view) {
    // Without a view, or with a view outside any window, the result is null and the dialog opens
    // without a parent.
    GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
    return top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

} // namespace

// Button indexes serve as GTK response ids, so the response is the answer's index without a
// lookup. Texts go through "%s" so that a percent sign in a title or site name is not read as a
// format.
AlertAnswer GtkSiteToolsDialogs::alert(void* view, const Alert& alert) {
    GtkWidget* dialog = gtk_message_dialog_new(
        window_of(view), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", alert.title.c_str());
    if (!alert.informative.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informative.c_str());
    const std::vector<std::string> buttons = alert.buttons.empty() ? std::vector<std::string>{kOkLabel} : alert.buttons;
    for (std::size_t index = 0; index < buttons.size(); ++index)
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[index].c_str(), static_cast<int>(index));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    GtkWidget* choices = nullptr;
    if (!alert.choices.empty()) {
        choices = gtk_combo_box_text_new();
        for (const std::string& entry : alert.choices)
            gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(choices), entry.c_str());
        gtk_combo_box_set_active(GTK_COMBO_BOX(choices), 0);
        gtk_widget_set_size_request(choices, kChoicesWidthPixels, kChoicesHeightPixels);
        gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), choices);
        // Running the dialog shows the dialog itself but not a child added to it, so the list has
        // to be shown here.
        gtk_widget_show(choices);
    }
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    AlertAnswer answer;
    // GTK's own responses are negative, such as the one for closing the window; they leave the
    // button empty.
    if (response >= 0 && static_cast<std::size_t>(response) < buttons.size())
        answer.button = static_cast<std::size_t>(response);
    // The selection is read before the dialog is destroyed, since the list goes with it. GTK
    // reports -1 for no selection, which becomes 0.
    if (choices) {
        const int active = gtk_combo_box_get_active(GTK_COMBO_BOX(choices));
        answer.choice = active > 0 ? static_cast<std::size_t>(active) : 0;
    }
    gtk_widget_destroy(dialog);
    return answer;
}

std::optional<std::filesystem::path> GtkSiteToolsDialogs::choose(void* view, const std::string& title, bool folders) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), window_of(view), folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), true);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), false);
    std::optional<std::filesystem::path> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        // The name is null when the choice has no local path; the result then stays empty, as
        // after a cancel.
        if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            chosen = std::filesystem::path(path);
            g_free(path);
        }
    }
    // A native chooser is a plain GObject and not a widget, so it is released by dropping the
    // reference.
    g_object_unref(chooser);
    return chosen;
}

void install_site_tools_dialogs(std::shared_ptr<SiteToolsDialogs> dialogs) {
    installed = std::move(dialogs);
}

// The caller gets a share of the ownership, so the dialogs outlive a running call even if others
// are installed meanwhile.
std::shared_ptr<SiteToolsDialogs> site_tools_dialogs() {
    if (!installed) installed = std::make_shared<GtkSiteToolsDialogs>();
    return installed;
}

} // namespace native::browser
