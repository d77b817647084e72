/*
 * Joins two sources into one list of applications with open windows: the desktop entries GIO
 * knows, and window properties read over an xcb connection. The constructor resolves the root
 * window and the atoms once, and each call of running() relies on them. That method indexes the
 * entries, sends its window requests as a batch, then names windows from the top of the stack
 * down, turning to the process's executable only when the name lookups fail. Its lookup maps
 * borrow their entries from the GIO list, so that list is released last.
 */
#pragma once
// The running applications by the most direct means, as the floor of the application list: GIO's entry list as it
// comes, and one read of the window manager's client list on a connection kept open, every window's process,
// application id and class asked for together and their answers collected after. A window is named by the same
// rules as the product names it (application id, class against StartupWMClass, entry ids and lower-case entry ids,
// then the one non-terminal entry that runs its program), with nothing kept between calls.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <xcb/xcb.h>

namespace bench_support {

struct BareApplication {
    // The entry id without its ".desktop" ending.
    std::string bundle;
    std::string name;
};

class BareDesktop {
public:
    BareDesktop() {
        connection_ = xcb_connect(nullptr, &screen_number_);
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        // xcb_connect stores the screen the display string asks for, so ":0.1" gives 1 and the
        // iterator moves one step.
        for (int index = 0; index < screen_number_ && screens.rem; ++index)
            xcb_screen_next(&screens);
        root_ = screens.rem ? screens.data->root : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
        client_list_ = intern("_NET_CLIENT_LIST_STACKING");
        pid_ = intern("_NET_WM_PID");
        application_id_ = intern("_GTK_APPLICATION_ID");
        utf8_ = intern("UTF8_STRING");
    }
    ~BareDesktop() { xcb_disconnect(connection_); }
    // A copy would disconnect the same connection a second time.
    BareDesktop(const BareDesktop&) = delete;
    BareDesktop& operator=(const BareDesktop&) = delete;

    bool usable() const { return !xcb_connection_has_error(connection_) && root_ != XCB_WINDOW_NONE; }

    // One application per process with a window, front to back, identified ones only.
    std::vector<BareApplication> running() {
        std::vector<BareApplication> running;
        GList* all = g_app_info_get_all();
        // The keys are views into strings the entries own, valid only while the list in all is
        // alive. try_emplace keeps the first entry when two share a key.
        std::unordered_map<std::string_view, GDesktopAppInfo*> by_id, by_wm_class;
        for (GList* item = all; item; item = item->next) {
            if (!G_IS_DESKTOP_APP_INFO(item->data)) continue;
            auto* info = G_DESKTOP_APP_INFO(item->data);
            std::string_view id = g_app_info_get_id(G_APP_INFO(info)) ? g_app_info_get_id(G_APP_INFO(info)) : "";
            if (id.ends_with(".desktop")) id.remove_suffix(8);
            by_id.try_emplace(id, info);
            if (const char* wm_class = g_desktop_app_info_get_startup_wm_class(info))
                by_wm_class.try_emplace(wm_class, info);
        }
        // Programs of entries, read only when a window needs them.
        std::optional<std::unordered_map<std::string, GDesktopAppInfo*>> by_program;

        // Lengths are counted in 32-bit units, so at most 4096 windows are read and further ones
        // are left out.
        auto stacking = xcb_get_property(connection_, 0, root_, client_list_, XCB_ATOM_WINDOW, 0, 4096);
        auto* list = xcb_get_property_reply(connection_, stacking, nullptr);
        std::vector<xcb_window_t> windows;
        if (list && list->format == 32) {
            auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
            // The value length is in bytes: 12 bytes are three windows.
            windows.assign(ids, ids + xcb_get_property_value_length(list) / 4);
        }
        std::free(list);
        struct Asked {
            xcb_get_property_cookie_t pid, application_id, wm_class;
        };
        std::vector<Asked> asked;
        asked.reserve(windows.size());
        // Sending every request before waiting for a reply spares a round trip for each property
        // of each window.
        for (xcb_window_t window : windows)
            asked.push_back({xcb_get_property(connection_, 0, window, pid_, XCB_ATOM_CARDINAL, 0, 1),
                             xcb_get_property(connection_, 0, window, application_id_, utf8_, 0, 4096),
                             xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 4096)});
        std::unordered_set<std::uint32_t> seen;
        // The stacking list runs from bottom to top, so counting down yields the front window
        // first.
        for (std::size_t index = asked.size(); index-- > 0;) {
            // All three replies are collected before any continue, because xcb keeps an unclaimed
            // reply in memory until the connection closes.
            std::string pid_bytes = value(asked[index].pid, 32);
            std::string application_id = value(asked[index].application_id, 8);
            std::string wm_class = value(asked[index].wm_class, 8);
            if (pid_bytes.size() != 4) continue;
            std::uint32_t pid = 0;
            std::memcpy(&pid, pid_bytes.data(), 4);
            // The first window seen with a pid, the frontmost, decides for its process; later ones
            // with that pid are skipped.
            if (pid == 0 || pid > INT_MAX || !seen.insert(pid).second) continue;
            GDesktopAppInfo* found = nullptr;
            if (!application_id.empty())
                if (auto entry = by_id.find(application_id); entry != by_id.end()) found = entry->second;
            // WM_CLASS holds two null-terminated strings: "editor\0Editor\0" gives the instance
            // "editor", then the class from offset 7, "Editor". Without a null byte the whole
            // value is the instance and the class stays empty.
            std::string instance = wm_class.substr(0, wm_class.find('\0'));
            std::string klass = instance.size() < wm_class.size() ? wm_class.substr(instance.size() + 1) : "";
            klass = klass.substr(0, klass.find('\0'));
            // Both halves are tried against StartupWMClass before either is tried as an entry id,
            // the class first each time; the first match stands.
            for (const auto* map : {&by_wm_class, &by_id})
                for (const std::string* half : {&klass, &instance})
                    if (!found && !half->empty())
                        if (auto entry = map->find(*half); entry != map->end()) found = entry->second;
            // Only the window's name is lowered: "Editor" finds the entry "editor", but "editor"
            // does not find "Editor".
            for (const std::string* half : {&klass, &instance})
                if (!found && !half->empty()) {
                    std::string lower = *half;
                    for (char& c : lower)
                        c = static_cast<char>(g_ascii_tolower(c));
                    if (auto entry = by_id.find(lower); entry != by_id.end()) found = entry->second;
                }
            if (!found) found = by_executable(pid, all, by_program);
            if (!found) continue;
            std::string_view id = g_app_info_get_id(G_APP_INFO(found));
            if (id.ends_with(".desktop")) id.remove_suffix(8);
            const char* name = g_app_info_get_name(G_APP_INFO(found));
            running.push_back({std::string(id), name ? name : std::string(id)});
        }
        // The results hold their own string copies, so the entries can go now.
        g_list_free_full(all, g_object_unref);
        return running;
    }

private:
    // Waits for the reply. The 0 lets the server create a missing atom, so XCB_ATOM_NONE means the
    // request failed.
    xcb_atom_t intern(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }

