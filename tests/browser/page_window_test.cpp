// In-app browser pages in the real window under X: a loopback web server, pages made through the page command from
// the interface's own page, and the events that page hears.

#include "interface_files.h"
#include "src/browser/page_command.h"
#include "src/shell/permissions.h"
#include "tests/support/gui.h"
#include "tests/support/pointer_events.h"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <map>
#include <unistd.h>

namespace {

using fw::json;
using testing_support::eval_page;
using testing_support::page_invoke;
using testing_support::pump_for;
using testing_support::pump_until;

// The profile test opens this UUID a second time in capitals and expects the store made under this
// spelling, in a folder named by these lower-case letters.
constexpr const char* kProfileA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kProfileB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Every test of this program keeps its files, website data and Downloads folder in a folder of its own, set before
// anything reads the XDG folders.
struct Folders {
    Folders() {
        // The process id keeps runs that overlap apart. A folder left by an earlier process that
        // had the same id is removed, so every run starts empty.
        root = std::filesystem::temp_directory_path() / fmt::format("browser-window-{}", getpid());
        std::filesystem::remove_all(root);
        for (const char* name : {"config", "data", "cache", "Downloads"})
            std::filesystem::create_directories(root / name);
        // The last argument of 1 replaces a value inherited from the user's session. With 0 an
        // existing setting would win, and the tests would read and write the user's own folders.
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        // GLib looks up the Downloads folder in this file under the config folder. The stream is a
        // temporary, so the file is flushed and closed by the end of the statement.
        std::ofstream(root / "config" / "user-dirs.dirs")
            << "XDG_DOWNLOAD_DIR=\"" << (root / "Downloads").string() << "\"\n";
    }
    // The web views' helper processes may still write or remove their website data as the program ends: what
    // they change while the folder is removed is removed again, and nothing of it may end the program.
    ~Folders() {
        // Given an error code, these calls report trouble through it instead of throwing, and an
        // exception leaving a destructor would end the program. At most five passes are made,
        // fewer once the folder is gone.
        std::error_code ignored;
        for (int attempt = 0; attempt < 5 && std::filesystem::exists(root, ignored); ++attempt)
            std::filesystem::remove_all(root, ignored);
    }
    std::filesystem::path downloads() const { return root / "Downloads"; }
    std::filesystem::path root;
};
// As a namespace-scope object it is built before main starts and destroyed after main returns, so
// the environment is set before the first test and the folder outlives the last one.
const Folders folders;

// The pages are written as brace lists, so the order of the fields matters: status, body, headers,
// type. Fields left out at the end keep their defaults, so `Reply{404, "..."}` has no extra
// headers and is sent as HTML.
struct Reply {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
    std::string type = "text/html; charset=utf-8";
};

// A web server on 127.0.0.1 in the test's own main loop.
class WebServer {
public:
    // The server keeps a bare pointer to this object as its handler data, so the object must stay
    // at its address and outlive every request. The tests hold it as a local declared before
    // `run`.
    explicit WebServer(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
        server_ = soup_server_new(nullptr, nullptr);
        // A null path makes this the handler for every address, so unknown ones reach `serve` too
        // and get its 404 reply.
        soup_server_add_handler(server_, nullptr, &WebServer::serve, this, nullptr);
        GError* error = nullptr;
        // Port 0 lets the system choose a free port, so tests running side by side do not compete
        // for one.
        EXPECT_TRUE(soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error));
        if (error) g_error_free(error);
        // The chosen port is known only once the server listens, so it is read back from the
        // server's own address. The caller owns the list and each address in it. If listening
        // failed, the list is empty and the port stays 0.
        GSList* uris = soup_server_get_uris(server_);
        port_ = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~WebServer() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    // The path must begin with a slash. The port changes from run to run, so tests build each
    // expected address here instead of writing it out.
    std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

private:
    // Static because libsoup calls it as a plain C function; the object comes back through `data`.
    // The path arrives without its query, so "/other?from=script" would be looked up as "/other".
    static void serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
        auto* self = static_cast<WebServer*>(data);
        auto found = self->replies_.find(path);
        Reply reply = found != self->replies_.end() ? found->second : Reply{404, "<h1>Not here</h1>"};
        soup_server_message_set_status(message, reply.status, nullptr);
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
        for (const auto& [name, value] : reply.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        // `reply` is a local copy that ends with this call, while the body is sent later from the
        // main loop, so libsoup must take a copy of its own.
        soup_server_message_set_response(message, reply.type.c_str(), SOUP_MEMORY_COPY, reply.body.data(),
                                         reply.body.size());
    }

