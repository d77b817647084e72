/*
 * Watches a web view's policy decisions and passes on the status of the page's own response
 * without settling the decision. One Observer hangs on the view under kObserverKey, and that entry
 * owns it: replacing it, clearing it or destroying the view runs destroy_observer, which
 * disconnects the handler and releases the context.
 */
#include "native/browser/http_status.h"

#include <webkit2/webkit2.h>

namespace {

constexpr const char* kObserverKey = "brisel-http-status-observer";

struct Observer {
    // Borrowed: the view owns the observer, so a reference held here would keep the view alive.
    WebKitWebView* view;
    gulong handler = 0;
    void* context;
    brisel_http_status_report report;
    brisel_context_release release;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Subframes ask for response decisions too; without this test their statuses would be taken
    // for the page's.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    const char* address = webkit_uri_response_get_uri(response);
    const guint status = webkit_uri_response_get_status_code(response);
    // Only HTTP responses carry a status; other schemes answer 0.
    if (!address || !*address || status == 0) return FALSE;
    auto* observer = static_cast<Observer*>(data);
    observer->report(observer->context, address, static_cast<uint16_t>(status));
    return FALSE; // the page's own rules decide
}

void destroy_observer(gpointer data) {
    auto* observer = static_cast<Observer*>(data);
    // The handler goes before the observer it points to. While the view is being destroyed its
    // handlers may already be gone, and disconnecting an unknown id makes GLib warn, hence the
    // test.
    if (observer->handler && g_signal_handler_is_connected(observer->view, observer->handler))
        g_signal_handler_disconnect(observer->view, observer->handler);
    if (observer->release) observer->release(observer->context);
    delete observer;
}

} // namespace

extern "C" void brisel_observe_http_status(void* view, void* context, brisel_http_status_report report,
                                           brisel_context_release release) {
    auto* web_view = WEBKIT_WEB_VIEW(view);
    auto* observer = new Observer{web_view, 0, context, report, release};
    observer->handler = g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), observer);
    // Setting the key destroys the observer installed before.
    g_object_set_data_full(G_OBJECT(web_view), kObserverKey, observer, destroy_observer);
}

extern "C" void brisel_stop_observing_http_status(void* view) {
    g_object_set_data(G_OBJECT(view), kObserverKey, nullptr);
}
