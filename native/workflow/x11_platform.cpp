// The recording on an X11 desktop: a GTK chooser of a window or a screen, and a capture thread of its own that
// grabs the chosen area four times a second and hands each frame to the main thread without waiting for it.

#include "framework/main_thread.h"
#include "native/support/c_text.h"
#include "native/capture/x11_grab.h"
#include "native/desktop/x11_windows.h"
#include "native/workflow/recorder.h"
#include "native/workflow/workflow_capture.h"

#include <X11/Xlib.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace native::workflow {

namespace {

constexpr const char* kPickerTitle = "Choose what to record";
constexpr const char* kRecordLabel = "_Record";
constexpr const char* kCancelLabel = "_Cancel";
// Key under which `add_row` attaches a row's target and `on_response` looks it up again, so both
// must use the same one.
constexpr const char* kTargetKey = "q0rv-capture-target";
// At 4 frames a second this is 1000 / 4 = 250 ms. It is the pause between two attempts, so the
// time a grab takes comes on top of it.
constexpr auto kFrameInterval = std::chrono::milliseconds(static_cast<int>(1000 / kFramesPerSecond));

// Both `now` and the arrival time of a frame come from here, so the recorder can compare the two.
double monotonic_seconds() {
    return static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC;
}

// Null when GDK has no display or runs on another backend such as Wayland; the picker then reports
// failure and `make_stream` gives no stream.
Display* gdk_x_display() {
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display) ? GDK_DISPLAY_XDISPLAY(display) : nullptr;
}

// One capture of a window's area or a screen. The capture thread has its own connection to the X server and never
// waits for the main thread; at most one frame is on its way to the main thread at a time.
class X11Stream final : public CaptureStream, public std::enable_shared_from_this<X11Stream> {
public:
    X11Stream(Recorder& recorder, CaptureTarget target, capture::PixelSize size, std::string display_name)
        : recorder_(recorder), target_(target), size_(size), display_name_(std::move(display_name)) {}
    // The capture thread uses `this` directly, so it must have ended before the members go away.
    ~X11Stream() override { halt(); }

    // Opens the connection on the caller's thread, so a failure is known before a thread exists,
    // then hands it over to the thread for good. Call it once per stream: `stopping_` is never
    // reset, and assigning over a thread that is still joinable ends the process.
    void start(std::function<void(std::optional<std::string>)> done) override {
        auto connection = x11::Connection::open(display_name_.c_str());
        if (!connection) {
            fw::run_on_main([done] { done(std::string("The display could not be opened.")); });
            return;
        }
        // Work queued for the main thread carries this weak pointer, so it neither keeps a dropped
        // stream alive nor reaches a dead one. `shared_from_this` needs the stream to be owned by
        // a shared_ptr already, as `make_stream` arranges.
        std::weak_ptr<X11Stream> weak = shared_from_this();
        thread_ = std::thread(
            [this, connection = std::move(*connection), weak]() mutable { run(std::move(connection), weak); });
        // Success means that the thread was launched; no frame has been taken yet.
        fw::run_on_main([done] { done(std::nullopt); });
    }

