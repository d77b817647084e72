// A small Qt 5 application for the desktop tests: the toolkit reports a top-level's client area to the accessibility
// bus (without the window manager's frame) and names its actions its own way ("Press", "Toggle"). Its windows are
// built from a JSON description given as the first argument:
//   {"id": "net.example.Qt5", "windows": [{"title": "Main", "dialog": false, "controls": [control, ...]}]}
// Controls: {"type": "button", "label": "Save"}, {"type": "check", "label": "Agree"},
//           {"type": "toggle", "label": "Bold"} (a checkable push button), {"type": "entry", "name": "Name"},
//           {"type": "batched", "name": "Name", "period": 300} (an entry of an application that reads its X events
//           in batches, every that many milliseconds, and translates the keys of a batch with the key map it holds
//           as it reads them; then it takes the batch's events in order: a mapping notice makes it read the key map
//           from the server, a ping is answered, a key's character goes into the entry and Control+A selects all);
// they share the window's height (320 × 320) equally, top to bottom, so a test knows where each lies.
// The application's name is the "id", so the window class names it.
//
// Standard output, one JSON object per line: {"event": "ready", "pid": ...} once every window is shown;
// {"event": "pressed", "label": ...} for a button, check box or checkable button; {"event": "text", "name": ...,
// "text": ...} when a field's text changes. The fixture ends when its standard input closes.

#include "access/desktop/fixture_output.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

using fixture::report;
using fixture::text_of;
using nlohmann::json;

namespace {

// Reads the X events of the application in batches, as an application does that reads whatever its socket holds and
// translates the keys in it before it handles the mapping notices among them.
class BatchReader : public QAbstractNativeEventFilter {
public:
    BatchReader(QLineEdit* entry, int period_milliseconds) : entry_(entry), connection_(xcb_connect(nullptr, nullptr)) {
        const char name[] = "XKEYBOARD";
        xcb_query_extension_reply_t* xkb =
            xcb_query_extension_reply(connection_, xcb_query_extension(connection_, sizeof name - 1, name), nullptr);
        if (xkb && xkb->present) xkb_event_ = xkb->first_event;
        std::free(xkb);
        protocols_ = atom("WM_PROTOCOLS");
        ping_ = atom("_NET_WM_PING");
        read_map();
        auto* timer = new QTimer(entry);
        QObject::connect(timer, &QTimer::timeout, [this] { take_batch(); });
        timer->start(period_milliseconds);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, long*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const std::uint8_t kind = event->response_type & 0x7F;
        const bool key = kind == XCB_KEY_PRESS || kind == XCB_KEY_RELEASE;
        // The keyboard extension's notices of a new keyboard (0) or a changed map (1), or the core one.
        const bool mapping = kind == XCB_MAPPING_NOTIFY || (xkb_event_ != 0 && kind == xkb_event_ && event->pad0 <= 1);
        bool ping = false;
        if (kind == XCB_CLIENT_MESSAGE) {
            const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
            ping = client->type == protocols_ && client->format == 32 && client->data.data32[0] == ping_;
        }
        if (key || mapping || ping) {
            xcb_generic_event_t copy;
            std::memcpy(&copy, event, sizeof copy);
            pending_.push_back(copy);
        }
        // The toolkit still hears of mapping changes; keys and pings are this reader's alone.
        return key || ping;
    }

private:
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return found;
    }

    void read_map() {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
            connection_,
            xcb_get_keyboard_mapping(connection_, setup->min_keycode,
                                     static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
            nullptr);
        if (!reply) return;
        first_code_ = setup->min_keycode;
        per_code_ = reply->keysyms_per_keycode;
        const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply);
        map_.assign(symbols, symbols + xcb_get_keyboard_mapping_keysyms_length(reply));
        std::free(reply);
    }

    // The first key symbol of the code in the map held now.
    xcb_keysym_t symbol(xcb_keycode_t code) const {
        const std::size_t at = static_cast<std::size_t>((code - first_code_) * per_code_);
        return code >= first_code_ && at < map_.size() ? map_[at] : 0;
    }

    void take_batch() {
        std::vector<xcb_generic_event_t> batch = std::move(pending_);
        pending_.clear();
        std::vector<xcb_keysym_t> keys; // translated as read, before any notice of the batch is handled
        for (const xcb_generic_event_t& event : batch)
            if ((event.response_type & 0x7F) == XCB_KEY_PRESS)
                keys.push_back(symbol(reinterpret_cast<const xcb_key_press_event_t&>(event).detail));
        std::size_t next_key = 0;
        for (const xcb_generic_event_t& event : batch) {
            const std::uint8_t kind = event.response_type & 0x7F;
            if (kind == XCB_KEY_PRESS) {
                const auto& press = reinterpret_cast<const xcb_key_press_event_t&>(event);
                type(keys[next_key++], (press.state & XCB_MOD_MASK_CONTROL) != 0);
            } else if (kind == XCB_CLIENT_MESSAGE) {
                xcb_client_message_event_t answer = reinterpret_cast<const xcb_client_message_event_t&>(event);
                const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
                answer.window = root;
                xcb_send_event(connection_, 0, root,
                               XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                               reinterpret_cast<const char*>(&answer));
                xcb_flush(connection_);
            } else if (kind != XCB_KEY_RELEASE) {
                read_map();
            }
        }
    }

    void type(xcb_keysym_t keysym, bool control) {
        if (control) {
            if (keysym == 'a' || keysym == 'A') entry_->selectAll();
            return;
        }
        char32_t character = 0;
        if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF))
            character = keysym;
        else if ((keysym & 0xFF000000) == 0x01000000)
            character = keysym & 0x00FFFFFF;
        if (character != 0) entry_->insert(QString::fromUcs4(&character, 1));
    }

    QLineEdit* entry_;
    xcb_connection_t* connection_;
    std::uint8_t xkb_event_ = 0;
    xcb_atom_t protocols_ = XCB_ATOM_NONE;
    xcb_atom_t ping_ = XCB_ATOM_NONE;
    xcb_keycode_t first_code_ = 0;
    int per_code_ = 0;
    std::vector<xcb_keysym_t> map_;
    std::vector<xcb_generic_event_t> pending_;
};

