#include "src/access/policy.h"

#include "build_settings.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/fd.h"
#include "framework/url.h"
#include "framework/utf8.h"
#include "native/desktop/desktop.h"
#include "src/shell/consent.h"
#include "src/shell/main_window.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unicode/ustring.h>
#include <unistd.h>
#include <utility>

namespace q0rv {

namespace {

// Diagnostics on standard error begin with this.
constexpr std::string_view kReportPrefix = "Q0RV access policy: ";

// Refusals of the commands.
constexpr std::string_view kMainWindowOnly = "Access settings are available only in the Q0RV window.";
constexpr std::string_view kInvalidSwitch = "Invalid switch value";
constexpr std::string_view kAccessNotEnabled = "Access was not enabled.";
constexpr std::string_view kChooseApp = "Choose an app";
constexpr std::string_view kInvalidAppIdentifier = "Invalid app identifier";
constexpr std::string_view kChooseFolder = "Choose a folder";
constexpr std::string_view kFolderNotFile = "Choose a folder, not a file.";
constexpr std::string_view kUnknownSetting = "Unknown access setting";
constexpr std::string_view kListTooLong = "Keep each access list under 100 entries.";
constexpr std::string_view kUnknownFileOperation = "Unknown file operation";
constexpr std::string_view kFileAccessCancelled = "File access cancelled.";
constexpr std::string_view kChooseTextFile = "Choose a text file.";
constexpr std::string_view kCouldNotVerify = "Could not verify the opened file";
constexpr std::string_view kFileTooLarge = "Choose a text file smaller than 64 KB.";
constexpr std::string_view kNotUtf8Text = "Only UTF-8 text files can be previewed.";

// Consent texts.
constexpr std::string_view kEnableTitle = "Enable Q0RV app access?";
constexpr std::string_view kEnableMessage =
    "Q0RV will be able to inspect controls in apps you select. Every inspection and action still asks for approval. "
    "Blocked apps remain inaccessible.";
constexpr std::string_view kFileTitle = "Read local files?";

// The settings page shows every list whole, and the rules walk them on every use.
constexpr std::size_t kMaxListEntries = 100;
constexpr std::size_t kMaxBundleBytes = 200;
// A listing is a preview: large folders are shown in part rather than read whole.
constexpr std::size_t kMaxListedEntries = 200;
// The preview shows small text files only; one byte more than the limit tells an over-long file apart.
constexpr std::size_t kMaxPreviewBytes = 65'536;

constexpr std::string_view kListAction = "list";
constexpr std::string_view kReadAction = "read";

// Stores of mail, messaging and notes applications whose files stay closed while the application is blocked, each
// under the base folder the application keeps it in. An application known by several entry ids has a row for each.
// The first rows keep the identifiers and home-folder stores that policies and the Messages reader already use: the
// Messages store is the very database that reader opens.
enum class StoreBase { Home, DataHome, ConfigHome, CacheHome };
struct StoreFolder {
    StoreBase base;
    std::string_view path; // relative to the base; empty in unused slots
};
struct ProtectedStore {
    std::string_view bundle;
    std::array<StoreFolder, 3> folders;
};
constexpr ProtectedStore kProtectedStores[] = {
    {"com.apple.mail",
     {{{StoreBase::Home, "Library/Mail"},
       {StoreBase::Home, "Library/Containers/com.apple.mail"},
       {StoreBase::Home, "Library/Group Containers/group.com.apple.mail"}}}},
    {"com.apple.MobileSMS",
     {{{StoreBase::Home, "Library/Messages"}, {StoreBase::Home, "Library/Containers/com.apple.iChat"}}}},
    {"com.apple.Notes",
     {{{StoreBase::Home, "Library/Group Containers/group.com.apple.notes"},
       {StoreBase::Home, "Library/Containers/com.apple.Notes"}}}},
    {"net.whatsapp.WhatsApp",
     {{{StoreBase::Home, "Library/Group Containers/group.net.whatsapp.WhatsApp.shared"},
       {StoreBase::Home, "Library/Containers/net.whatsapp.WhatsApp"}}}},
    {"org.gnome.Evolution",
     {{{StoreBase::DataHome, "evolution"}, {StoreBase::ConfigHome, "evolution"}, {StoreBase::CacheHome, "evolution"}}}},
    {"thunderbird", {{{StoreBase::Home, ".thunderbird"}}}},
    {"org.mozilla.Thunderbird", {{{StoreBase::Home, ".thunderbird"}}}},
    {"net.thunderbird.Thunderbird", {{{StoreBase::Home, ".thunderbird"}}}},
    {"org.gnome.Geary",
     {{{StoreBase::DataHome, "geary"}, {StoreBase::ConfigHome, "geary"}, {StoreBase::CacheHome, "geary"}}}},
    {"claws-mail", {{{StoreBase::Home, ".claws-mail"}, {StoreBase::Home, "Mail"}}}},
    {"org.kde.kmail2", {{{StoreBase::DataHome, "local-mail"}, {StoreBase::DataHome, "kmail2"}}}},
    {"signal-desktop", {{{StoreBase::ConfigHome, "Signal"}}}},
    {"org.signal.Signal", {{{StoreBase::ConfigHome, "Signal"}}}},
    {"org.telegram.desktop", {{{StoreBase::DataHome, "TelegramDesktop"}}}},
    {"telegram-desktop", {{{StoreBase::DataHome, "TelegramDesktop"}}}},
    {"im.riot.Riot", {{{StoreBase::ConfigHome, "Element"}}}},
    {"element-desktop", {{{StoreBase::ConfigHome, "Element"}}}},
    {"pidgin", {{{StoreBase::Home, ".purple"}}}},
    {"org.gnome.Notes", {{{StoreBase::DataHome, "bijiben"}}}},
    {"org.gnome.Gnote", {{{StoreBase::DataHome, "gnote"}, {StoreBase::ConfigHome, "gnote"}}}},
    {"gnote", {{{StoreBase::DataHome, "gnote"}, {StoreBase::ConfigHome, "gnote"}}}},
};

constexpr std::string_view kComputerKey = "computer";
constexpr std::string_view kBrowserKey = "browser";
constexpr std::string_view kBlockedAppsKey = "blocked_apps";
constexpr std::string_view kAllowedFoldersKey = "allowed_folders";
constexpr std::string_view kBlockedFoldersKey = "blocked_folders";

std::string system_error_text(int error) {
    return std::system_category().message(error);
}

// Full Unicode lower-case mapping (a letter may become several), independent of the user's locale.
std::string lower_case(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    u_strFromUTF8WithSub(nullptr, 0, &units, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return text;
    std::u16string wide(static_cast<std::size_t>(units), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(wide.data(), units, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    if (U_FAILURE(status)) return text;

    status = U_ZERO_ERROR;
    int32_t lowered_units = u_strToLower(nullptr, 0, wide.data(), units, "", &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return text;
    std::u16string lowered(static_cast<std::size_t>(lowered_units), u'\0');
    status = U_ZERO_ERROR;
    u_strToLower(lowered.data(), lowered_units, wide.data(), units, "", &status);
    if (U_FAILURE(status)) return text;

    status = U_ZERO_ERROR;
    int32_t bytes = 0;
    u_strToUTF8(nullptr, 0, &bytes, lowered.data(), lowered_units, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return text;
    std::string result(static_cast<std::size_t>(bytes), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(result.data(), bytes, nullptr, lowered.data(), lowered_units, &status);
    if (U_FAILURE(status)) return text;
    return result;
}

// ---- files ----

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

struct MallocFree {
    void operator()(char* text) const { std::free(text); }
};
using MallocText = std::unique_ptr<char, MallocFree>;

fw::Fd open_file(const std::string& path, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fw::Fd(fd);
}

// Reads until the end of the file or until `limit` bytes are in; the system's error text on a failed read.
fw::Result<std::string> read_up_to(int fd, std::size_t limit) {
    std::string bytes;
    std::array<char, 16384> buffer{};
    while (bytes.size() < limit) {
        std::size_t wanted = std::min(buffer.size(), limit - bytes.size());
        ssize_t got = ::read(fd, buffer.data(), wanted);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fw::fail(system_error_text(errno));
        }
        if (got == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return bytes;
}

fw::Result<> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fw::fail(system_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

fw::Result<> flush_to_disk(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return fw::fail(system_error_text(errno));
    }
    return {};
}

// Absolute, every link and "." or ".." resolved, and existing. A text holding NUL names no file: it would be cut
// short at the NUL and resolve a different path.
std::optional<std::string> canonical(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    MallocText resolved(::realpath(std::string(path).c_str(), nullptr));
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool is_folder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// $HOME when it is set and UTF-8 text.
std::optional<std::string> home_folder() {
    const char* home = std::getenv("HOME");
    if (!home || !fw::valid_utf8(home)) return std::nullopt;
    return std::string(home);
}

// A base folder of the stores. The XDG variables count when they hold an absolute path, else their defaults under
// the home folder apply; without a usable home folder those defaults do not exist, and no store under them matches.
std::optional<std::filesystem::path> store_base(StoreBase base) {
    auto from_environment = [](const char* variable,
                               std::string_view fallback) -> std::optional<std::filesystem::path> {
        const char* value = std::getenv(variable);
        if (value && value[0] == '/' && fw::valid_utf8(value)) return std::filesystem::path(value);
        std::optional<std::string> home = home_folder();
        if (!home || !home->starts_with('/')) return std::nullopt;
        return std::filesystem::path(*home) / fallback;
    };
    switch (base) {
    case StoreBase::Home: {
        std::optional<std::string> home = home_folder();
        if (!home || !home->starts_with('/')) return std::nullopt;
        return std::filesystem::path(*home);
    }
    case StoreBase::DataHome:
        return from_environment("XDG_DATA_HOME", ".local/share");
    case StoreBase::ConfigHome:
        return from_environment("XDG_CONFIG_HOME", ".config");
    case StoreBase::CacheHome:
        return from_environment("XDG_CACHE_HOME", ".cache");
    }
    return std::nullopt;
}

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.starts_with('/')) parts.push_back("/");
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(at, end - at);
        // "." means nothing inside a path; only a leading one says the path is relative to here.
        if (!part.empty() && (part != "." || parts.empty())) parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

// ---- the policy record ----

fw::Result<bool> read_switch(const fw::json& value) {
    if (!value.is_boolean()) return fw::fail(std::string(kPolicyUnreadable));
    return value.get<bool>();
}

fw::Result<std::vector<std::string>> read_list(const fw::json& value) {
    if (!value.is_array()) return fw::fail(std::string(kPolicyUnreadable));
    std::vector<std::string> entries;
    entries.reserve(value.size());
    for (const fw::json& entry : value) {
        if (!entry.is_string()) return fw::fail(std::string(kPolicyUnreadable));
        entries.push_back(entry.get<std::string>());
    }
    return entries;
}

bool has_entry(const std::vector<std::string>& list, std::string_view entry) {
    return std::ranges::find(list, entry) != list.end();
}

// ---- the commands ----

fw::Result<> check_main_window(const fw::Call& call) {
    if (!call.webview) return fw::fail(std::string(kMainWindowOnly));
    std::string address = TRY(call.webview->url());
    auto url = fw::Url::parse(address);
    if (!url || !allowed_origin(call.webview->label(), *url)) return fw::fail(std::string(kMainWindowOnly));
    return {};
}

fw::json running_apps() {
    MallocText listed(quorv_desktop_running_applications());
    if (!listed) return fw::json::array();
    auto parsed = fw::parse_json_strict(listed.get());
    return sorted_applications(parsed ? *parsed : fw::json::array());
}

fw::Result<fw::json> access_status(fw::Call& call) {
    AccessCommandStart started = TRY(start_access_command(call));
    fw::json status = fw::json::object();
    status["policy"] = started.policy.to_dynamic();
    status["accessibility"] = quorv_desktop_accessibility_trusted();
    status["apps"] = running_apps();
    return status;
}

bool valid_bundle_identifier(std::string_view bundle) {
    if (bundle.size() > kMaxBundleBytes) return false;
    if (bundle.find('.') == std::string_view::npos) return false;
    return std::ranges::all_of(bundle, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

fw::Result<> set_switch(bool& target, const fw::json& value) {
    if (!value.is_boolean()) return fw::fail(std::string(kInvalidSwitch));
    bool on = value.get<bool>();
    if (on && !confirm(kEnableTitle, kEnableMessage)) return fw::fail(std::string(kAccessNotEnabled));
    target = on;
    return {};
}

fw::Result<std::string> bundle_value(const fw::json& value) {
    if (!value.is_string()) return fw::fail(std::string(kChooseApp));
    std::string bundle = value.get<std::string>();
    if (!valid_bundle_identifier(bundle)) return fw::fail(std::string(kInvalidAppIdentifier));
    return bundle;
}

fw::Result<> add_folder(std::vector<std::string>& list, const fw::json& value) {
    if (!value.is_string()) return fw::fail(std::string(kChooseFolder));
    std::string folder = TRY(expanded(value.get<std::string>())).string();
    if (!is_folder(folder)) return fw::fail(std::string(kFolderNotFile));
    // The file holds text; a folder whose path is not UTF-8 could not be written into it.
    if (!fw::valid_utf8(folder)) return fw::fail(std::string(kInvalidPath));
    bool present = std::ranges::any_of(list, [&](const std::string& entry) { return same_path(entry, folder); });
    if (!present) list.push_back(std::move(folder));
    return {};
}

fw::Result<> remove_folder(std::vector<std::string>& list, const fw::json& value) {
    if (!value.is_string()) return fw::fail(std::string(kChooseFolder));
    std::string folder = value.get<std::string>();
    std::erase_if(list, [&](const std::string& entry) { return same_path(entry, folder); });
    return {};
}

fw::Result<> apply_change(Policy& policy, std::string_view key, const fw::json& value) {
    if (key == "computer") return set_switch(policy.computer, value);
    if (key == "browser") return set_switch(policy.browser, value);
    if (key == "block_app") {
        std::string bundle = TRY(bundle_value(value));
        if (!has_entry(policy.blocked_apps, bundle)) policy.blocked_apps.push_back(std::move(bundle));
        return {};
    }
    if (key == "unblock_app") {
        std::string bundle = TRY(bundle_value(value));
        std::erase(policy.blocked_apps, bundle);
        return {};
    }
    if (key == "allow_folder") return add_folder(policy.allowed_folders, value);
    if (key == "block_folder") return add_folder(policy.blocked_folders, value);
    if (key == "remove_allowed_folder") return remove_folder(policy.allowed_folders, value);
    if (key == "remove_blocked_folder") return remove_folder(policy.blocked_folders, value);
    return fw::fail(std::string(kUnknownSetting));
}

// A list may not grow past the limit. A list that is already longer (a file edited by hand) may still shrink or stay
// as it is, so the user can always turn access off or unblock an application.
fw::Result<> check_list_limits(const Policy& before, const Policy& after) {
    auto grew_too_long = [](const std::vector<std::string>& old_list, const std::vector<std::string>& new_list) {
        return new_list.size() > kMaxListEntries && new_list.size() > old_list.size();
    };
    if (grew_too_long(before.blocked_apps, after.blocked_apps) ||
        grew_too_long(before.allowed_folders, after.allowed_folders) ||
        grew_too_long(before.blocked_folders, after.blocked_folders))
        return fw::fail(std::string(kListTooLong));
    return {};
}

fw::Result<fw::ordered_json> access_update(fw::Call& call) {
    fw::Args args(call);
    std::string key = TRY(args.string("key"));
    fw::json value = TRY(args.any("value"));

    AccessCommandStart started = TRY(start_access_command(call));
    Policy policy = started.policy;
    TRY(apply_change(policy, key, value));
    TRY(check_list_limits(started.policy, policy));
    TRY(save_policy(started.policy_file, policy));
    // The answer form: the five members in declared order.
    return policy.to_json();
}

fw::Result<fw::json> list_folder(const std::filesystem::path& target, const Policy& policy) {
    Directory directory(::opendir(target.c_str()));
    if (!directory) return fw::fail(system_error_text(errno));
    fw::json entries = fw::json::array();
    for (std::size_t seen = 0; seen < kMaxListedEntries;) {
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (!entry) {
            if (errno != 0) return fw::fail(system_error_text(errno));
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        ++seen;
        auto checked = checked_file(target / std::string(name), policy);
        if (!checked) continue;
        entries.push_back(fw::json{{"folder", is_folder(checked->string())},
                                   {"name", fw::lossy_utf8(name)},
                                   {"path", fw::lossy_utf8(checked->string())}});
    }
    return fw::json{{"entries", std::move(entries)}};
}

// The path of the file an open descriptor refers to, as the system reports it.
std::optional<std::string> opened_path(int fd) {
    std::array<char, PATH_MAX + 1> buffer{};
    std::string link = fmt::format("/proc/self/fd/{}", fd);
    ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

fw::Result<fw::json> read_text_file(const std::filesystem::path& target, const Policy& policy) {
    // A link swapped in as the last component is not followed, and opening never waits: a named pipe would otherwise
    // hold the command until some writer came along.
    fw::Fd file = open_file(target.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) return fw::fail(system_error_text(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return fw::fail(system_error_text(errno));
    if (!S_ISREG(info.st_mode)) return fw::fail(std::string(kChooseTextFile));

    // The rules are applied once more, to the file that is actually open.
    std::optional<std::string> opened = opened_path(file.get());
    if (!opened) return fw::fail(std::string(kCouldNotVerify));
    if (!fw::valid_utf8(*opened)) return fw::fail(std::string(kInvalidPath));
    TRY(checked_file(*opened, policy));

    std::string bytes = TRY(read_up_to(file.get(), kMaxPreviewBytes + 1));
    file.close();
    if (bytes.size() > kMaxPreviewBytes) return fw::fail(std::string(kFileTooLarge));
    if (!fw::valid_utf8(bytes)) return fw::fail(std::string(kNotUtf8Text));
    return fw::json{{"path", fw::lossy_utf8(target.string())}, {"text", std::move(bytes)}};
}

fw::Result<fw::json> access_file(fw::Call& call) {
    fw::Args args(call);
    std::string typed_path = TRY(args.string("path"));
    std::string action = TRY(args.string("action"));

    AccessCommandStart started = TRY(start_access_command(call));
    std::filesystem::path expanded_path = TRY(expanded(typed_path));
    std::filesystem::path target = TRY(checked_file(expanded_path, started.policy));
    if (action != kListAction && action != kReadAction) return fw::fail(std::string(kUnknownFileOperation));
    std::string message = fmt::format("Allow Q0RV to {}: {}? No data is uploaded by this action.", action,
                                      fw::lossy_utf8(target.string()));
    if (!confirm(kFileTitle, message)) return fw::fail(std::string(kFileAccessCancelled));
    if (action == kListAction) return list_folder(target, started.policy);
    return read_text_file(target, started.policy);
}

} // namespace

// ---- Policy ----

fw::Result<Policy> Policy::from_json(const fw::json& value) {
    if (!value.is_object()) return fw::fail(std::string(kPolicyUnreadable));
    Policy policy;
    for (const auto& [name, member] : value.items()) {
        if (name == kComputerKey)
            policy.computer = TRY(read_switch(member));
        else if (name == kBrowserKey)
            policy.browser = TRY(read_switch(member));
        else if (name == kBlockedAppsKey)
            policy.blocked_apps = TRY(read_list(member));
        else if (name == kAllowedFoldersKey)
            policy.allowed_folders = TRY(read_list(member));
        else if (name == kBlockedFoldersKey)
            policy.blocked_folders = TRY(read_list(member));
        else
            return fw::fail(std::string(kPolicyUnreadable));
    }
    return policy;
}

namespace {
// The same five members either way; only the order the JSON type keeps them in differs.
template <class Json> Json policy_record(const Policy& policy) {
    Json record = Json::object();
    record[kComputerKey] = policy.computer;
    record[kBrowserKey] = policy.browser;
    record[kBlockedAppsKey] = policy.blocked_apps;
    record[kAllowedFoldersKey] = policy.allowed_folders;
    record[kBlockedFoldersKey] = policy.blocked_folders;
    return record;
}
} // namespace

fw::ordered_json Policy::to_json() const {
    return policy_record<fw::ordered_json>(*this);
}

fw::json Policy::to_dynamic() const {
    return policy_record<fw::json>(*this);
}

fw::Result<std::string> Policy::file_text() const {
    for (const auto* list : {&blocked_apps, &allowed_folders, &blocked_folders})
        for (const std::string& entry : *list)
            if (!fw::valid_utf8(entry)) return fw::fail(std::string(kInvalidPath));
    return to_json().dump(2);
}

std::string Policy::answer_text() const {
    return fw::to_text(to_json());
}

fw::Result<Policy> parse_policy(std::string_view bytes) {
    // The JSON reader would skip a byte-order mark silently, and it takes a NUL byte for the end of the text; valid
    // JSON holds neither.
    if (bytes.starts_with("\xEF\xBB\xBF") || bytes.find('\0') != std::string_view::npos)
        return fw::fail(std::string(kPolicyUnreadable));
    auto parsed = fw::parse_json_strict(bytes);
    if (!parsed) return fw::fail(std::string(kPolicyUnreadable));
    return Policy::from_json(*parsed);
}

// ---- the policy file ----

fw::Result<std::filesystem::path> policy_path(const fw::App& app) {
    std::filesystem::path folder = TRY(app.config_dir());
    return folder / kPolicyFileName;
}

fw::Result<Policy> load_policy(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return Policy{};
    // Only a regular file can hold a policy. A named pipe, a device or a socket in its place would hold the reader
    // (the access commands run on the main thread) or feed it endless bytes; a folder gives the system's own text.
    auto holds_policy = [](const struct stat& status) { return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode); };
    if (!holds_policy(info)) return fw::fail(std::string(kPolicyUnreadable));
    // Opening never waits, whatever has taken the file's place since.
    fw::Fd file = open_file(path.string(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) return fw::fail(system_error_text(errno));
    if (::fstat(file.get(), &info) != 0) return fw::fail(system_error_text(errno));
    if (!holds_policy(info)) return fw::fail(std::string(kPolicyUnreadable));
    std::string bytes = TRY(read_up_to(file.get(), std::numeric_limits<std::size_t>::max()));
    return parse_policy(bytes);
}

namespace {

// The process's file mode mask, read without changing it: setting it to learn it would leave every file another
// thread creates in that moment open to all. Where it cannot be read, files stay private to the user.
mode_t process_umask() {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) return 077;
    mode_t mask = 077;
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value & 0777);
            break;
        }
    }
    std::fclose(status);
    return mask;
}

} // namespace

fw::Result<> save_policy(const std::filesystem::path& path, const Policy& policy) {
    std::filesystem::path folder = path.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fw::fail(error.message());
    std::string text = TRY(policy.file_text());

    // Each save writes a temporary file of its own: two instances (a normal and a guest window) may save at once,
    // and a shared name would let one rename the other's half-written bytes into place.
    std::string temporary = (folder / kPolicyTemporaryPrefix).string() + "XXXXXX";
    fw::Fd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file) return fw::fail(system_error_text(errno));
    auto written = [&]() -> fw::Result<> {
        // mkostemp creates the file private; the policy keeps the mode a plain new file would have.
        if (::fchmod(file.get(), 0666 & ~process_umask()) != 0) return fw::fail(system_error_text(errno));
        TRY(write_all(file.get(), text));
        // The content must be on disk before the rename makes it the policy, or a crash could leave an empty file.
        TRY(flush_to_disk(file.get()));
        if (file.close() != 0) return fw::fail(system_error_text(errno));
        if (::rename(temporary.c_str(), path.c_str()) != 0) return fw::fail(system_error_text(errno));
        return {};
    }();
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }

    // The rename is the commit: from here on the new policy is in force, and the save has succeeded. The rename
    // itself lives in the folder and is durable once the folder is flushed; a failure of that flush cannot be undone
    // and is only reported.
    fw::Fd directory = open_file(folder.empty() ? std::string(".") : folder.string(), O_RDONLY | O_DIRECTORY);
    fw::Result<> flushed = directory ? flush_to_disk(directory.get()) : fw::fail(system_error_text(errno));
    if (!flushed) {
        std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kReportPrefix.size()), kReportPrefix.data(),
                     flushed.error().c_str());
        std::fflush(stderr);
    }
    return {};
}

// ---- rules ----

fw::Result<std::filesystem::path> expanded(std::string_view typed) {
    std::string path(typed);
    if (typed.starts_with("~/")) {
        std::optional<std::string> home = home_folder();
        if (!home) return fw::fail(std::string(kHomeUnavailable));
        path = (std::filesystem::path(*home) / typed.substr(2)).string();
    }
    std::optional<std::string> resolved = canonical(path);
    if (!resolved) return fw::fail(std::string(kChooseExisting));
    return std::filesystem::path(*resolved);
}

EntryTraits entry_traits(std::string_view bundle) {
    // The identifier goes to the desktop as C text; one holding NUL could only name a different entry.
    if (bundle.find('\0') != std::string_view::npos) return {};
    MallocText answer(quorv_desktop_application_traits(std::string(bundle).c_str()));
    std::optional<fw::json> parsed;
    if (answer)
        if (auto read = fw::parse_json_strict(answer.get())) parsed = std::move(*read);
    auto flag = [&](std::string_view key) -> std::optional<bool> {
        if (!parsed || !parsed->is_object()) return std::nullopt;
        auto found = parsed->find(key);
        if (found == parsed->end() || !found->is_boolean()) return std::nullopt;
        return found->get<bool>();
    };
    std::optional<bool> browser = flag("browser");
    std::optional<bool> never_automated = flag("neverAutomated");
    // Without an answer nothing is known about the application, so it is not driven.
    if (!browser || !never_automated) return EntryTraits{false, true};
    return EntryTraits{*browser, *never_automated};
}

fw::Result<> app_allowed(std::string_view bundle, const Policy& policy, const EntryTraits& entry) {
    if (has_entry(policy.blocked_apps, bundle)) return fw::fail(std::string(kAppBlocked));
    if (!policy.computer) return fw::fail(std::string(kComputerAccessOff));
    bool browser = entry.browser || std::ranges::find(kBrowserBundles, bundle) != std::end(kBrowserBundles);
    if (browser && !policy.browser) return fw::fail(std::string(kBrowserAccessOff));
    if (entry.never_automated ||
        std::ranges::find(kNeverAutomatedBundles, bundle) != std::end(kNeverAutomatedBundles) ||
        bundle == build::kIdentifier)
        return fw::fail(std::string(kNeverAutomated));
    return {};
}

fw::Result<> app_allowed(std::string_view bundle, const Policy& policy) {
    // The policy's own refusals come first and need no desktop.
    if (has_entry(policy.blocked_apps, bundle)) return fw::fail(std::string(kAppBlocked));
    if (!policy.computer) return fw::fail(std::string(kComputerAccessOff));
    return app_allowed(bundle, policy, entry_traits(bundle));
}

fw::Result<> automation_allowed(const fw::App& app, std::string_view bundle) {
    Policy policy = TRY(load_policy(TRY(policy_path(app))));
    return app_allowed(bundle, policy);
}

bool path_starts_with(std::string_view path, std::string_view prefix) {
    auto path_parts = path_components(path);
    auto prefix_parts = path_components(prefix);
    return prefix_parts.size() <= path_parts.size() &&
           std::equal(prefix_parts.begin(), prefix_parts.end(), path_parts.begin());
}

bool same_path(std::string_view left, std::string_view right) {
    return path_components(left) == path_components(right);
}

fw::Result<std::filesystem::path> checked_visible_document(const std::filesystem::path& path, const Policy& policy) {
    std::optional<std::string> resolved = canonical(path.native());
    if (!resolved) return fw::fail(std::string(kUnresolvable));

    for (const std::string& blocked : policy.blocked_folders)
        if (path_starts_with(*resolved, blocked)) return fw::fail(std::string(kFolderBlocked));

    for (const ProtectedStore& store : kProtectedStores) {
        if (!has_entry(policy.blocked_apps, store.bundle)) continue;
        for (const StoreFolder& folder : store.folders) {
            if (folder.path.empty()) continue;
            std::optional<std::filesystem::path> base = store_base(folder.base);
            if (base && path_starts_with(*resolved, (*base / folder.path).native()))
                return fw::fail(std::string(kAppFilesBlocked));
        }
    }

    auto components = path_components(*resolved);
    for (const std::string& bundle : policy.blocked_apps)
        if (std::ranges::find(components, std::string_view(bundle)) != components.end())
            return fw::fail(std::string(kAppDataBlocked));

    return std::filesystem::path(*resolved);
}

fw::Result<std::filesystem::path> checked_file(const std::filesystem::path& path, const Policy& policy) {
    std::filesystem::path resolved = TRY(checked_visible_document(path, policy));
    bool allowed = std::ranges::any_of(
        policy.allowed_folders, [&](const std::string& folder) { return path_starts_with(resolved.native(), folder); });
    if (!allowed) return fw::fail(std::string(kNotInAllowedFolder));
    return resolved;
}

// ---- the running applications ----

fw::json sorted_applications(const fw::json& listed) {
    struct Entry {
        std::string bundle;
        std::string name;
        std::string key;
    };
    std::vector<Entry> entries;
    if (listed.is_array()) {
        for (const fw::json& application : listed) {
            if (!application.is_object()) continue;
            auto bundle = application.find("bundle");
            if (bundle == application.end() || !bundle->is_string()) continue;
            auto name = application.find("name");
            Entry entry;
            entry.bundle = bundle->get<std::string>();
            entry.name = name != application.end() && name->is_string() ? name->get<std::string>() : entry.bundle;
            entry.key = lower_case(entry.name);
            entries.push_back(std::move(entry));
        }
    }
    std::ranges::stable_sort(entries, std::less<>(), &Entry::key);
    fw::json apps = fw::json::array();
    for (const Entry& entry : entries)
        apps.push_back(fw::json{{"bundle", entry.bundle}, {"name", entry.name}});
    return apps;
}

// ---- commands ----

fw::Result<AccessCommandStart> start_access_command(const fw::Call& call) {
    TRY(check_main_window(call));
    fw::App& app = call.webview->app();
    auto guard = TRY(app.state<AccessState>().lock.lock(kAccessBusy));
    std::filesystem::path file = TRY(policy_path(app));
    Policy policy = TRY(load_policy(file));
    return AccessCommandStart{std::move(guard), std::move(file), std::move(policy)};
}

std::vector<CommandRow> access_commands() {
    return {
        {"access_status", SyncCommand(access_status)},
        {"access_update", SyncRecordCommand(access_update)},
        {"access_file", SyncCommand(access_file)},
    };
}

} // namespace q0rv
