// The product's own context and interface in a real window: the start page shows the product through the built-in
// app commands, guest mode shows the guest page privately, and child web views sit inside the window.

#include "framework/gtk/app_impl.h"
#include "framework/plugins.h"
#include "interface_files.h"
#include "src/access/policy.h"
#include "src/shell/context.h"
#include "src/shell/dispatch.h"
#include "tests/support/gui.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

using fw::json;
using testing_support::eval_page;
using testing_support::page_invoke;
using testing_support::run_gui;
using testing_support::wait_loaded;

namespace {

// The identifier from the built context is replaced by a generated one, so a test that needs it
// reads it back from app.context() and can't expect a fixed string. Guest mode changes an already
// built context, which is why it comes last.
fw::Context product_context(bool guest) {
    fw::Context context = q0rv::build_context(q0rv_embedded_files());
    context.identifier = testing_support::unique_identifier();
    if (guest) q0rv::apply_guest_mode(context);
    return context;
}

// Registers the product's real command table but no managed state; a test whose command needs
// state adds it to the returned builder before running it.
fw::AppBuilder product_builder() {
    return testing_support::gui_builder(q0rv::command_table());
}

// Polls the page until it sets a ready mark on its body. A missing body or mark gives '', and a
// failed evaluation counts as not ready, so both keep the wait going. Whatever non-empty mark
// appears ends it, so a caller that cares which one must check the value itself.
bool page_ready(fw::App& app, const std::string& label) {
    return testing_support::pump_until([&] {
        auto ready = eval_page(app, label, "return document.body && document.body.dataset.ready || ''");
        return ready && *ready != "";
    });
}

} // namespace

TEST(ProductWindow, StartPageShowsTheProductAndItsVersion) {
    run_gui(product_builder(), product_context(false), [](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        ASSERT_TRUE(page_ready(app, "main"));
        // The wait above accepts any mark, so the exact value is checked here.
        EXPECT_EQ(*eval_page(app, "main", "return document.body.dataset.ready"), "true");
        EXPECT_EQ(*eval_page(app, "main", "return document.getElementById('product-name').textContent"), "Q0RV");
        EXPECT_EQ(*eval_page(app, "main", "return document.getElementById('product-version').textContent"), "2.0.11");
        EXPECT_EQ(*eval_page(app, "main", "return document.getElementById('panel').hidden"), true);
        auto webview = std::static_pointer_cast<fw::gtk::WebviewImpl>(app.webview("main"));
        // The regular window keeps a persistent web view; the guest test expects the opposite.
        EXPECT_FALSE(webkit_web_view_is_ephemeral(webview->view()));
        EXPECT_EQ(page_invoke(app, "main", "plugin:app|identifier", json::object())["ok"], app.context().identifier);
    });
}

TEST(ProductWindow, GuestModeShowsTheGuestPagePrivately) {
    run_gui(product_builder(), product_context(true), [](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        ASSERT_TRUE(page_ready(app, "main"));
        // Comparing the whole address also covers the query that guest mode gives the start page.
        EXPECT_EQ(*eval_page(app, "main", "return location.href"),
                  "q0rv://localhost/index.html?preview=1&panel=tandrel-os");
        EXPECT_EQ(*eval_page(app, "main", "return document.getElementById('panel').dataset.panel"), "tandrel-os");
        auto webview = std::static_pointer_cast<fw::gtk::WebviewImpl>(app.webview("main"));
        EXPECT_TRUE(webkit_web_view_is_ephemeral(webview->view()));
        // The same built-in commands are granted in guest mode.
        EXPECT_EQ(page_invoke(app, "main", "plugin:app|version", json::object()), (json{{"ok", "2.0.11"}}));
    });
}

