// A small Qt 5 application for the desktop tests: the toolkit reports a top-level's client area to the accessibility
// bus (without the window manager's frame) and names its actions its own way ("Press", "Toggle"). Its windows are
// built from a JSON description given as the first argument:
//   {"id": "net.example.Qt5", "windows": [{"title": "Main", "dialog": false, "controls": [control, ...]}]}
// Controls: {"type": "button", "label": "Save"}, {"type": "check", "label": "Agree"},
//           {"type": "toggle", "label": "Bold"} (a checkable push button), {"type": "entry", "name": "Name"} (the field
//           takes the rest of the window, so a click low in the window lands in it).
// The application's name is the "id", so the window class names it.
//
// Standard output, one JSON object per line: {"event": "ready", "pid": ...} once every window is shown;
// {"event": "pressed", "label": ...} for a button, check box or checkable button; {"event": "text", "name": ...,
// "text": ...} when a field's text changes. The fixture ends when its standard input closes.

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
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {

void report(const json& event) {
    std::string line = event.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string text_of(const json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

QWidget* build_control(const json& control) {
    const std::string type = text_of(control, "type");
    const QString label = QString::fromStdString(text_of(control, "label"));
    if (type == "button" || type == "toggle") {
        auto* button = new QPushButton(label);
        button->setCheckable(type == "toggle");
        QObject::connect(button, &QPushButton::clicked,
                         [button] { report({{"event", "pressed"}, {"label", button->text().toStdString()}}); });
        return button;
    }
    if (type == "check") {
        auto* check = new QCheckBox(label);
        QObject::connect(check, &QCheckBox::toggled,
                         [check] { report({{"event", "pressed"}, {"label", check->text().toStdString()}}); });
        return check;
    }
    if (type == "entry") {
        auto* entry = new QLineEdit;
        entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        entry->setMinimumHeight(120);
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

} // namespace

int main(int argc, char** argv) {
    // Qt exports its widgets to the accessibility bus only when asked, and only through its X11 platform.
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("NO_AT_BRIDGE");
    if (argc < 2) {
        std::fprintf(stderr, "usage: fixture_qt5 DESCRIPTION_JSON\n");
        return 2;
    }
    const json description = json::parse(argv[1], nullptr, false);
    if (!description.is_object()) {
        std::fprintf(stderr, "fixture_qt5: the description is not a JSON object\n");
        return 2;
    }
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
        for (const json& control : window_description.value("controls", json::array()))
            layout->addWidget(build_control(control));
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
