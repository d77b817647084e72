// The built-in commands of the framework's core groups.

#include "framework/gtk/builtins.h"

#include "framework/args.h"
#include "framework/builder.h"
#include "framework/gtk/app_impl.h"

#include <filesystem>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <utility>
#include <webkit2/webkit2.h>

namespace fw::gtk {

namespace {

constexpr std::string_view kFrameworkVersion = "1.0.0";
constexpr std::string_view kNoPressToDrag = "The window moves only while the primary button is held on it.";

// Takes the whole command, such as plugin:app|foo, so the message still names the group after
// run_builtin has split the key.
std::string unavailable(std::string_view key) {
    return fmt::format("Command {} is not available on this platform.", key);
}

// The cast is unchecked, so each view in a Call must be a WebviewImpl. A null pointer stays null
// through it, and the callers here dereference the result without a test.
std::shared_ptr<WebviewImpl> caller_view(const Call& call) {
    return std::static_pointer_cast<WebviewImpl>(call.webview);
}

// Answers from the app's context and from constants. It reads no arguments, so none can make it
// fail; only an unknown command does.
Result<json> app_command(AppImpl& app, std::string_view command, const Call& call) {
    const Context& context = app.context();
    if (command == "name") return json(context.package.name);
    if (command == "version") return json(context.version_text);
    if (command == "identifier") return json(context.identifier);
    if (command == "framework_version") return json(kFrameworkVersion);
    if (command == "bundle_type") return json("deb");
    if (command == "supports_multiple_windows") return json(true);
    // Answered with null, a success, but nothing is recorded here. Listeners are kept through the
    // event group's listen and unlisten.
    if (command == "register_listener" || command == "remove_listener") return json(nullptr);
    return fail(unavailable(call.command));
}

// The target of emit_to: a label, or {kind, label}.
Result<std::string> target_label(const json& target) {
    if (target.is_string()) return target.get<std::string>();
    // contains has to come before the lookup: indexing a const JSON object with a key it lacks is
    // undefined, not an error.
    if (target.is_object() && target.contains("label") && target["label"].is_string())
        return target["label"].get<std::string>();
    return fail("expected a window or web-view label");
}

// listen answers with the value add_listener returns, and unlisten takes the event name with an
// eventId. emit and emit_to both end in deliver, the first without a target and the second with a
// label. TRY leaves the function with the failure as soon as an argument is missing or of the
// wrong type, so nothing is registered or delivered by then.
Result<json> event_command(AppImpl& app, std::string_view command, const Call& call) {
    Args args(call);
    if (command == "listen") {
        std::string event = TRY(args.string("event"));
        std::uint64_t handler = TRY(args.u64("handler"));
        std::optional<std::string> target;
        if (const json* arguments = call.payload.arguments(); arguments && arguments->contains("target")) {
            const json& value = (*arguments)["target"];
            // An object whose kind is not Any narrows the listener to its label: {kind: "Window",
            // label: "main"} sets target to main. With {kind: "Any"}, or with no target at all,
            // target stays empty. A kind that is not a string makes value throw, which run_builtin
            // turns into a failure.
            if (value.is_object() && value.value("kind", "") != "Any") {
                if (auto label = target_label(value)) target = *label;
            }
        }
        return json(app.add_listener(caller_view(call), std::move(event), handler, std::move(target)));
    }
    if (command == "unlisten") {
        std::string event = TRY(args.string("event"));
        std::uint64_t event_id = TRY(args.u64("eventId"));
        app.remove_listener(*caller_view(call), event, event_id);
        return json(nullptr);
    }
    if (command == "emit") {
        std::string event = TRY(args.string("event"));
        // An event needs no payload: one that is left out is delivered as null.
        json payload = call.payload.arguments() ? call.payload.arguments()->value("payload", json(nullptr)) : json();
        app.deliver(event, payload, std::nullopt);
        return json(nullptr);
    }
    if (command == "emit_to") {
        json target_value = TRY(args.any("target"));
        auto label = target_label(target_value);
        // target_label knows only what it expected; args.invalid adds which argument was wrong. As
        // the target is checked before the event name, a call with both wrong reports the target.
        if (!label) return fail(args.invalid("target", label.error()));
        std::string event = TRY(args.string("event"));
        json payload = call.payload.arguments()->value("payload", json(nullptr));
        app.deliver(event, payload, *label);
        return json(nullptr);
    }
    return fail(unavailable(call.command));
}

// Turns a folder name from the page into a path. The App names add the app's identifier to the
// user's folder, so AppConfig with the identifier org.example.app and a config folder of
// /home/user/.config gives /home/user/.config/org.example.app. This function creates no folder and
// does not check that one exists.
Result<std::filesystem::path> base_directory(AppImpl& app, const json& directory) {
    // A value that is not a string becomes an empty name, which matches no case below and ends in
    // the unknown-folder failure.
    std::string name = directory.is_string() ? directory.get<std::string>() : std::string();
    const std::string& id = app.context().identifier;
    auto under = [](const char* base, std::string_view tail) { return std::filesystem::path(base) / tail; };
    if (name == "Home") return std::filesystem::path(g_get_home_dir());
    if (name == "Config") return std::filesystem::path(g_get_user_config_dir());
    if (name == "Data" || name == "LocalData") return std::filesystem::path(g_get_user_data_dir());
    if (name == "Cache") return std::filesystem::path(g_get_user_cache_dir());
    if (name == "AppConfig") return under(g_get_user_config_dir(), id);
    if (name == "AppData" || name == "AppLocalData") return under(g_get_user_data_dir(), id);
    if (name == "AppCache") return under(g_get_user_cache_dir(), id);
    if (name == "Temp") return std::filesystem::path(g_get_tmp_dir());
    if (name == "Resource") return app.resource_dir();
    struct Special {
        std::string_view name;
        GUserDirectory directory;
    };
    // These folders are looked up apart from the ones above because the user's setup may lack
    // them, so each can fail on its own.
    static constexpr Special kSpecial[] = {
        {"Desktop", G_USER_DIRECTORY_DESKTOP},    {"Document", G_USER_DIRECTORY_DOCUMENTS},
        {"Download", G_USER_DIRECTORY_DOWNLOAD},  {"Audio", G_USER_DIRECTORY_MUSIC},
        {"Picture", G_USER_DIRECTORY_PICTURES},   {"Public", G_USER_DIRECTORY_PUBLIC_SHARE},
        {"Template", G_USER_DIRECTORY_TEMPLATES}, {"Video", G_USER_DIRECTORY_VIDEOS},
    };
    for (const Special& special : kSpecial)
        if (name == special.name) {
            const char* path = g_get_user_special_dir(special.directory);
            // GLib returns null for a folder that is not configured, and building a path from a
            // null pointer is undefined.
            if (!path) return fail(fmt::format("The {} folder is not set up.", name));
            return std::filesystem::path(path);
        }
    // dump writes the value as JSON, so the message can show a number or an object as well as a
    // string.
    return fail(fmt::format("Unknown folder {}.", directory.dump()));
}

// Works on the text of paths: normalising neither looks at the disk nor follows symbolic links.
// Only resolve depends on the process, through its current directory, and resolve_directory on the
// user's folders.
Result<json> path_command(AppImpl& app, std::string_view command, const Call& call) {
    namespace fs = std::filesystem;
    Args args(call);
    if (command == "resolve_directory") {
        fs::path base = TRY(base_directory(app, TRY(args.any("directory"))));
        auto extra = TRY(args.optional_string("path"));
        // Normalising folds the dots after the join: /home/user/Documents with ../a.txt gives
        // /home/user/a.txt. Without a path argument the folder itself is the answer.
        return json((extra ? base / *extra : base).lexically_normal().string());
    }
    if (command == "basename") {
        fs::path path = TRY(args.string("path"));
        auto extension = TRY(args.optional_string("ext"));
        std::string name = path.filename().string();
        // The extension is compared as plain text, dot included: report.txt with .txt gives
        // report, but with txt it gives report. and keeps the dot. ends_with also ensures that the
        // subtraction cannot go below zero.
        if (extension && name.ends_with(*extension)) name.resize(name.size() - extension->size());
        return json(name);
    }
    if (command == "dirname") return json(fs::path(TRY(args.string("path"))).parent_path().string());
    if (command == "extname") {
        std::string extension = fs::path(TRY(args.string("path"))).extension().string();
        // substr(1) below drops the leading dot and would throw on an empty string, so this check
        // must come first. Only the last extension counts: a.tar.gz gives gz, and .profile has
        // none.
        if (extension.empty()) return fail("The path has no extension.");
        return json(extension.substr(1));
    }
    if (command == "is_absolute") return json(fs::path(TRY(args.string("path"))).is_absolute());
    if (command == "normalize") return json(fs::path(TRY(args.string("path"))).lexically_normal().string());
    if (command == "join" || command == "resolve") {
        json paths = TRY(args.any("paths"));
        if (!paths.is_array()) return fail(args.invalid("paths", "expected a list of paths"));
        // The two commands differ only in where they start: join from nothing, so an empty list
        // gives an empty string, and resolve from the process's current directory.
        fs::path joined = command == "resolve" ? fs::current_path() : fs::path();
        for (const json& part : paths) {
            if (!part.is_string()) return fail(args.invalid("paths", "expected a list of paths"));
            // Appending an absolute part replaces all that was joined before it, so the parts a,
            // /b and c give /b/c.
            joined /= part.get<std::string>();
        }
        return json(joined.lexically_normal().string());
    }
    return fail(unavailable(call.command));
}

// The window a command acts on: the caller's own unless the arguments carry a label. A label of
// the wrong type is refused instead of falling back to the caller's window.
Result<std::shared_ptr<WindowImpl>> target_window(AppImpl& app, const Call& call) {
    std::string label = caller_view(call)->window_label();
    if (const json* arguments = call.payload.arguments(); arguments && arguments->contains("label")) {
        if (!(*arguments)["label"].is_string()) return fail(Args(call).invalid("label", "expected a window label"));
        label = (*arguments)["label"].get<std::string>();
    }
    // Casting a null pointer gives null again, so the one test after the cast covers a label that
    // no window has.
    auto window = std::static_pointer_cast<WindowImpl>(app.window(label));
    if (!window) return fail(fmt::format("There is no window labelled {}.", label));
    return window;
}

// GDK measures monitors in application pixels, while the page gets device pixels, hence the
// factor. A monitor of 1280 by 720 at x 1280 with scale 2 is reported as 2560 by 1440 at x 2560.
// No monitor gives JSON null, which lets callers pass on a null result unchecked.
json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    int scale = gdk_monitor_get_scale_factor(monitor);
    // The model may be null, and a JSON string cannot be built from a null pointer, so the name
    // becomes null instead.
    const char* model = gdk_monitor_get_model(monitor);
    return {{"name", model ? json(model) : json(nullptr)},
            {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
            {"size", {{"width", geometry.width * scale}, {"height", geometry.height * scale}}},
            {"scaleFactor", scale}};
}

// The coordinates stay in GDK's own units, without the scale factor that positions sent to the
// page get, since they go straight to move_if_dragged.
struct PointerState {
    int x_root = 0;
    int y_root = 0;
    bool primary_held = false;
};

// Where the pointer is on the screen and whether its primary button is held, in one question to the display: a
// position relative to the root window is the screen position. None without a pointer.
std::optional<PointerState> pointer_state(GdkWindow* gdk) {
    GdkDisplay* display = gdk_window_get_display(gdk);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (!seat) return std::nullopt;
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    PointerState pointer;
    GdkModifierType state{};
    gdk_window_get_device_position(root, gdk_seat_get_pointer(seat), &pointer.x_root, &pointer.y_root, &state);
    pointer.primary_held = (state & GDK_BUTTON1_MASK) != 0;
    return pointer;
}

// Runs in two stages. Commands about the display or the list of windows come first and need no
// target; everything after them acts on the window target_window finds. An unknown command
// therefore fails on a bad label before it is reported as unavailable. A new command that must
// work without a window belongs above that point.
Result<json> window_command(AppImpl& app, std::string_view command, const Call& call) {
    if (command == "get_all_windows") {
        json labels = json::array();
        // Goes through the configured windows in their order and keeps the labels for which the
        // app has a window now.
        for (const WindowConfig& config : app.context().windows)
            if (app.window(config.label)) labels.push_back(config.label);
        return labels;
    }
    GdkDisplay* display = gdk_display_get_default();
    if (command == "available_monitors") {
        json monitors = json::array();
        // The display is tested in the loop condition, before it is asked for its monitors, so
        // without one the list is simply empty.
        for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i)
            monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return monitors;
    }
    if (command == "primary_monitor") return monitor_json(display ? gdk_display_get_primary_monitor(display) : nullptr);
    if (command == "cursor_position") {
        int x = 0, y = 0;
        if (display)
            if (GdkSeat* seat = gdk_display_get_default_seat(display))
                gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        return json{{"x", x}, {"y", y}};
    }
    if (command == "monitor_from_point") {
        // A coordinate that is missing or not a number counts as 0. Fractions are cut off towards
        // zero by the cast below, so 99.9 asks about 99.
        double x = 0, y = 0;
        if (const json* arguments = call.payload.arguments(); arguments && arguments->is_object()) {
            if (arguments->contains("x") && (*arguments)["x"].is_number()) x = (*arguments)["x"].get<double>();
            if (arguments->contains("y") && (*arguments)["y"].is_number()) y = (*arguments)["y"].get<double>();
        }
        return monitor_json(
            display ? gdk_display_get_monitor_at_point(display, static_cast<int>(x), static_cast<int>(y)) : nullptr);
    }
    auto window = TRY(target_window(app, call));
    GtkWindow* gtk_window = window->gtk_window();
    GtkWidget* widget = GTK_WIDGET(gtk_window);
    // Null until the widget is realized. The state then counts as 0, so the minimized, fullscreen
    // and always-on-top questions answer false, current_monitor gives null and start_dragging is
    // refused.
    GdkWindow* gdk = gtk_widget_get_window(widget);
    int scale = gtk_widget_get_scale_factor(widget);
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    if (command == "current_monitor")
        return monitor_json(display && gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr);
    if (command == "inner_size" || command == "outer_size") {
        int width = 0, height = 0;
        if (command == "inner_size") {
            width = gtk_widget_get_allocated_width(widget);
            height = gtk_widget_get_allocated_height(widget);
        } else {
            gtk_window_get_size(gtk_window, &width, &height);
        }
        // GTK's sizes are in application pixels: 800 by 600 at scale 2 is answered as 1600 by
        // 1200.
        return json{{"width", width * scale}, {"height", height * scale}};
    }
    if (command == "inner_position" || command == "outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(gtk_window, &x, &y);
        return json{{"x", x * scale}, {"y", y * scale}};
    }
    if (command == "scale_factor") return json(scale);
    // A window without a title yields a null pointer, which must not reach the JSON string.
    if (command == "title") return json(gtk_window_get_title(gtk_window) ? gtk_window_get_title(gtk_window) : "");
    if (command == "is_focused") return json(gtk_window_is_active(gtk_window) != FALSE);
    if (command == "is_visible") return json(gtk_widget_is_visible(widget) != FALSE);
    if (command == "is_maximized") return json(gtk_window_is_maximized(gtk_window) != FALSE);
    if (command == "is_minimized") return json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (command == "is_fullscreen") return json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (command == "is_always_on_top") return json((state & GDK_WINDOW_STATE_ABOVE) != 0);
    // One flag answers both, in line with internal_toggle_maximize, which leaves a window that
    // cannot be resized alone.
    if (command == "is_resizable" || command == "is_maximizable")
        return json(gtk_window_get_resizable(gtk_window) != FALSE);
    if (command == "is_minimizable") return json(true);
    if (command == "is_decorated") return json(gtk_window_get_decorated(gtk_window) != FALSE);
    if (command == "is_closable") return json(gtk_window_get_deletable(gtk_window) != FALSE);
    if (command == "is_enabled") return json(gtk_widget_is_sensitive(widget) != FALSE);
    if (command == "theme") {
        // Must be a gboolean: g_object_get writes through an untyped pointer, and a C++ bool is
        // smaller than what it stores. The closing nullptr ends its argument list.
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return json(dark ? "dark" : "light");
    }
    if (command == "internal_toggle_maximize") {
        // A fixed-size window is left as it is, yet the call still succeeds. Maximizing is a
        // request to the window manager, so is_maximized may report the old state for a moment
        // after the answer.
        if (gtk_window_get_resizable(gtk_window)) {
            if (gtk_window_is_maximized(gtk_window))
                gtk_window_unmaximize(gtk_window);
            else
                gtk_window_maximize(gtk_window);
        }
        return json(nullptr);
    }
    if (command == "start_dragging") {
        // Only the press still held on this window moves it, and only once: a late or repeated call must not leave
        // the window following a pointer whose button is already up.
        auto press = std::exchange(window->last_press, std::nullopt);
        // Stays empty without a press, a GDK window or a seat, so all of these end in the same
        // refusal as a released button.
        std::optional<PointerState> pointer;
        if (press && gdk) pointer = pointer_state(gdk);
        if (!pointer || !pointer->primary_held) return fail(std::string(kNoPressToDrag));
        // Reached only once the button is known to be held. A refused call leaves pending_move
        // untouched, but last_press is already used up, so asking again needs a new press.
        window->pending_move = *press;
        // The pointer may have gone its drag's distance while the page's call was on its way.
        window->move_if_dragged(pointer->x_root, pointer->y_root, press->time);
        return json(nullptr);
    }
    if (command == "activity_name" || command == "scene_identifier") return json(nullptr);
    return fail(unavailable(call.command));
}

// The list needs no target. The other commands act on the caller's own view unless a label names
// another one.
Result<json> webview_command(AppImpl& app, std::string_view command, const Call& call) {
    if (command == "get_all_webviews") {
        json all = json::array();
        for (const auto& webview : app.webviews()) {
            auto impl = std::static_pointer_cast<WebviewImpl>(webview);
            all.push_back({{"label", impl->label()}, {"windowLabel", impl->window_label()}});
        }
        return all;
    }
    std::shared_ptr<WebviewImpl> webview = caller_view(call);
    if (const json* arguments = call.payload.arguments(); arguments && arguments->contains("label")) {
        if (!(*arguments)["label"].is_string()) return fail(Args(call).invalid("label", "expected a web-view label"));
        webview = std::static_pointer_cast<WebviewImpl>(app.webview((*arguments)["label"].get<std::string>()));
        if (!webview) return fail("There is no such web view.");
    }
    GtkWidget* widget = GTK_WIDGET(webview->view());
    int scale = gtk_widget_get_scale_factor(widget);
    if (command == "webview_position") {
        // Relative to the window's content, wherever the widget's own drawing surface lies.
        int x = 0, y = 0;
        GtkWidget* top = gtk_widget_get_toplevel(widget);
        // The window's single child is the reference, so whatever the toplevel draws around it
        // does not count. If the view is that child, the offset stays 0, 0.
        GtkWidget* content = top && GTK_IS_BIN(top) ? gtk_bin_get_child(GTK_BIN(top)) : top;
        if (content && content != widget) gtk_widget_translate_coordinates(widget, content, 0, 0, &x, &y);
        return json{{"x", x * scale}, {"y", y * scale}};
    }
    if (command == "webview_size") {
        return json{{"width", gtk_widget_get_allocated_width(widget) * scale},
                    {"height", gtk_widget_get_allocated_height(widget) * scale}};
    }
    return fail(unavailable(call.command));
}

} // namespace