QWidget* build_control(const json& control) {
    const std::string type = text_of(control, "type");
    const QString label = QString::fromStdString(text_of(control, "label"));
    if (type == "button" || type == "toggle") {
        auto* button = new QPushButton(label);
        auto pressed = [button] { report({{"event", "pressed"}, {"label", button->text().toStdString()}}); };
        // A checkable button is toggled by its accessible action, without a click.
        if (type == "toggle") {
            button->setCheckable(true);
            QObject::connect(button, &QPushButton::toggled, pressed);
        } else {
            QObject::connect(button, &QPushButton::clicked, pressed);
        }
        return button;
    }
    if (type == "check") {
        auto* check = new QCheckBox(label);
        QObject::connect(check, &QCheckBox::toggled, [check] {
            report({{"event", "pressed"}, {"label", check->text().toStdString()}});
        });
        return check;
    }
    if (type == "entry" || type == "batched") {
        auto* entry = new QLineEdit;
        if (type == "batched")
            QCoreApplication::instance()->installNativeEventFilter(
                new BatchReader(entry, control.value("period", 300)));
        const std::string name = text_of(control, "name");
        entry->setAccessibleName(QString::fromStdString(name));
        QObject::connect(entry, &QLineEdit::textChanged, [name](const QString& text) {
            report({{"event", "text"}, {"name", name}, {"text", text.toStdString()}});
        });
        return entry;
    }
    std::fprintf(stderr, "fixture_qt5: unknown control type \"%s\"\n", type.c_str());
    std::exit(2);
}

// Qt finds the accessibility bus where the bus launcher announces it on a user's desktop, the root window's AT_SPI_BUS;
// asked through the session bus instead, it turns its bridge on before the bus is connected and is never seen. A
// test's own display has no such announcement, so the fixture makes it, with the session's accessibility bus.
void announce_accessibility_bus() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return;
    }
    const char name[] = "AT_SPI_BUS";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_get_property_reply_t* present =
        atom ? xcb_get_property_reply(connection,
                                      xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_STRING, 0, 1), nullptr)
             : nullptr;
    const bool announced = present && present->type != XCB_ATOM_NONE;
    std::free(present);
    GDBusConnection* session = announced ? nullptr : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = session ? g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                            "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
                              : nullptr;
    if (reply && atom) {
        const gchar* address = nullptr;
        g_variant_get(reply, "(&s)", &address);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, atom->atom, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(std::strlen(address)), address);
        // A round trip: the property is set before Qt's own connection looks for it.
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    if (reply) g_variant_unref(reply);
    if (session) g_object_unref(session);
    std::free(atom);
    xcb_disconnect(connection);
}

} // namespace

int main(int argc, char** argv) {
    // Qt exports its widgets to the accessibility bus only when asked, and only through its X11 platform.
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("NO_AT_BRIDGE");
    const json description = fixture::description_from(argc, argv, "fixture_qt5");
    if (description.is_null()) return 2;
    announce_accessibility_bus();
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication application(qt_argc, qt_argv);
    QApplication::setApplicationName(QString::fromStdString(text_of(description, "id")));
    QApplication::setDesktopFileName(QString::fromStdString(text_of(description, "id")));

    std::vector<QWidget*> windows;
    for (const json& window_description : description.value("windows", json::array())) {
        QWidget* window = window_description.value("dialog", false) ? new QDialog : new QWidget;
        window->setWindowTitle(QString::fromStdString(text_of(window_description, "title")));
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        for (const json& control : window_description.value("controls", json::array())) {
            QWidget* widget = build_control(control);
            widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
            layout->addWidget(widget, 1);
        }
        window->resize(320, 320);
        window->show();
        windows.push_back(window);
    }

    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [] {
        char buffer[256];
        // The test went away: so does the fixture. Lines it sends are not commands here.
        if (read(0, buffer, sizeof buffer) <= 0) std::exit(0);
    });
    // After the first round of events the windows are mapped and painted.
    QTimer::singleShot(0, [] { report({{"event", "ready"}, {"pid", static_cast<long>(getpid())}}); });
    int status = application.exec();
    for (QWidget* window : windows)
        delete window;
    return status;
}
