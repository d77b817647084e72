#include "native/desktop/applications.h"

#include "framework/fd.h"
#include "native/desktop/command_readings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace native::desktop {

namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";
// How often a launch looks for the new application's window.
constexpr auto kLaunchPollInterval = std::chrono::milliseconds(50);
// How many parents a launch follows from a window's process towards the one it started: launchers hand over to
// their program through a wrapper or two, never through long chains.
constexpr int kMaxLaunchAncestry = 16;
// How deep entry folders are looked into for subfolders (GIO names their entries "sub-name.desktop"); real ones nest
// one or two levels.
constexpr int kMaxEntryFolderDepth = 8;
// How long after its last change a kept entry list is still read afresh. GIO notices a changed entry folder within
// milliseconds, but until it has, it lists what was there before; and a file changed twice within one tick of the
// file system's clock keeps its times. Past this, neither can hide a change.
constexpr std::int64_t kSettleNanoseconds = 5'000'000'000;
// How many links a program path is followed through to find the folders its file lies in; the system allows 40,
// real installations use one or two (the alternatives system).
constexpr int kMaxLinkHops = 8;

// Categories of applications that are never driven: they run commands, reach every file, or guard the system's
// security (password and key stores, firewalls).
constexpr std::string_view kNeverAutomatedCategories[] = {"TerminalEmulator", "Shell", "FileManager", "Security"};
// "Settings" alone is any application's preferences; together with "System" it is the system's own settings.
constexpr std::string_view kSettingsCategory = "Settings";
constexpr std::string_view kSystemCategory = "System";
// Password and key stores that file themselves under Utility only still say what they are in their keywords.
constexpr std::string_view kSecretStoreKeywords[] = {"password",         "passwords", "password manager",
                                                     "password-manager", "keyring",   "passphrase"};
constexpr std::string_view kBrowserCategory = "WebBrowser";
constexpr std::string_view kWebAddressTypes[] = {"x-scheme-handler/http", "x-scheme-handler/https"};

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GText = std::unique_ptr<gchar, GFree>;
using OwnedAppInfo = std::unique_ptr<GDesktopAppInfo, void (*)(gpointer)>;