// Splits the command into group and name, runs the matching handler and sends its result. A key
// without a bar is rejected at once, and a plugin answers for itself. The grants go only to a
// plugin, which receives them with the call.
void run_builtin(AppImpl& app, Call& call, std::vector<const Grant*> grants) {
    // "plugin:<group>|<command>"
    std::string_view key = call.command;
    // Cut off by length without being compared, so the caller must pass only commands that begin
    // with this prefix. The views taken from key point into call.command, which must stay
    // unchanged while they are in use.
    key.remove_prefix(std::string_view("plugin:").size());
    auto bar = key.find('|');
    if (bar == std::string_view::npos) {
        call.responder.reject(fmt::format("Command {} not found", call.command));
        return;
    }
    // The first bar divides the key: plugin:window|title gives window and title. Any later bar
    // stays part of the command.
    std::string_view group = key.substr(0, bar);
    std::string_view command = key.substr(bar + 1);

    Result<json> result = fail(unavailable(call.command));
    // A built-in reports failures as values; should one still throw, the caller gets its one answer all the same.
    try {
        // The framework's own groups are matched before plugins are looked up, so a plugin
        // registered under one of their names, image, menu, tray and resources included, is never
        // reached.
        if (group == "app")
            result = app_command(app, command, call);
        else if (group == "event")
            result = event_command(app, command, call);
        else if (group == "path")
            result = path_command(app, command, call);
        else if (group == "window")
            result = window_command(app, command, call);
        else if (group == "webview")
            result = webview_command(app, command, call);
        else if (group == "image" || group == "menu" || group == "tray" || group == "resources")
            result = fail(unavailable(call.command));
        else if (Plugin* plugin = app.plugin(group)) {
            // A local object, gone once invoke returns, so a plugin that finishes later must not
            // hold on to a reference to it. The return below skips the shared answer at the end,
            // which would otherwise be a second one.
            BuiltinCall builtin{call, std::move(grants), app};
            plugin->invoke(command, builtin);
            return;
        } else {
            result = fail(fmt::format("Command {} not found", call.command));
        }
    } catch (const std::exception& error) {
        // Covers errors thrown by the libraries, such as the JSON library's when a value has an
        // unexpected type, and names the command in the message.
        result = fail(fmt::format("Command {} failed: {}", call.command, error.what()));
    }
    call.responder.answer(std::move(result));
}

} // namespace fw::gtk