TEST(ProductWindow, ARecordAnswerReachesThePageInFieldOrder) {
    fw::AppBuilder builder = product_builder();
    // The access command works on this state, and it has to be added before the builder is moved
    // into the run. Being new, it holds no earlier entries, so the answer lists just the one
    // blocked app.
    builder.manage(std::make_shared<q0rv::AccessState>());
    run_gui(std::move(builder), product_context(false), [](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        ASSERT_TRUE(page_ready(app, "main"));
        // The page turns the answer into text itself, because comparing parsed objects could hide
        // a changed key order. Sorted keys would begin with allowed_folders, while the expected
        // text begins with computer.
        auto text = eval_page(app, "main",
                              "return JSON.stringify(await window.__FW__.invoke('access_update', "
                              "{key: 'block_app', value: 'com.example.app'}))");
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, R"({"computer":false,"browser":false,"blocked_apps":["com.example.app"],)"
                         R"("allowed_folders":[],"blocked_folders":[]})");
    });
}

TEST(ChildWebviews, SitInsideTheWindowAtTheirBoundsWithThePageScripts) {
    run_gui(product_builder(), product_context(false), [](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        // The bounds are x 40, y 60, width 300 and height 200, as the size and position checks
        // below confirm.
        auto child = app.add_child_webview({"main", "brisel-page-1", "index.html", {40, 60, 300, 200}, false});
        ASSERT_TRUE(child.has_value()) << child.error();
        EXPECT_EQ((*child)->label(), "brisel-page-1");
        EXPECT_EQ((*(*child)->window())->label(), "main");
        ASSERT_TRUE(wait_loaded(app, "brisel-page-1"));
        ASSERT_TRUE(page_ready(app, "brisel-page-1"));
        // The framework's object and its plug-ins are injected here too.
        EXPECT_EQ(*eval_page(app, "brisel-page-1",
                             "return [typeof window.__FW__.invoke, typeof window.__FW__.plugins.opener.openUrl, "
                             "typeof window.__FW__.plugins.deepLink.getCurrent, "
                             "typeof window.__FW__.plugins.updater.check]"),
                  (json{"function", "function", "function", "function"}));
        // A GTK widget reports a width of 1 until it has been laid out, so this waits for a real
        // size. The result isn't checked: after a timeout the exact comparisons below fail
        // instead.
        testing_support::pump_until([&] {
            auto size = page_invoke(app, "brisel-page-1", "plugin:webview|webview_size", json::object());
            return size.contains("ok") && size["ok"]["width"].get<int>() > 1;
        });
        json size = page_invoke(app, "brisel-page-1", "plugin:webview|webview_size", json::object())["ok"];
        json position = page_invoke(app, "brisel-page-1", "plugin:webview|webview_position", json::object())["ok"];
        EXPECT_EQ(size, (json{{"width", 300}, {"height", 200}}));
        EXPECT_EQ(position, (json{{"x", 40}, {"y", 60}}));
        // Array comparison depends on order: the child is expected before main, although main
        // existed first.
        json all = page_invoke(app, "main", "plugin:webview|get_all_webviews", json::object())["ok"];
        EXPECT_EQ(all, (json{{{"label", "brisel-page-1"}, {"windowLabel", "main"}},
                             {{"label", "main"}, {"windowLabel", "main"}}}));

        ASSERT_TRUE(app.set_webview_bounds("brisel-page-1", {10, 20, 120, 80}));
        // The new size reaches the view through the running loop, so it is polled until it reads
        // 120 by 80.
        ASSERT_TRUE(testing_support::pump_until([&] {
            return page_invoke(app, "brisel-page-1", "plugin:webview|webview_size", json::object())["ok"] ==
                   json{{"width", 120}, {"height", 80}};
        }));
        // Closing takes effect at once: the label is gone without turning the loop, and closing it
        // a second time reports failure.
        ASSERT_TRUE(app.close_webview("brisel-page-1"));
        EXPECT_EQ(app.webview("brisel-page-1"), nullptr);
        EXPECT_FALSE(app.close_webview("brisel-page-1"));
    });
}