std::string canonical(const char* path) {
    if (!path) return {};
    char* resolved = ::realpath(path, nullptr);
    if (!resolved) return {};
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::string bundle_of(const char* desktop_id) {
    std::string_view id = desktop_id ? desktop_id : "";
    if (id.ends_with(kDesktopSuffix)) id.remove_suffix(kDesktopSuffix.size());
    return std::string(id);
}

// Window classes and entry ids are ASCII by convention; other bytes stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

bool equal_ascii_case(std::string_view left, std::string_view right) {
    return ascii_lower(left) == ascii_lower(right);
}

// The items of a ";"-separated desktop-entry list, blanks around them dropped.
std::vector<std::string> list_items(const char* list) {
    std::vector<std::string> items;
    std::string_view rest = list ? list : "";
    while (!rest.empty()) {
        std::size_t end = rest.find(';');
        std::string_view item = rest.substr(0, end);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (!item.empty()) items.emplace_back(item);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return items;
}

// Every entry GIO knows (hidden ones included), with its GIO object; `visit` returns false to stop.
template <class Visit> void for_each_entry(Visit visit) {
    GList* all = g_app_info_get_all();
    for (GList* item = all; item; item = item->next) {
        GAppInfo* info = G_APP_INFO(item->data);
        if (G_IS_DESKTOP_APP_INFO(info) && g_app_info_get_id(info))
            if (!visit(G_DESKTOP_APP_INFO(info))) break;
    }
    g_list_free_full(all, g_object_unref);
}

// The entry whose id is exactly `bundle` plus ".desktop"; the id is compared, never used to build a file name.
OwnedAppInfo find_entry(std::string_view bundle, bool shown_only) {
    GDesktopAppInfo* chosen = nullptr;
    if (!bundle.empty())
        for_each_entry([&](GDesktopAppInfo* info) {
            if (shown_only && !g_app_info_should_show(G_APP_INFO(info))) return true;
            if (bundle_of(g_app_info_get_id(G_APP_INFO(info))) != bundle) return true;
            chosen = G_DESKTOP_APP_INFO(g_object_ref(info));
            return false;
        });
    return OwnedAppInfo(chosen, g_object_unref);
}

std::string process_executable(pid_t pid) {
    if (pid <= 0) return {};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    return canonical(link.c_str());
}

// The parent of a process from /proc/<pid>/stat, whose second field (the command name in parentheses) may itself
// hold blanks and parentheses: the parent follows the last ")".
std::optional<pid_t> parent_process(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long parent = 0;
    if (!(rest >> state >> parent) || parent <= 0) return std::nullopt;
    return static_cast<pid_t>(parent);
}

// The installed entries with what naming a window looks up in them, each lookup answering with the first entry in
// GIO's order that a scan of the list would find.
class IndexedEntries {
public:
    explicit IndexedEntries(std::vector<InstalledApplication> installed) : installed_(std::move(installed)) {
        for (const InstalledApplication& entry : installed_) {
            by_bundle_.try_emplace(entry.bundle, &entry);
            if (!entry.startup_wm_class.empty()) by_startup_wm_class_.try_emplace(entry.startup_wm_class, &entry);
            // A program that several entries run (an interpreter, a runtime, a sandbox launcher) names none of them,
            // and a terminal entry's program shows its window through the terminal: both name nothing.
            if (!entry.executable.empty()) {
                auto [program, added] = by_program_.try_emplace(entry.executable, entry.terminal ? nullptr : &entry);
                if (!added) program->second = nullptr;
            }
        }
    }
    IndexedEntries(const IndexedEntries&) = delete;
    IndexedEntries& operator=(const IndexedEntries&) = delete;

    const std::vector<InstalledApplication>& list() const { return installed_; }

    const InstalledApplication* entry(std::string_view bundle) const { return find(by_bundle_, bundle); }

    std::optional<std::string> window_bundle(const WindowInfo& window) const {
        if (!window.application_id.empty())
            if (const InstalledApplication* entry = find(by_bundle_, window.application_id)) return entry->bundle;
        const std::string* halves[] = {&window.class_class, &window.class_name};
        for (const auto* lookup : {&by_startup_wm_class_, &by_bundle_})
            for (const std::string* wm_class : halves)
                if (!wm_class->empty())
                    if (const InstalledApplication* entry = find(*lookup, *wm_class)) return entry->bundle;
        for (const std::string* wm_class : halves)
            if (!wm_class->empty())
                if (const InstalledApplication* entry = find(by_bundle_, ascii_lower(*wm_class))) return entry->bundle;
        std::string executable = process_executable(window.pid);
        if (executable.empty()) return std::nullopt;
        if (const InstalledApplication* entry = find(by_program_, executable)) return entry->bundle;
        return std::nullopt;
    }

private:
    using Lookup = std::unordered_map<std::string_view, const InstalledApplication*>;

    static const InstalledApplication* find(const Lookup& lookup, std::string_view key) {
        auto found = lookup.find(key);
        return found == lookup.end() ? nullptr : found->second;
    }

    const std::vector<InstalledApplication> installed_;
    // Keys view the entries' own strings, which live as long as this object.
    Lookup by_bundle_;
    Lookup by_startup_wm_class_;
    Lookup by_program_; // null: no entry is named by the program
};

// What a path is and when it last changed, as far as telling a change goes; a missing path is a state too, so one
// that appears later differs. stat follows symbolic links: a link pointed elsewhere shows as another file.
struct PathState {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0; // nanoseconds since the epoch
    std::int64_t changed = 0;

    bool operator==(const PathState&) const = default;
};

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

mode_t path_mode(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

PathState path_state(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    return {
        true, status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
}

// The entry list as GIO reads it, kept with the state of everything it was made from: the entry folders (missing ones
// included) and their subfolders, each entry's file, each program an entry runs, and the folders of the search path.
// Adding, removing, replacing or editing any of them changes a state, and the next call reads the entries again.
class InstalledEntries {
public:
    static InstalledEntries& instance() {
        static InstalledEntries entries;
        return entries;
    }

    std::shared_ptr<const IndexedEntries> current() {
        std::lock_guard lock(mutex_);
        if (!entries_ || !unchanged()) read();
        return entries_;
    }

private:
    struct Watched {
        std::string path;
        PathState state;
    };

    bool unchanged() {
        if (!settled_) return false;
        const char* search_path = g_getenv("PATH");
        if ((search_path ? search_path : "") != search_path_) return false;
        if (notifications_) return !changes_reported();
        return states_unchanged();
    }

    bool states_unchanged() const {
        return std::ranges::all_of(watched_, [](const Watched& item) { return path_state(item.path) == item.state; });
    }

    // Whether the kernel reported a change since the last read; every report is taken.
    bool changes_reported() {
        bool reported = false;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            ssize_t count = ::read(notifications_.get(), buffer, sizeof buffer);
            if (count > 0) {
                reported = true;
                continue;
            }
            if (count < 0 && errno == EINTR) continue;
            // Nothing more to take; anything but that (the descriptor broken) counts as a change.
            return reported || !(count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        }
    }

    // Asks the kernel to report changes to what the list was built from, so a call need not look at every path:
    // each path's folder (a change to a file is a change in its folder, and a folder's own entry is in its parent),
    // each folder itself, for a missing path the nearest folder that exists (where it would appear), and each
    // folder a link passes through on its way to the file. Without the kernel's help (no descriptor or watch to
    // spare), every call compares the paths' states instead.
    void notify_changes() {
        notifications_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!notifications_) return;
        std::unordered_set<std::string> folders;
        auto parent = [](const std::string& path) {
            std::size_t slash = path.find_last_of('/');
            return slash == std::string::npos ? std::string(".")
                   : slash == 0               ? std::string("/")
                                              : path.substr(0, slash);
        };
        for (const Watched& item : watched_) {
            std::string path = item.path;
            if (!item.state.exists) {
                do
                    path = parent(path);
                while (path != "/" && path != "." && !path_state(path).exists);
                folders.insert(path);
                continue;
            }
            if (S_ISDIR(path_mode(path))) folders.insert(path);
            for (int hop = 0; hop < kMaxLinkHops; ++hop) {
                folders.insert(parent(path));
                char target[PATH_MAX];
                ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
                if (length <= 0) break;
                std::string next(target, static_cast<std::size_t>(length));
                path = next.starts_with('/') ? next : parent(path) + "/" + next;
            }
            std::string resolved = canonical(item.path.c_str());
            if (!resolved.empty()) folders.insert(parent(resolved));
        }
        constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
        for (const std::string& folder : folders)
            if (::inotify_add_watch(notifications_.get(), folder.c_str(), kChanges) < 0) {
                notifications_.reset();
                return;
            }
    }

    void watch(std::string path) {
        PathState state = path_state(path);
        watched_.push_back({std::move(path), state});
    }

    // Watches a folder and its subfolders, and gathers the entry files in them.
    void watch_folder(const std::string& folder, int depth, std::vector<std::string>& entry_files) {
        watch(folder);
        if (!watched_.back().state.exists || depth >= kMaxEntryFolderDepth) return;
        std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
        if (!listing) return;
        while (const dirent* item = ::readdir(listing.get())) {
            std::string_view name = item->d_name;
            if (name == "." || name == "..") continue;
            std::string child = folder + "/" + item->d_name;
            struct stat status {};
            if (::stat(child.c_str(), &status) != 0) continue;
            if (S_ISDIR(status.st_mode))
                watch_folder(child, depth + 1, entry_files);
            else if (name.ends_with(kDesktopSuffix))
                entry_files.push_back(std::move(child));
        }
    }

    // A program that an entry names: found, the file it is; not found, the path it would appear at, when it has one
    // (a bare name would appear in a search-path folder, which is watched).
    void watch_program(const char* program) {
        if (!program || !*program) return;
        GText found(g_find_program_in_path(program));
        if (found)
            watch(found.get());
        else if (g_path_is_absolute(program))
            watch(program);
    }

    // GIO leaves out an entry whose program (TryExec, or the first word of Exec) is missing, and lists it once the
    // program is there: so those programs are watched too.
    void watch_left_out_entry(const std::string& file) {
        watch(file);
        std::unique_ptr<GKeyFile, void (*)(GKeyFile*)> keys(g_key_file_new(), g_key_file_free);
        if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return;
        GText try_exec(
            g_key_file_get_string(keys.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, nullptr));
        watch_program(try_exec.get());
        GText exec(g_key_file_get_string(keys.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
        gchar** words = nullptr;
        if (exec && g_shell_parse_argv(exec.get(), nullptr, &words, nullptr) && words) watch_program(words[0]);
        g_strfreev(words);
    }

    void read() {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::int64_t started = nanoseconds(now);
        watched_.clear();
        // The folders first: a change while the entries are read leaves a state that differs next time.
        std::vector<std::string> entry_files;
        watch_folder(std::string(g_get_user_data_dir()) + "/applications", 0, entry_files);
        for (const gchar* const* data = g_get_system_data_dirs(); data && *data; ++data)
            watch_folder(std::string(*data) + "/applications", 0, entry_files);
        const char* search_path = g_getenv("PATH");
        search_path_ = search_path ? search_path : "";
        for (std::string_view rest = search_path_; !rest.empty();) {
            std::size_t end = rest.find(':');
            if (std::string_view folder = rest.substr(0, end); !folder.empty()) watch(std::string(folder));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }

        std::vector<InstalledApplication> installed;
        for_each_entry([&](GDesktopAppInfo* info) {
            InstalledApplication entry;
            entry.bundle = bundle_of(g_app_info_get_id(G_APP_INFO(info)));
            const char* name = g_app_info_get_name(G_APP_INFO(info));
            entry.name = name ? name : entry.bundle;
            if (const char* executable = g_app_info_get_executable(G_APP_INFO(info))) {
                GText found(g_find_program_in_path(executable));
                entry.executable = canonical(found.get());
                watch_program(executable);
            }
            if (const char* wm_class = g_desktop_app_info_get_startup_wm_class(info)) entry.startup_wm_class = wm_class;
            entry.shown = g_app_info_should_show(G_APP_INFO(info));
            entry.terminal = g_desktop_app_info_get_boolean(info, G_KEY_FILE_DESKTOP_KEY_TERMINAL);
            if (const char* file = g_desktop_app_info_get_filename(info)) {
                watch(file);
                std::erase(entry_files, std::string(file));
            }
            installed.push_back(std::move(entry));
            return true;
        });
        for (const std::string& file : entry_files)
            watch_left_out_entry(file);
        entries_ = std::make_shared<const IndexedEntries>(std::move(installed));

        // A change this recent may not be in what GIO listed yet, or may be followed by another in the same tick.
        settled_ = std::ranges::all_of(watched_, [&](const Watched& item) {
            return started - std::max(item.state.modified, item.state.changed) > kSettleNanoseconds;
        });
        notify_changes();
        // A change made after a path's state was taken but before the kernel watched its folder is seen here.
        if (settled_ && notifications_) settled_ = states_unchanged();
    }

    std::mutex mutex_;
    std::shared_ptr<const IndexedEntries> entries_;
    std::vector<Watched> watched_;
    std::string search_path_;
    bool settled_ = false;
    fw::Fd notifications_; // the kernel's change reports; closed when it cannot report them
};

} // namespace

bool descends_from(pid_t pid, pid_t ancestor) {
    for (int step = 0; step < kMaxLaunchAncestry && pid > 1; ++step) {
        if (pid == ancestor) return true;
        auto parent = parent_process(pid);
        if (!parent) return false;
        pid = *parent;
    }
    return false;
}

std::vector<InstalledApplication> installed_applications() {
    return InstalledEntries::instance().current()->list();
}

std::optional<std::string> window_bundle(const WindowInfo& window, const std::vector<InstalledApplication>& installed) {
    return IndexedEntries(installed).window_bundle(window);
}

namespace {

std::vector<RunningApplication> running_in(const std::vector<WindowInfo>& windows, const IndexedEntries& installed) {
    std::vector<RunningApplication> running;
    std::unordered_set<pid_t> seen;
    for (const WindowInfo& window : windows) {
        // A process is named after its front window; its other windows add nothing.
        if (window.pid <= 0 || !seen.insert(window.pid).second) continue;
        RunningApplication app;
        app.pid = window.pid;
        app.bundle = installed.window_bundle(window);
        if (app.bundle)
            if (const InstalledApplication* entry = installed.entry(*app.bundle)) app.name = entry->name;
        if (app.name.empty()) app.name = !window.class_class.empty() ? window.class_class : window.title;
        running.push_back(std::move(app));
    }
    return running;
}

std::optional<pid_t> process_of(std::string_view bundle, const std::vector<WindowInfo>& windows) {
    for (const RunningApplication& app : running_in(windows, *InstalledEntries::instance().current()))
        if (app.bundle && *app.bundle == bundle) return app.pid;
    return std::nullopt;
}

} // namespace

std::vector<RunningApplication> running_applications() {
    std::vector<WindowInfo> windows = list_windows();
    if (windows.empty()) return {};
    return running_in(windows, *InstalledEntries::instance().current());
}

std::vector<RunningApplication> running_applications(const std::vector<InstalledApplication>& installed) {
    return running_in(list_windows(), IndexedEntries(installed));
}

std::optional<pid_t> running_process(std::string_view bundle) {
    if (auto remembered = CommandReadings::process(bundle)) return *remembered;
    std::vector<WindowInfo> windows = list_windows();
    std::optional<pid_t> pid = windows.empty() ? std::nullopt : process_of(bundle, windows);
    CommandReadings::remember_process(bundle, pid);
    return pid;
}

ApplicationTraits application_traits(std::string_view bundle) {
    ApplicationTraits traits;
    OwnedAppInfo info = find_entry(bundle, false);
    if (!info) return traits;
    traits.installed = true;

    std::vector<std::string> categories = list_items(g_desktop_app_info_get_categories(info.get()));
    auto has_category = [&](std::string_view category) {
        return std::ranges::find(categories, category) != categories.end();
    };
    // The keywords as written, not translated: the user's language must not change the rule.
    GText keywords(g_desktop_app_info_get_string(info.get(), "Keywords"));
    std::vector<std::string> keyword_items = list_items(keywords.get());
    bool secret_store = std::ranges::any_of(keyword_items, [](const std::string& keyword) {
        return std::ranges::any_of(kSecretStoreKeywords,
                                   [&](std::string_view secret) { return equal_ascii_case(keyword, secret); });
    });
    traits.never_automated = std::ranges::any_of(kNeverAutomatedCategories, has_category) ||
                             (has_category(kSettingsCategory) && has_category(kSystemCategory)) || secret_store;

    bool handles_web = false;
    if (const char* const* types = g_app_info_get_supported_types(G_APP_INFO(info.get())))
        for (const char* const* type = types; *type && !handles_web; ++type)
            handles_web = std::ranges::find(kWebAddressTypes, std::string_view(*type)) != std::end(kWebAddressTypes);
    traits.browser = has_category(kBrowserCategory) || handles_web;
    return traits;
}

LaunchOutcome launch_application(std::string_view bundle, std::chrono::milliseconds limit) {
    OwnedAppInfo info = find_entry(bundle, true);
    if (!info) return LaunchOutcome::NotInstalled;

    std::vector<pid_t> started_processes;
    auto on_started = [](GDesktopAppInfo*, GPid pid, gpointer data) {
        static_cast<std::vector<pid_t>*>(data)->push_back(pid);
    };
    GError* error = nullptr;
    // GIO turns the entry's Exec line into an argument vector and spawns it directly.
    gboolean started = g_desktop_app_info_launch_uris_as_manager(
        info.get(), nullptr, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, on_started, &started_processes, &error);
    if (error) g_error_free(error);
    if (!started) return LaunchOutcome::Failed;

    // Running means a window of the started process or of one it started, however that window identifies itself;
    // or, for an application that hands the launch to an instance already running, a window identified as it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<WindowInfo> windows = list_windows();
        bool opened = std::ranges::any_of(windows, [&](const WindowInfo& window) {
            return window.pid > 0 && std::ranges::any_of(started_processes, [&](pid_t started_pid) {
                       return started_pid > 0 && descends_from(window.pid, started_pid);
                   });
        });
        if (opened || (!windows.empty() && process_of(bundle, windows))) return LaunchOutcome::Opened;
        if (std::chrono::steady_clock::now() >= deadline) return LaunchOutcome::StillOpening;
        std::this_thread::sleep_for(kLaunchPollInterval);
    }
}

} // namespace native::desktop