    // Returns once the thread is joined, so it can block for the length of a grab in progress. No
    // new frame is posted afterwards, but one already queued still reaches the recorder while the
    // stream is alive.
    void stop(std::function<void()> done) override {
        halt();
        if (done) fw::run_on_main(std::move(done));
    }

private:
    // May run more than once, as when `stop` is followed by the destructor: the second call finds
    // nothing to join. It must not run on the capture thread, which cannot join itself; that
    // thread never locks its weak pointer, so it cannot be the one to release the last owner.
    void halt() {
        {
            // Setting the flag under the mutex keeps the wake-up from falling between the waiting
            // thread's check of it and its sleep.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void run(x11::Connection connection, std::weak_ptr<X11Stream> weak) {
        while (true) {
            {
                std::unique_lock lock(mutex_);
                // True as soon as `stopping_` is set, false after a full interval. The first grab
                // therefore comes 250 ms after the start, and a stop does not have to sit out the
                // interval.
                if (changed_.wait_for(lock, kFrameInterval, [this] { return stopping_; })) break;
            }
            // The main thread still has the previous frame, so this turn is dropped, not queued.
            // If it is busy for a second, about four turns pass without a grab and only one image
            // is held.
            if (in_flight_->load()) continue;
            // An exception leaving this thread would end the process; a frame that fails is skipped instead.
            try {
                if (!grab_frame(connection, weak)) break;
            } catch (...) {
                std::fputs("Q0RV workflow capture: a frame could not be taken.\n", stderr);
            }
        }
    }

    // False when the stream has ended.
    bool grab_frame(const x11::Connection& connection, const std::weak_ptr<X11Stream>& weak) {
        // For a window the area is looked up again for each frame, so the recording follows it
        // when it is moved or resized.
        capture::Area area = connection.screen_area();
        if (target_.kind == CaptureTarget::Kind::window) {
            auto found = capture::window_area(connection, static_cast<xcb_window_t>(target_.id));
            if (!found) {
                // The window went away: the stream ends, as when the system ends it.
                fw::run_on_main([recorder = &recorder_, weak] {
                    if (auto stream = weak.lock()) recorder->stream_ended(stream.get());
                });
                return false;
            }
            area = *found;
        }
        auto grabbed = capture::grab_area(connection, area);
        // A failed grab costs one frame: true keeps the loop going, and the next turn tries again.
        if (!grabbed) return true;
        // Taken before scaling and the hand-over, so a busy main thread does not shift the time of
        // the frame.
        const double arrival = monotonic_seconds();
        // Each frame gets the size fixed when the stream was made, even if the window has changed
        // its size since. The shared pointer lets the queued work be copied without copying the
        // pixels.
        auto frame = std::make_shared<capture::Image>(capture::scaled(*grabbed, size_.width, size_.height));
        // Must come before the post: the main thread could otherwise run the work and clear the
        // flag first, and the late `true` would hold back every later frame.
        in_flight_->store(true);
        // The flag is captured as a shared pointer of its own because this work may run after the
        // stream is gone and still writes to it.
        fw::run_on_main([recorder = &recorder_, weak, frame, arrival, in_flight = in_flight_] {
            if (auto stream = weak.lock()) recorder->frame(stream.get(), *frame, arrival);
            in_flight->store(false);
        });
        return true;
    }

    Recorder& recorder_;
    const CaptureTarget target_;
    const capture::PixelSize size_;
    const std::string display_name_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::shared_ptr<std::atomic<bool>> in_flight_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
};

class X11Platform final : public RecorderPlatform {
public:
    void show_picker(Recorder& recorder) override {
        // An earlier picker is replaced without a callback to its recorder.
        close_picker();
        Display* display = gdk_x_display();
        // The areas are read on a connection of our own: a window that vanishes meanwhile is an error value there.
        auto connection = display ? x11::Connection::open(DisplayString(display))
                                  : fw::Result<x11::Connection>(fw::fail("no X display"));
        if (!connection) {
            fw::run_on_main([&recorder] { recorder.picker_failed(); });
            return;
        }
        recorder_ = &recorder;
        picker_ = gtk_dialog_new_with_buttons(kPickerTitle, nullptr, GTK_DIALOG_MODAL, kCancelLabel,
                                              GTK_RESPONSE_CANCEL, kRecordLabel, GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_default_size(GTK_WINDOW(picker_), 480, 360);
        GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_widget_set_vexpand(scroller, TRUE);
        GtkWidget* list = gtk_list_box_new();
        gtk_container_add(GTK_CONTAINER(scroller), list);
        gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(picker_))), scroller);

        GdkDisplay* gdk_display = gdk_display_get_default();
        for (int index = 0; index < gdk_display_get_n_monitors(gdk_display); ++index) {
            GdkMonitor* monitor = gdk_display_get_monitor(gdk_display, index);
            GdkRectangle geometry{};
            gdk_monitor_get_geometry(monitor, &geometry);
            // GDK gives the geometry in points and the scale factor apart from it: a monitor 3840
            // pixels wide at scale 2 is 1920 points wide with 2 pixels per point.
            add_row(list, "Screen " + std::to_string(index + 1),
                    {CaptureTarget::Kind::screen, connection->root(), static_cast<double>(geometry.width),
                     static_cast<double>(geometry.height), static_cast<double>(gdk_monitor_get_scale_factor(monitor))});
        }
        // The desktop's top-level windows, front to back; those whose area cannot be read are left out.
        for (const desktop::WindowInfo& info : desktop::list_windows(connection->get(), connection->screen_number())) {
            const xcb_window_t window = info.id;
            auto area = capture::window_area(*connection, window);
            if (!area) continue;
            // The X server measures windows in pixels, so points and pixels are the same here and
            // the factor is 1.
            add_row(list, info.title.empty() ? "Window" : info.title,
                    {CaptureTarget::Kind::window, window, static_cast<double>(area->width),
                     static_cast<double>(area->height), 1});
        }