    // Takes the reply of one cookie, so call it once for each. An absent property, a vanished
    // window or another format all give an empty string.
    std::string value(xcb_get_property_cookie_t cookie, std::uint8_t format) {
        auto* reply = xcb_get_property_reply(connection_, cookie, nullptr);
        std::string bytes;
        if (reply && reply->format == format)
            bytes.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        return bytes;
    }

    // Compares fully resolved paths on both sides, so symbolic links to a program still match.
    // Returns null when the process has gone or its link cannot be read.
    static GDesktopAppInfo* by_executable(std::uint32_t pid, GList* all,
                                          std::optional<std::unordered_map<std::string, GDesktopAppInfo*>>& programs) {
        char link[64], target[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/%u/exe", pid);
        if (!::realpath(link, target)) return nullptr;
        // An empty optional means not built yet, so the program search runs at most once in a call
        // of running().
        if (!programs) {
            // A program that several entries run, or a terminal entry's, names none: those map to null.
            programs.emplace();
            for (GList* item = all; item; item = item->next) {
                if (!G_IS_DESKTOP_APP_INFO(item->data)) continue;
                auto* info = G_DESKTOP_APP_INFO(item->data);
                const char* executable = g_app_info_get_executable(G_APP_INFO(info));
                if (!executable) continue;
                gchar* found = g_find_program_in_path(executable);
                char resolved[PATH_MAX];
                bool known = found && ::realpath(found, resolved);
                g_free(found);
                if (!known) continue;
                bool terminal = g_desktop_app_info_get_boolean(info, G_KEY_FILE_DESKTOP_KEY_TERMINAL);
                // The first entry for a path stores itself, or null if it is a terminal one; a
                // second entry for that path replaces it with null, and a third leaves it so.
                auto [entry, added] = programs->try_emplace(resolved, terminal ? nullptr : info);
                if (!added) entry->second = nullptr;
            }
        }
        auto entry = programs->find(target);
        return entry == programs->end() ? nullptr : entry->second;
    }

    xcb_connection_t* connection_ = nullptr;
    int screen_number_ = 0;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    xcb_atom_t client_list_, pid_, application_id_, utf8_;
};

} // namespace bench_support