    std::map<std::string, Reply> replies_;
    SoupServer* server_ = nullptr;
    int port_ = 0;
};

// Several tests depend on details of these pages. "/framed" loads a frame the server does not
// have, so one load yields both a 200 and a 404. The body of "/file" is 18 bytes long, the size
// the download events must report. "/form" has quotes and a backslash in its text to test how
// search text is passed on.
std::map<std::string, Reply> site_pages() {
    return {
        {"/", {200, "<title>Home</title><h1>Home</h1><a id=blank target=_blank href=/other>new tab</a>"}},
        {"/other", {200, "<title>Other</title><p>Other page</p>"}},
        {"/links", {200, "<title>Links</title><a id=next href=/form>form</a>"}},
        {"/framed", {200, "<title>Framed</title><iframe src=/missing-frame></iframe>"}},
        {"/set-cookie", {200, "<p>cookie set</p>", {{"Set-Cookie", "token=kept; Path=/; Max-Age=3600"}}}},
        {"/file",
         {200,
          "attached file body",
          {{"Content-Disposition", "attachment; filename=\"report.txt\""}},
          "application/octet-stream"}},
        {"/form",
         {200, "<title>Form</title><h1>Sign up</h1><input id=field aria-label=Email style='margin:40px;width:300px'>"
               "<p id=words>Alpha \"quoted\" back\\slash</p>"}},
    };
}

// Starts every test with the interface's page listening to the browser's events.
void listen(fw::App& app) {
    // A failed ASSERT leaves only the function it stands in, so it ends this helper while the
    // calling test goes on.
    ASSERT_TRUE(testing_support::wait_loaded(app, "main"));
    // Each registration is awaited, so when the script returns all six listeners are in place and
    // no event of a later command is missed. Events are kept in order of arrival as [name,
    // payload], the form the helpers below take apart.
    auto listening = eval_page(app, "main", R"(
        window.heard = [];
        for (const name of ['brisel-open-link', 'brisel-selection', 'brisel-picker-state', 'brisel-download',
                            'brisel-location', 'brisel-http-status'])
            await window.__FW__.event.listen(name, (event) => window.heard.push([event.event, event.payload]));
        return true;)");
    ASSERT_TRUE(listening && *listening == true) << (listening ? listening->dump() : listening.error());
}

// Asks the interface's page anew on each call and returns the whole history as a copy. A failed
// evaluation reads as an empty list, so the polling helpers simply ask again.
json heard(fw::App& app) {
    auto now = eval_page(app, "main", "return window.heard");
    return now ? *now : json::array();
}

// The payloads of one event heard so far.
json payloads(fw::App& app, const std::string& event) {
    // The order of arrival is kept, which `loaded_at` and `locations_from` need to pair the start
    // of a load with its end.
    json found = json::array();
    for (const json& entry : heard(app))
        if (entry[0] == event) found.push_back(entry[1]);
    return found;
}

// Searches everything heard since `listen`, so an event that came before the call counts as well.
// An equal payload from an earlier step would end the wait at once; where a step repeats a
// payload, the tests compare counts instead.
bool wait_for(fw::App& app, const std::string& event, const json& payload) {
    return pump_until([&] {
        for (const json& entry : payloads(app, event))
            if (entry == payload) return true;
        return false;
    });
}

// Waits until the page's latest load, as its location events tell, started and finished at the address. Scripts sent
// into a page while it navigates may never be answered, so the page itself is not asked.
bool loaded_at(fw::App& app, std::uint32_t id, const std::string& url) {
    return pump_until(
        [&] {
            // Events of other pages are left out first, since loads of several pages may overlap
            // and would upset the pairing.
            json mine = json::array();
            for (const json& entry : payloads(app, "brisel-location"))
                if (entry[0] == id) mine.push_back(entry);
            const std::size_t count = mine.size();
            // A load adds two events, so an odd count means one is still running. After a first
            // load of "/" the page has 2 events and this holds; when the next load starts there
            // are 3 and it fails; with the 4th it holds for the new address. Loading the same
            // address again cannot be awaited this way, because the old pair already matches.
            return count >= 2 && count % 2 == 0 && mine[count - 1] == json{id, url} && mine[count - 2] == json{id, url};
        },
        std::chrono::seconds(60));
}

// Lets events that are on their way arrive, so a test can see that none more came.
constexpr auto kSettleTime = std::chrono::milliseconds(800);

// Bounds go along with every action, so callers need not care which actions read them. A null
// profile leaves the key out of the arguments altogether. The result is compared whole with `kOk`
// or `refused`.
json page(fw::App& app, std::uint32_t id, const std::string& action, const std::string& value = "",
          json profile = nullptr) {
    json arguments = {{"id", id}, {"action", action}, {"value", value}, {"bounds", {10, 20, 400, 300}}};
    if (!profile.is_null()) arguments["profile"] = profile;
    return page_invoke(app, "main", "brisel_page", arguments);
}

// The inner braces make one key and value pair, so this is the object {"ok": null}. Lists that
// begin with a number, such as `json{1, home}`, become arrays.
const json kOk = json{{"ok", nullptr}};

json refused(const std::string& message) {
    return json{{"error", message}};
}

// Must match the label the page command gives its web views, because the tests find a page's view
// by this text, such as "brisel-page-1" for page 1.
std::string label(std::uint32_t id) {
    return fmt::format("brisel-page-{}", id);
}

// The script is a function body, so it needs its own `return` to hand a value back. Scripts that
// set `location.href` can still return, as the navigation only begins after them.
fw::Result<json> in_page(fw::App& app, std::uint32_t id, const std::string& body) {
    return eval_page(app, label(id), body);
}

// Where the page sits over the window's own web view, as "x,y wxh", once the layout placed it at `expected` (or
// when the wait gives up).
std::string placed_at(fw::App& app, std::uint32_t id, GdkRectangle expected) {
    // Both views must exist, since their platform views are used without a check; callers open the
    // page first.
    GtkWidget* widget = GTK_WIDGET(app.webview(label(id))->platform_view());
    GtkWidget* content = GTK_WIDGET(app.webview("main")->platform_view());
    GtkAllocation at{};
    pump_until(
        [&] {
            // An allocation's position is not measured from the main view, so x and y are replaced
            // with the page's corner in that view's coordinates. Width and height stay as
            // allocated. Every poll refills all four, so after a timeout the text shows the last
            // place seen.
            gtk_widget_get_allocation(widget, &at);
            gtk_widget_translate_coordinates(widget, content, 0, 0, &at.x, &at.y);
            return gdk_rectangle_equal(&at, &expected);
        },
        std::chrono::seconds(10));
    return fmt::format("{},{} {}x{}", at.x, at.y, at.width, at.height);
}

fw::Context window_context() {
    return testing_support::gui_context(q0rv_embedded_files(), *q0rv::built_in_permissions());
}

// Every test gets an app of its own, so page numbers and heard events start afresh each time. The
// four minutes for the whole drive leave room for several slow loads, each of which may take up to
// 60 seconds.
void run(const std::function<void(fw::App&)>& drive) {
    testing_support::run_gui(testing_support::gui_builder(q0rv::browser::browser_commands()), window_context(), drive,
                             std::chrono::seconds(240));
}

// The steps build on each other: the loads of "/", "/absent" and "/framed" form the history that
// "back" and "forward" use later, and the refused addresses must leave that history as it is.
TEST(PageWindow, NavigationReportsLocationAndMainFrameStatusOnly) {
    WebServer server(site_pages());
    run([&](fw::App& app) {
        listen(app);
        const std::string home = server.url("/");
        ASSERT_EQ(page(app, 1, "navigate", home), kOk);
        // A status payload is [page, address, status] and a location payload is [page, address].
        ASSERT_TRUE(wait_for(app, "brisel-http-status", json{1, home, 200})) << heard(app).dump();
        ASSERT_TRUE(wait_for(app, "brisel-location", json{1, home})) << heard(app).dump();
        ASSERT_TRUE(loaded_at(app, 1, home));
        // A load cycle is reported at its start and at its end, and nothing else was reported for it.
        EXPECT_EQ(payloads(app, "brisel-location"), (json::array({json{1, home}, json{1, home}}))) << heard(app).dump();

        // The status comes with the response's head, before the page has loaded: a navigation that starts before
        // this load ends cancels it, and the page would never enter the history that "back" walks below.
        ASSERT_EQ(page(app, 1, "navigate", server.url("/absent")), kOk);
        EXPECT_TRUE(wait_for(app, "brisel-http-status", json{1, server.url("/absent"), 404})) << heard(app).dump();
        ASSERT_TRUE(loaded_at(app, 1, server.url("/absent"))) << heard(app).dump();

        ASSERT_EQ(page(app, 1, "navigate", server.url("/framed")), kOk);
        ASSERT_TRUE(wait_for(app, "brisel-http-status", json{1, server.url("/framed"), 200}));
        ASSERT_TRUE(loaded_at(app, 1, server.url("/framed")));
        // The answer for the frame may come after the main page is reported as loaded. Checking at
        // once could pass before a wrong event had time to arrive.
        pump_for(kSettleTime);
        for (const json& status : payloads(app, "brisel-http-status"))
            EXPECT_EQ(status[1].get<std::string>().find("missing-frame"), std::string::npos) << status.dump();

        // Refused addresses leave the page where it was, whether the command or the page asks for them.
        const std::size_t locations = payloads(app, "brisel-location").size();
        // The scheme alone does not decide: the second address is plain http and is refused for
        // its host.
        EXPECT_EQ(page(app, 1, "navigate", "ftp://127.0.0.1/"), refused("Enter a web address."));
        EXPECT_EQ(page(app, 1, "navigate", "http://app.localhost/"), refused("Enter a web address."));
        // The script itself succeeds even though the navigation is refused, so the refusal shows
        // only in the unchanged address and event count checked below.
        ASSERT_TRUE(in_page(app, 1, "location.href = 'http://user@127.0.0.1/'; return true;"));
        ASSERT_TRUE(in_page(app, 1, "location.href = 'about:blank'; return true;"));
        pump_for(kSettleTime);
        auto where = in_page(app, 1, "return location.href");
        ASSERT_TRUE(where);
        EXPECT_EQ(*where, server.url("/framed"));
        // An equal count means the refused attempts did not even report the start of a load.
        EXPECT_EQ(payloads(app, "brisel-location").size(), locations);

        // Actions on a page number that has none change nothing; with a page, unknown names are refused.
        EXPECT_EQ(page(app, 99, "close"), kOk);
        EXPECT_EQ(page(app, 99, "show"), kOk);
        EXPECT_EQ(page(app, 99, "no-such-action"), kOk);
        EXPECT_EQ(page(app, 1, "no-such-action"), refused("Unknown browser action"));
        // The factor travels as text. 1.5 is accepted and 2.01 is not, so the upper limit lies
        // between them.
        EXPECT_EQ(page(app, 1, "zoom", "2.01"), refused("Invalid zoom"));
        EXPECT_EQ(page(app, 1, "zoom", "1.5"), kOk);

        // History moves through the page's own history; reload stays where it is. Each step starts once the load
        // of the one before has ended, so none cancels another.
        ASSERT_EQ(page(app, 1, "back"), kOk);
        // The history is "/", "/absent", "/framed", so one step back from "/framed" is the 404
        // page: a page answered with an error still has its place there.
        ASSERT_TRUE(loaded_at(app, 1, server.url("/absent"))) << heard(app).dump();
        ASSERT_EQ(page(app, 1, "forward"), kOk);
        ASSERT_TRUE(loaded_at(app, 1, server.url("/framed"))) << heard(app).dump();
        // A reload repeats the address, so `loaded_at` would be true before it began. A new status
        // event shows that the request was really made again.
        const std::size_t statuses = payloads(app, "brisel-http-status").size();
        ASSERT_EQ(page(app, 1, "reload"), kOk);
        EXPECT_TRUE(pump_until([&] { return payloads(app, "brisel-http-status").size() > statuses; }));

        // Hidden pages keep their content; "show" places them anew.
        GtkWidget* widget = GTK_WIDGET(app.webview(label(1))->platform_view());
        ASSERT_EQ(page(app, 1, "hide"), kOk);
        EXPECT_FALSE(gtk_widget_get_visible(widget));
        // Written out in full because `page` sends fixed bounds, and this step needs different
        // ones to show that the view moves.
        json moved = {{"id", 1}, {"action", "show"}, {"value", ""}, {"bounds", {30, 40, 120, 200}}};
        ASSERT_EQ(page_invoke(app, "main", "brisel_page", moved), kOk);
        EXPECT_TRUE(gtk_widget_get_visible(widget));
        EXPECT_EQ(placed_at(app, 1, {30, 40, 120, 200}), "30,40 120x200");

        // The view is gone as soon as the command has answered, with no further wait. Closing
        // comes last because `widget` above belongs to this view.
        EXPECT_EQ(page(app, 1, "close"), kOk);
        EXPECT_EQ(app.webview(label(1)), nullptr);
    });
}

// The page's location events from the `from`-th on, once at least two have come.
json locations_from(fw::App& app, std::uint32_t id, std::size_t from) {
    // `from` counts the events of this page alone, as `location_count` does, not those of all
    // pages. Events beyond the second that have arrived are returned too, so a surplus one fails
    // the comparison. After a timeout the list is shorter.
    json mine = json::array();
    pump_until(
        [&] {
            // Each poll gets the whole history again, so the list is started over; otherwise every
            // round would add the same events once more.
            mine = json::array();
            for (const json& entry : payloads(app, "brisel-location"))
                if (entry[0] == id) mine.push_back(entry);
            return mine.size() >= from + 2;
        },
        std::chrono::seconds(60));
    json later = json::array();
    for (std::size_t at = from; at < mine.size(); ++at)
        later.push_back(mine[at]);
    return later;
}

std::size_t location_count(fw::App& app, std::uint32_t id) {
    std::size_t count = 0;
    for (const json& entry : payloads(app, "brisel-location"))
        count += entry[0] == id ? 1 : 0;
    return count;
}

// The order of the steps matters. The two loads before them give "back" and "forward" somewhere to
// go, and the link step needs the script step to have opened "/links", the page with the element
// `next`.
TEST(PageWindow, EveryLoadReportsItsOwnAddressAtStartAndEnd) {
    WebServer server(site_pages());
    run([&](fw::App& app) {
        listen(app);
        const std::uint32_t id = 13;
        const std::string links = server.url("/links"), other = server.url("/other"), form = server.url("/form");
        ASSERT_EQ(page(app, id, "navigate", links), kOk);
        ASSERT_TRUE(loaded_at(app, id, links));
        ASSERT_EQ(page(app, id, "navigate", other), kOk);
        ASSERT_TRUE(loaded_at(app, id, other));

        struct Step {
            const char* what;
            std::function<void()> go;
            std::string address;
        };
        const Step steps[] = {
            {"back", [&] { ASSERT_EQ(page(app, id, "back"), kOk); }, links},
            {"forward", [&] { ASSERT_EQ(page(app, id, "forward"), kOk); }, other},
            {"script", [&] { ASSERT_TRUE(in_page(app, id, "location.href = '/links'; return true;")); }, links},
            {"link", [&] { ASSERT_TRUE(in_page(app, id, "document.getElementById('next').click(); return true;")); },
             form},
        };
        for (const Step& step : steps) {
            // Taken before the step starts, because its first event may arrive while the command
            // or script is still being answered.
            const std::size_t before = location_count(app, id);
            step.go();
            EXPECT_EQ(locations_from(app, id, before), (json::array({json{id, step.address}, json{id, step.address}})))
                << step.what;
        }
    });
}

TEST(PageWindow, BoundsBeyondThePixelRangeAreClampedToIt) {
    WebServer server(site_pages());
    run([&](fw::App& app) {
        listen(app);
        ASSERT_EQ(page(app, 14, "navigate", server.url("/")), kOk);
        ASSERT_TRUE(loaded_at(app, 14, server.url("/")));
        // The page is opened first, because "show" does nothing for a number without a page. The
        // huge values become 32767 and -32767, so the lower limit is the negative of the upper one
        // and not -32768; the height of 50 is in range and stays as it is.
        json huge = {{"id", 14}, {"action", "show"}, {"value", ""}, {"bounds", {1e300, -1e300, 1e300, 50}}};
        ASSERT_EQ(page_invoke(app, "main", "brisel_page", huge), kOk);
        EXPECT_EQ(placed_at(app, 14, {G_MAXINT16, -G_MAXINT16, G_MAXINT16, 50}), "32767,-32767 32767x50");
    });
}

TEST(PageWindow, NewWindowRequestsBecomeOneOpenLinkEventAndNoWindow) {
    WebServer server(site_pages());
    run([&](fw::App& app) {
        listen(app);
        ASSERT_EQ(page(app, 2, "navigate", server.url("/")), kOk);
        ASSERT_TRUE(loaded_at(app, 2, server.url("/")));
        // Counted once the page is open, so a view made for one of the requests below would show
        // as a difference.
        const std::size_t views = app.webviews().size();

        ASSERT_TRUE(in_page(app, 2, "document.getElementById('blank').click(); return true;"));
        ASSERT_TRUE(wait_for(app, "brisel-open-link", json{2, server.url("/other")})) << heard(app).dump();
        // The event must carry the full address although the script gives a relative one. The
        // query makes this payload differ from the first; with the same address, `wait_for` would
        // be content with the earlier event.
        ASSERT_TRUE(in_page(app, 2, "window.open('/other?from=script'); return true;"));
        ASSERT_TRUE(wait_for(app, "brisel-open-link", json{2, server.url("/other?from=script")}));
        // A blank address must produce no event, which is why the total after the settling time is
        // still two.
        ASSERT_TRUE(in_page(app, 2, "window.open('about:blank'); return true;"));
        pump_for(kSettleTime);
        EXPECT_EQ(payloads(app, "brisel-open-link").size(), 2u) << heard(app).dump();
        EXPECT_EQ(app.webviews().size(), views);
        auto where = in_page(app, 2, "return location.href");
        ASSERT_TRUE(where);
        EXPECT_EQ(*where, server.url("/"));
    });
}

// An empty text means the page answered and has no cookie. A failed evaluation gives "(none)"
// instead, so a check for an empty cookie cannot pass just because the page did not answer.
std::string cookie_in(fw::App& app, std::uint32_t id) {
    auto cookie = in_page(app, id, "return document.cookie");
    return cookie && cookie->is_string() ? cookie->get<std::string>() : "(none)";
}

TEST(PageWindow, PagesOfOneProfileShareTheirStoreAndOthersDoNot) {
    WebServer server(site_pages());
    run([&](fw::App& app) {
        listen(app);
        const std::string setter = server.url("/set-cookie");
        const std::string reader = server.url("/other");
        ASSERT_EQ(page(app, 3, "navigate", setter, kProfileA), kOk);
        // The cookie must be stored before the readers open, so this load has to end first.
        ASSERT_TRUE(loaded_at(app, 3, setter));
        ASSERT_EQ(page(app, 4, "navigate", reader, kProfileA), kOk);
        ASSERT_EQ(page(app, 5, "navigate", reader, kProfileB), kOk);
        // With no profile given, this page must see neither profile's cookies.
        ASSERT_EQ(page(app, 6, "navigate", reader), kOk);
        for (std::uint32_t id : {4u, 5u, 6u})
            ASSERT_TRUE(loaded_at(app, id, reader));
        EXPECT_EQ(cookie_in(app, 4), "token=kept");
        EXPECT_EQ(cookie_in(app, 5), "");
        EXPECT_EQ(cookie_in(app, 6), "");

        // A page without a UUID profile keeps its cookie to itself and loses it when it closes.
        ASSERT_EQ(page(app, 7, "navigate", setter, "not-a-uuid"), kOk);
        ASSERT_TRUE(loaded_at(app, 7, setter));
        EXPECT_EQ(cookie_in(app, 7), "token=kept");
        // The same invalid profile text as page 7, yet no cookie: such text is not used as the
        // name of a shared store.
        ASSERT_EQ(page(app, 8, "navigate", reader, "not-a-uuid"), kOk);
        ASSERT_TRUE(loaded_at(app, 8, reader));
        EXPECT_EQ(cookie_in(app, 8), "");

        // The profile's store outlives its pages.
        for (std::uint32_t id : {3u, 4u, 5u, 6u, 7u, 8u})
            ASSERT_EQ(page(app, id, "close"), kOk);
        // Every page of the profile is closed by now, so the cookie can only come from the kept
        // store, and the capitals must lead to the same one.
        ASSERT_EQ(page(app, 9, "navigate", reader, "0F8FAD5B-D9CB-469F-A165-70867728950E"), kOk);
        ASSERT_TRUE(loaded_at(app, 9, reader));
        EXPECT_EQ(cookie_in(app, 9), "token=kept");
        EXPECT_TRUE(std::filesystem::is_directory(folders.root / "data" / app.context().identifier /
                                                  "browser-profiles" / kProfileA));

        // The explicit length keeps the zero byte in the text: 3 letters, the zero and 7 more
        // letters make 11. Built from the literal alone, the string would end at the zero and be
        // just "bad". The refusal must also leave no view behind.
        EXPECT_EQ(page(app, 10, "navigate", reader, std::string("bad\0profile", 11)),
                  refused("Invalid brisel profile"));
        EXPECT_EQ(app.webview(label(10)), nullptr);
    });
}

TEST(PageWindow, DownloadsLandInDownloadsUnderNewNames) {
    WebServer server(site_pages());
    // All tests of the program share this folder, and the expected names depend on what is in it,
    // so it is emptied and given just the one file that occupies "report.txt".
    std::filesystem::remove_all(folders.downloads());
    std::filesystem::create_directories(folders.downloads());
    std::ofstream(folders.downloads() / "report.txt") << "already here";
    run([&](fw::App& app) {
        // GLib remembers the special folders once it has read them, so it is told to read
        // user-dirs.dirs again.
        g_reload_user_special_dirs_cache();
        listen(app);
        ASSERT_EQ(page(app, 11, "navigate", server.url("/")), kOk);
        ASSERT_TRUE(loaded_at(app, 11, server.url("/")));
        const std::string file = server.url("/file");
        // The server marks this address as an attachment, so going there starts a download. The
        // event carries the page, the file name, true and the size in bytes.
        ASSERT_TRUE(in_page(app, 11, fmt::format("location.href = '{}'; return true;", file)));
        ASSERT_TRUE(wait_for(app, "brisel-download", json{11, "report (2).txt", true, 18})) << heard(app).dump();
        // Starts only after the first download was reported, so "report (2).txt" is already taken
        // and the next free name has the number 3.
        ASSERT_TRUE(in_page(app, 11, fmt::format("location.href = '{}'; return true;", file)));
        ASSERT_TRUE(wait_for(app, "brisel-download", json{11, "report (3).txt", true, 18})) << heard(app).dump();
        pump_for(kSettleTime);
        EXPECT_EQ(payloads(app, "brisel-download").size(), 2u);

        // The file that was there first must keep its text, which shows that the new names were
        // used and nothing was overwritten.
        std::ifstream kept(folders.downloads() / "report.txt");
        std::string first;
        std::getline(kept, first);
        EXPECT_EQ(first, "already here");
        std::ifstream fetched(folders.downloads() / "report (3).txt");
        std::string body;
        std::getline(fetched, body);
        EXPECT_EQ(body, "attached file body");

        ASSERT_EQ(page(app, 11, "screenshot"), kOk);
        json shots = payloads(app, "brisel-download");
        // The command's reply is no sign that the file has been reported, so the third event is
        // awaited. Each poll refreshes `shots`, and after the two downloads the screenshot is
        // entry 2.
        ASSERT_TRUE(pump_until([&] { return (shots = payloads(app, "brisel-download")).size() == 3; }));
        const std::string name = shots[2][1];
        // Only the start and the ending are compared, as the middle of the name is not fixed here.
        EXPECT_TRUE(name.starts_with("Tandrel OS ") && name.ends_with(".png")) << name;
        EXPECT_EQ(shots[2][2], true);
        // The size on disk must equal the reported one, so the file has to be completely written
        // when the event is heard.
        EXPECT_EQ(shots[2][3], std::filesystem::file_size(folders.downloads() / name));
    });
}

// A real button press and release on the page's view at a point of its content.
void click(fw::App& app, std::uint32_t id, double x, double y) {
    auto page_view = app.webview(label(id));
    ASSERT_TRUE(page_view);
    GtkWidget* widget = GTK_WIDGET(page_view->platform_view());
    // The view must be realized, or it has no window to address the events to. The point is in the
    // view's own coordinates, which match the page's pixels as long as the page is not zoomed.
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    testing_support::click_events(window, x, y, GDK_BUTTON_PRIMARY, [&](GdkEvent* event) {
        // Events made by hand carry no input device, so the seat's pointer is set on each one
        // before it is delivered. This function owns the event and frees it after the delivery,
        // which has finished when the call returns.
        gdk_event_set_device(event, pointer);
        gtk_widget_event(widget, event);
        gdk_event_free(event);
    });
}

// The checks for silence come first, while no selection or state event has been heard. After that
// one real pick is made, and "replace" acts on the field that pick chose.
TEST(PageWindow, PickerReportsTrustedPicksOnlyAndReplaceFillsThePickedField) {
    WebServer server(site_pages());
    run([&](fw::App& app) {
        listen(app);
        const std::string form = server.url("/form");
        ASSERT_EQ(page(app, 12, "navigate", form), kOk);
        ASSERT_TRUE(loaded_at(app, 12, form));

        // Before any picker, and with a guessed nonce during one, the page cannot report a selection.
        ASSERT_TRUE(in_page(app, 12, "location.href = 'brisel-note://selection?target=forged&x=0&y=0'; return 1;"));
        ASSERT_EQ(page(app, 12, "annotate"), kOk);
        pump_for(kSettleTime);
        // A click made by a script is marked as untrusted by the browser, so the running picker
        // must not take it as a pick.
        ASSERT_TRUE(in_page(app, 12, "document.getElementById('field').click(); return 1;"));
        ASSERT_TRUE(
            in_page(app, 12,
                    "location.href = 'brisel-note://selection?target=forged&nonce=00000000000000000000000000000000';"
                    "location.href = 'brisel-note://cancel'; return 1;"));
        pump_for(kSettleTime);
        EXPECT_TRUE(payloads(app, "brisel-selection").empty()) << heard(app).dump();
        EXPECT_TRUE(payloads(app, "brisel-picker-state").empty()) << heard(app).dump();

        // Takes the centre of the field and the size of the viewport in one script, so all four
        // numbers belong to the same layout.
        auto box = in_page(app, 12, R"(const r = document.getElementById('field').getBoundingClientRect();
                                        return [r.left + r.width / 2, r.top + r.height / 2, innerWidth, innerHeight];)");
        ASSERT_TRUE(box && box->size() == 4);
        const double x = (*box)[0], y = (*box)[1], width = (*box)[2], height = (*box)[3];
        click(app, 12, x, y);
        ASSERT_TRUE(pump_until([&] { return !payloads(app, "brisel-selection").empty(); })) << heard(app).dump();
        json selection = payloads(app, "brisel-selection")[0];
        EXPECT_EQ(selection[0], 12);
        // Made of the element's tag, its aria-label and the page's heading. The heading "Sign up"
        // is used here, not the page title "Form".
        EXPECT_EQ(selection[1], "input · Email · Sign up");
        // The position is a fraction of the viewport, not a number of pixels: a click at x = 200
        // in a view 400 wide would be 0.5. The tolerance is one hundredth of the view.
        EXPECT_NEAR(selection[2][0].get<double>(), x / width, 0.01);
        EXPECT_NEAR(selection[2][1].get<double>(), y / height, 0.01);
        // The picker's overlay lives in its own world: the page's scripts do not see its controller.
        auto hidden = in_page(app, 12, "return typeof window.__briselPicker");
        ASSERT_TRUE(hidden);
        EXPECT_EQ(*hidden, "undefined");

        // Quotes and a backslash would break a script that included the text unescaped, so the
        // field must hold them exactly as given.
        ASSERT_EQ(page(app, 12, "replace", "new \"value\" \\ here"), kOk);
        EXPECT_TRUE(pump_until([&] {
            auto value = in_page(app, 12, "return document.getElementById('field').value");
            return value && *value == "new \"value\" \\ here";
        }));

        // Text that is not on the page ends in a "missing" event, while the command itself still
        // succeeds.
        ASSERT_EQ(page(app, 12, "point-text", "Nowhere on the page"), kOk);
        EXPECT_TRUE(wait_for(app, "brisel-picker-state", json{12, "missing"})) << heard(app).dump();

        ASSERT_EQ(page(app, 12, "cancel"), kOk);
        // The searched text is part of the paragraph on "/form", and a hit shows as the page's
        // selection. Its quotes and backslash must reach the search unchanged.
        ASSERT_EQ(page(app, 12, "find", "\"quoted\" back\\slash"), kOk);
        EXPECT_TRUE(pump_until([&] {
            auto found = in_page(app, 12, "return String(getSelection())");
            return found && *found == "\"quoted\" back\\slash";
        })) << in_page(app, 12, "return String(getSelection())").value_or("?").dump();
        ASSERT_EQ(page(app, 12, "find", "line\nbreak"), kOk);
        // The same call that reported "missing" before the cancel must now stay silent, so the
        // count remains at the one event from then.
        ASSERT_EQ(page(app, 12, "point-text", "Nowhere on the page"), kOk);
        pump_for(kSettleTime);
        EXPECT_EQ(payloads(app, "brisel-picker-state").size(), 1u) << "no picker runs after cancel";
    });
}

} // namespace
