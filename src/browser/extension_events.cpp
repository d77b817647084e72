/*
 * Forwards a native extensions report to the interface as a page event; a null context or webview
 * drops it, and null text is sent empty.
 */
#include "src/browser/extension_events.h"

#include "framework/utf8.h"
#include "src/browser/page_events.h"

namespace q0rv::browser {

extern "C" void send_extensions_status(void* context, const char* json) {
    auto* page = static_cast<PageCallbackContext*>(context);
    if (!page || !page->webview) return;
    emit_page_event(page->webview->app(), kExtensionsEvent,
                    fw::json::array({page->page, fw::lossy_utf8(json ? json : "")}));
}

} // namespace q0rv::browser
