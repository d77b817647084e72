/*
 * Builds a pointer click as three GDK events, in the order motion, press, release, and passes each
 * to the caller's callback before making the next.
 */
#include "tests/support/pointer_events.h"

namespace testing_support {

void click_events(GdkWindow* window, double x, double y, guint button, const std::function<void(GdkEvent*)>& deliver) {
    for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        if (type == GDK_MOTION_NOTIFY) {
            // Freeing a GdkEvent releases its window, so each event needs a reference of its own.
            event->motion.window = GDK_WINDOW(g_object_ref(window));
            event->motion.x = x;
            event->motion.y = y;
            event->motion.time = GDK_CURRENT_TIME;
        } else {
            event->button.window = GDK_WINDOW(g_object_ref(window));
            event->button.x = x;
            event->button.y = y;
            event->button.button = button;
            event->button.time = GDK_CURRENT_TIME;
        }
        deliver(event);
    }
}

} // namespace testing_support
