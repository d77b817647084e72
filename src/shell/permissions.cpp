#include "src/shell/permissions.h"

namespace q0rv {

fw::Result<fw::Acl> built_in_permissions() {
    // Pages of the embedded interface only: a web site shown in the main window is a remote page and gets nothing.
    fw::Capability main_window{
        .identifier = "main-window",
        .windows = {"main"},
        .webviews = {},
        .local = true,
        .remote_urls = {},
        .permissions =
            {
                {"core:default", {}},
                {"deep-link:default", {}},
                {"opener:default", {}},
                // Pressing in a part of the interface marked for dragging moves the window.
                {"core:window:allow-start-dragging", {}},
                // The sign-in link of a connected tool opens in the browser the user picked.
                {"opener:allow-open-url", {.allow = {{"https://*", "Google Chrome"}, {"https://*", "Safari"}}}},
            },
    };
    return fw::Acl::resolve({main_window});
}

} // namespace q0rv