        // Recording needs an explicit choice: nothing is chosen at first, and "Record" waits for a row.
        GtkWidget* record = gtk_dialog_get_widget_for_response(GTK_DIALOG(picker_), GTK_RESPONSE_ACCEPT);
        gtk_widget_set_sensitive(record, FALSE);
        // The signal also comes with a null row when the selection is cleared, which disables the
        // button again.
        g_signal_connect(list, "row-selected", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer button) {
                             gtk_widget_set_sensitive(GTK_WIDGET(button), row != nullptr);
                         }),
                         record);
        // A borrowed pointer: the dialog contains the list, so it is valid whenever `on_response`
        // runs.
        g_object_set_data(G_OBJECT(picker_), "q0rv-list", list);
        g_signal_connect(picker_, "response", G_CALLBACK(on_response), this);
        gtk_widget_show_all(picker_);
        // The list would select the row that takes the focus; the focus starts on "Cancel" and nothing is chosen.
        gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(picker_), GTK_RESPONSE_CANCEL));
        gtk_list_box_unselect_all(GTK_LIST_BOX(list));
    }

    // Does nothing when no picker is open. The member is cleared and the handlers that carry
    // `this` are disconnected before the dialog is destroyed, so nothing during its destruction
    // can come back into this object.
    void close_picker() override {
        if (!picker_) return;
        GtkWidget* picker = picker_;
        picker_ = nullptr;
        g_signal_handlers_disconnect_by_data(picker, this);
        gtk_widget_destroy(picker);
    }

    // Passes on the name of GDK's display, so the stream's own connection reaches the same server.
    std::shared_ptr<CaptureStream> make_stream(Recorder& recorder, const CaptureTarget& target,
                                               capture::PixelSize size) override {
        Display* display = gdk_x_display();
        if (!display) return nullptr;
        return std::make_shared<X11Stream>(recorder, target, size, DisplayString(display));
    }

    double now() override { return monotonic_seconds(); }

    // GLib's C callback takes only a pointer, so the work moves to the heap and the destroy
    // notifier deletes it once the timer is removed. The delay is cut to whole milliseconds, and a
    // timer cannot be cancelled: the work has to check for itself whether it still matters.
    void after(double seconds, std::function<void()> work) override {
        auto* held = new std::function<void()>(std::move(work));
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(seconds * 1000),
            +[](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            held, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

private:
    // The row owns a copy of the target, which is deleted together with the row.
    static void add_row(GtkWidget* list, const std::string& label, CaptureTarget target) {
        GtkWidget* row = gtk_list_box_row_new();
        GtkWidget* text = gtk_label_new(label.c_str());
        gtk_label_set_xalign(GTK_LABEL(text), 0);
        gtk_widget_set_margin_start(text, 8);
        gtk_widget_set_margin_top(text, 4);
        gtk_widget_set_margin_bottom(text, 4);
        gtk_container_add(GTK_CONTAINER(row), text);
        g_object_set_data_full(
            G_OBJECT(row), kTargetKey, new CaptureTarget(target),
            +[](gpointer data) { delete static_cast<CaptureTarget*>(data); });
        gtk_container_add(GTK_CONTAINER(list), row);
    }

    // Every response but "Record" with a selected row, such as "Cancel" or closing the dialog,
    // ends in `picker_failed`. The target is copied out of its row because the recorder may close
    // the picker, and so destroy the row, while it handles the choice.
    static void on_response(GtkDialog* dialog, gint response, gpointer data) {
        auto* self = static_cast<X11Platform*>(data);
        std::optional<CaptureTarget> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
            auto* list = GTK_LIST_BOX(g_object_get_data(G_OBJECT(dialog), "q0rv-list"));
            if (GtkListBoxRow* row = gtk_list_box_get_selected_row(list))
                chosen = *static_cast<CaptureTarget*>(g_object_get_data(G_OBJECT(row), kTargetKey));
        }
        Recorder* recorder = self->recorder_;
        // The recorder closes the picker itself once the recording has started or failed.
        gtk_widget_hide(GTK_WIDGET(dialog));
        if (chosen)
            recorder->picked(*chosen);
        else
            recorder->picker_failed();
    }

    Recorder* recorder_ = nullptr;
    GtkWidget* picker_ = nullptr;
};

// Neither object is ever deleted: queued work and timers hold plain pointers to them and may still
// be pending when the process exits.
Recorder& recorder() {
    static X11Platform* platform = new X11Platform();
    static Recorder* single = new Recorder(*platform);
    return *single;
}

} // namespace

} // namespace native::workflow

// A null argument counts as empty text. Exceptions from the command are caught here because they
// must not cross the C boundary.
extern "C" char* quorv_workflow_capture(const char* command, const char* identifier) {
    const std::string command_text = command ? command : "";
    const std::string identifier_text = identifier ? identifier : "";
    fw::json reply;
    try {
        reply =
            fw::run_on_main_sync([&] { return native::workflow::recorder().command(command_text, identifier_text); });
    } catch (...) {
        return native::copy_out("{}");
    }
    // Compact output. Bytes that are not valid UTF-8 are replaced, since the default handler would
    // throw on them, and this call stands outside the `try`.
    return native::copy_out(reply.dump(-1, ' ', false, fw::json::error_handler_t::replace));
}
