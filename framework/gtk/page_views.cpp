// Browser pages: child web views that show any web site. Each has a content manager of its own without the
// framework's page scripts, and a web context without the framework's schemes, so no page reaches a command. A
// page's store is either a persistent folder shared by every page that names it, or a memory store of its own.

#include "framework/downloads.h"
#include "framework/gtk/app_impl.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <string>
#include <webkit2/webkit2.h>

namespace fw::gtk {

namespace {

constexpr const char* kHandlersKey = "fw-page-handlers";
constexpr const char* kOwnContextKey = "fw-page-context";
constexpr const char* kDownloadReportedKey = "fw-download-reported";
constexpr const char* kDownloadPathKey = "fw-download-path";
constexpr const char* kDecidedAddressKey = "fw-decided-address";
constexpr std::string_view kCookieFile = "cookies.sqlite";

PageHandlers* handlers_of(WebKitWebView* view) {
    return view ? static_cast<PageHandlers*>(g_object_get_data(G_OBJECT(view), kHandlersKey)) : nullptr;
}

std::string request_address(WebKitURIRequest* request) {
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

gboolean on_page_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer) {
    PageHandlers* handlers = handlers_of(view);
    if (!handlers) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE; // the engine decides: show or download
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const std::string address = request_address(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        if (handlers->new_window) handlers->new_window(address);
        return TRUE;
    }
    if (handlers->navigation && handlers->navigation(address)) {
        // WebKit announces the start of a history, link or script navigation while the view still names the address
        // being left; the load's own address is the one decided here, kept until the page's next load event.
        g_object_set_data_full(G_OBJECT(view), kDecidedAddressKey, new std::string(address),
                               [](gpointer kept) { delete static_cast<std::string*>(kept); });
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// Links with a target come as a new-window decision; a script's window.open comes here. Neither opens a window.
GtkWidget* on_page_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
    PageHandlers* handlers = handlers_of(view);
    if (handlers && handlers->new_window)
        handlers->new_window(request_address(webkit_navigation_action_get_request(action)));
    return nullptr;
}

void on_page_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* app = static_cast<AppImpl*>(data);
    // Only a decision made since the page's last load event can be the one of a load that starts now.
    std::unique_ptr<std::string> decided(
        static_cast<std::string*>(g_object_steal_data(G_OBJECT(view), kDecidedAddressKey)));
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    std::string address = uri ? uri : "";
    if (event == WEBKIT_LOAD_STARTED && decided) address = std::move(*decided);
    if (PageHandlers* handlers = handlers_of(view); handlers && handlers->load)
        handlers->load(address, event == WEBKIT_LOAD_STARTED);
    auto webview = app->find_webview(view);
    if (!webview) return;
    if (event == WEBKIT_LOAD_FINISHED)
        webview->finish_load();
    else
        webview->loaded = false;
}

// --- downloads -----------------------------------------------------------------------------------------------------

std::string download_address(WebKitDownload* download) {
    return request_address(webkit_download_get_request(download));
}

// A download reports its end once: a failure is followed by "finished" as well.
void report_download_end(WebKitDownload* download, bool succeeded) {
    if (g_object_get_data(G_OBJECT(download), kDownloadReportedKey)) return;
    g_object_set_data(G_OBJECT(download), kDownloadReportedKey, GINT_TO_POINTER(1));
    PageHandlers* handlers = handlers_of(webkit_download_get_web_view(download));
    if (!handlers || !handlers->download_finished) return;
    std::optional<std::string> path;
    if (const char* reserved = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kDownloadPathKey)))
        path = reserved;
    handlers->download_finished(download_address(download), path, succeeded);
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
    PageHandlers* handlers = handlers_of(webkit_download_get_web_view(download));
    auto folder = downloads_folder();
    auto path = folder ? reserve_download_path(*folder, suggested ? suggested : "") : fail(folder.error());
    if (!path) {
        std::fprintf(stderr, "Download refused: %s\n", path.error().c_str());
        webkit_download_cancel(download);
        return TRUE;
    }
    g_object_set_data_full(G_OBJECT(download), kDownloadPathKey, g_strdup(path->c_str()), g_free);
    // The file was made empty just now for this download: writing over it loses nothing.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, path->c_str());
    if (handlers && handlers->download_started) handlers->download_started(download_address(download), path->string());
    return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
    report_download_end(download, false);
}

void on_download_finished(WebKitDownload* download, gpointer) {
    report_download_end(download, true);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    if (!handlers_of(webkit_download_get_web_view(download))) return;
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// --- stores --------------------------------------------------------------------------------------------------------

WebKitWebContext* new_page_context(WebKitWebsiteDataManager* manager) {
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    return context;
}

// One context per data folder, kept for the life of the process, so every page of a profile shares its store.
WebKitWebContext* persistent_page_context(const std::filesystem::path& folder) {
    static std::map<std::filesystem::path, WebKitWebContext*> contexts;
    if (auto found = contexts.find(folder); found != contexts.end()) return found->second;
    const std::string data = (folder / "data").string();
    const std::string cache = (folder / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    const std::string cookies = (folder / kCookieFile).string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitWebContext* context = new_page_context(manager);
    g_object_unref(manager);
    contexts.emplace(folder, context);
    return context;
}

void release_context_later(gpointer context) {
    // The view may still use its context while it is being finalised.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
            g_object_unref(data);
            return G_SOURCE_REMOVE;
        },
        context, nullptr);
}

} // namespace

Result<std::shared_ptr<Webview>> AppImpl::add_page_webview(const PageWebviewConfig& config) {
    std::shared_ptr<WindowImpl> window = TRY(host_for_new_webview(config.label, config.window_label));
    if (config.data_folder) {
        std::error_code error;
        std::filesystem::create_directories(*config.data_folder, error);
        if (error) return fail(fmt::format("{}: {}", config.data_folder->string(), error.message()));
    }
    WebKitWebContext* context = nullptr;
    bool own_context = false;
    if (config.data_folder) {
        context = persistent_page_context(*config.data_folder);
    } else {
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
        context = new_page_context(manager);
        g_object_unref(manager);
        own_context = true;
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Scripts may ask for windows; every such request becomes a report to the owner and no window.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    if (own_context) g_object_set_data_full(G_OBJECT(view), kOwnContextKey, context, release_context_later);
    g_object_set_data_full(G_OBJECT(view), kHandlersKey, new PageHandlers(config.handlers),
                           [](gpointer data) { delete static_cast<PageHandlers*>(data); });

    auto webview = std::make_shared<WebviewImpl>(*this, config.label, view, window);
    webviews_[config.label] = webview;
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_page_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_page_create), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_page_load_changed), this);

    GtkWidget* widget = GTK_WIDGET(view);
    gtk_overlay_add_overlay(window->overlay(), widget);
    TRY(set_webview_bounds(config.label, config.bounds));
    gtk_widget_show(widget);
    if (!config.url.empty()) webkit_web_view_load_uri(view, config.url.c_str());
    return std::static_pointer_cast<Webview>(webview);
}

} // namespace fw::gtk
