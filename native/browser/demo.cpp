/*
 * Runs a sign-in rehearsal whose state hangs on the view itself: the page's HTML under one key,
 * the imported sample login under another. An import has to come before a fill, which hands the
 * stored login to the page script; a failed import or a reset drops it again. The actions report
 * back through write_status.
 */
#include "native/browser/demo.h"

#include "build_settings.h"
#include "native/browser/logins.h"
#include "native/browser/site_tools_page.h"

#include <glib-object.h>
#include <string_view>

namespace native::browser {

std::string demo_origin() {
    // Compared as plain text with what site_origin gives, which is lower case, so the host setting
    // has to be lower case too.
    return "https://" + std::string(q0rv::build::kDemoHost);
}

std::string demo_base_address() {
    return demo_origin() + "/";
}

} // namespace native::browser

namespace {

using namespace native::browser;

constexpr std::string_view kReady = "Ready to import the sample login.";
constexpr std::string_view kNotImported = "The sample login could not be imported.";
constexpr std::string_view kImportFirst = "Import the test CSV first.";
constexpr std::string_view kFilled = "Both fields are filled. Choose Check test login.";
constexpr std::string_view kNotFilled = "Could not fill the test form.";
// Goes through the prototype because a control named "reset" would hide the form's own method.
constexpr const char* kResetScript = "HTMLFormElement.prototype.reset.call(document.querySelector('form'));";

void forget_sample(void* view) {
    // Storing null runs the deleter registered with the login, so the object is freed here.
    g_object_set_data(G_OBJECT(view), kSampleLoginKey, nullptr);
}

} // namespace

extern "C" void brisel_demo_load(void* view, const char* html) {
    g_object_set_data_full(G_OBJECT(view), kDemoHtmlKey, new std::string(html),
                           [](gpointer kept) { delete static_cast<std::string*>(kept); });
    reload_page(view);
}

extern "C" void brisel_demo_action(void* view, const char* action_text, const char* csv) {
    // An address without an HTTPS origin gives an empty optional, which equals no string, so it is
    // ignored as well.
    if (site_origin(page_address(view)) != demo_origin()) return;
    const std::string_view action(action_text);
    if (action == "import") {
        std::vector<Login> found = matching_logins(csv, demo_origin());
        if (found.empty()) {
            forget_sample(view);
            write_status(view, std::string(kNotImported));
            return;
        }
        // Only the first matching row is kept; a login stored earlier is deleted by its own
        // deleter.
        g_object_set_data_full(G_OBJECT(view), kSampleLoginKey, new Login(found.front()),
                               [](gpointer kept) { delete static_cast<Login*>(kept); });
        write_status(view, "Imported " + std::string(q0rv::build::kDemoEmail) + " from the test CSV.");
    } else if (action == "reset") {
        forget_sample(view);
        call_page_function(view, kResetScript, {}, nullptr);
        write_status(view, std::string(kReady));
    } else if (action == "fill") {
        const auto* sample = static_cast<const Login*>(g_object_get_data(G_OBJECT(view), kSampleLoginKey));
        if (!sample) {
            write_status(view, std::string(kImportFirst));
            return;
        }
        call_page_function(view, kFillScript,
                           {{"site", demo_origin()}, {"username", sample->username}, {"password", sample->password}},
                           [view](bool filled) { write_status(view, std::string(filled ? kFilled : kNotFilled)); });
    }
}
