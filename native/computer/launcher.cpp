#include "native/computer/launcher.h"

#include "native/support/c_text.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <memory>
#include <string>
#include <string_view>

namespace {

using native::copy_out;

constexpr std::string_view kHandlerDidNotStart = "The handler could not be started.";

struct UnrefObject {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using AppInfo = std::unique_ptr<GAppInfo, UnrefObject>;

struct FreeGlib {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GlibText = std::unique_ptr<char, FreeGlib>;

struct FreeStrings {
    void operator()(char** strings) const { g_strfreev(strings); }
};
using GlibStrings = std::unique_ptr<char*, FreeStrings>;

struct FreeError {
    void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, FreeError>;

AppInfo default_handler(const char* scheme) {
    if (!scheme || !*scheme) return nullptr;
    return AppInfo(g_app_info_get_default_for_uri_scheme(scheme));
}

// The program a handler starts: the first word of its command line, quotes removed. GIO's own executable name keeps
// the quotes of a quoted path, so the desktop entry's command line is read here instead.
std::string handler_program(GAppInfo* handler) {
    if (G_IS_DESKTOP_APP_INFO(handler)) {
        GlibText exec(g_desktop_app_info_get_string(G_DESKTOP_APP_INFO(handler), G_KEY_FILE_DESKTOP_KEY_EXEC));
        char** raw_argv = nullptr;
        if (!exec || !g_shell_parse_argv(exec.get(), nullptr, &raw_argv, nullptr)) return {};
        GlibStrings argv(raw_argv);
        return argv.get()[0] ? std::string(argv.get()[0]) : std::string();
    }
    const char* executable = g_app_info_get_executable(handler);
    return executable ? std::string(executable) : std::string();
}

} // namespace

extern "C" int32_t quorv_launcher_open(const char* address, char** error) {
    *error = nullptr;
    GlibText scheme(address ? g_uri_parse_scheme(address) : nullptr);
    AppInfo handler = default_handler(scheme.get());
    if (!handler) return kLauncherNoHandler;

    GList addresses{};
    addresses.data = const_cast<char*>(address);
    GError* raw_failure = nullptr;
    // GIO starts the handler detached (it is reaped by the system, not by us) and reports a program that could not
    // be executed; it does not wait for the handler to end.
    if (!g_app_info_launch_uris(handler.get(), &addresses, nullptr, &raw_failure)) {
        Error failure(raw_failure);
        *error = copy_out(failure ? std::string_view(failure->message) : kHandlerDidNotStart);
        return kLauncherFailed;
    }
    return kLauncherOpened;
}

extern "C" char* quorv_launcher_scheme_handler(const char* scheme) {
    AppInfo handler = default_handler(scheme);
    if (!handler) return nullptr;
    const std::string program = handler_program(handler.get());
    if (program.empty()) return nullptr;
    GlibText found(g_find_program_in_path(program.c_str()));
    if (!found) return nullptr;
    return realpath(found.get(), nullptr);
}
