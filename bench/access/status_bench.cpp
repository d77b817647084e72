// access_status asked by the page through the framework's page call (page → scheme request → command table → the
// command → answer → page), against floors asked from a page of their own in the same process through a bare
// WebKitGTK custom-scheme handler that does the same useful work by the most direct means and answers the same JSON:
//   list floor: GIO's entry list and one read of the client list with each window's process, application id and class
//               asked together on a kept X connection, the windows named, the answer written; the policy and the
//               accessibility member are the product's, taken once before timing;
//   full floor: the same, and the policy file read and parsed, and the accessibility bus asked for its address and
//               whether it is on, on a kept session-bus connection.
// The desktop holds fixture windows named each way the product names windows, and some it cannot name. Each round
// runs the three loops back to back in a rotating order; each round's ratios and their medians are printed.
// Needs an X display, a window manager and the accessibility bus (run it under tools/with-desktop.sh in a D-Bus
// session).
//   status_bench [calls] [rounds]
#include "bench/access/bare_desktop.h"
#include "bench/main_loop.h"
#include "bench/page_timing.h"
#include "bench/scheme_floor.h"
#include "gui_test_pages.h"
#include "src/access/policy.h"
#include "src/shell/dispatch.h"
#include "src/shell/permissions.h"
#include "support/fixture_app.h"
#include "tests/support/gui.h"
#include "tests/support/main_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

using bench_support::median;
using bench_support::run_loop_until;
using fw::json;

namespace {

constexpr int kWarmUpCalls = 20;
constexpr auto kLoopLimit = std::chrono::seconds(600);

struct FloorWork {
    bench_support::BareDesktop desktop;
    std::filesystem::path policy_file;
    GDBusConnection* session = nullptr;
    // What the list floor answers besides the applications: the product's own members, taken once.
    json fixed_members;
};

FloorWork* floor_work = nullptr;

json floor_answer(bool full) {
    json answer = json::object();
    std::vector<bench_support::BareApplication> running = floor_work->desktop.running();
    std::ranges::stable_sort(running, [](const auto& left, const auto& right) {
        auto lower = [](const std::string& text) {
            std::string lowered = text;
            for (char& c : lowered)
                c = static_cast<char>(g_ascii_tolower(c));
            return lowered;
        };
        return lower(left.name) < lower(right.name);
    });
    json apps = json::array();
    for (const auto& application : running)
        apps.push_back(json{{"bundle", application.bundle}, {"name", application.name}});
    answer["apps"] = std::move(apps);
    if (!full) {
        answer["policy"] = floor_work->fixed_members["policy"];
        answer["accessibility"] = floor_work->fixed_members["accessibility"];
        return answer;
    }
    std::ifstream file(floor_work->policy_file);
    std::stringstream bytes;
    bytes << file.rdbuf();
    answer["policy"] = json::parse(bytes.str());
    auto ask = [](const char* interface, const char* method, GVariant* arguments) {
        return g_dbus_connection_call_sync(floor_work->session, "org.a11y.Bus", "/org/a11y/bus", interface, method,
                                           arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    };
    GVariant* address = ask("org.a11y.Bus", "GetAddress", nullptr);
    GVariant* enabled =
        ask("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"));
    bool on = false;
    if (address && enabled) {
        GVariant* boxed = nullptr;
        g_variant_get(enabled, "(v)", &boxed);
        on = boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(boxed);
        if (boxed) g_variant_unref(boxed);
    }
    if (address) g_variant_unref(address);
    if (enabled) g_variant_unref(enabled);
    answer["accessibility"] = on;
    return answer;
}

void on_floor_call(WebKitURISchemeRequest* request, gpointer full) {
    if (bench_support::answered_preflight(request)) return;
    if (bench_support::read_body(request).empty()) std::abort(); // the floor must have read what the page sent
    bench_support::answer_json(request, floor_answer(full != nullptr).dump());
}

std::string timed_loop(int calls, const std::string& call) {
    return fmt::format(R"(
        const call = {};
        for (let i = 0; i < {}; ++i) await call();
        const start = performance.now();
        for (let i = 0; i < {}; ++i) await call();
        return (performance.now() - start) * 1000 / {};)",
                       call, kWarmUpCalls, calls, calls);
}

std::string floor_call(const char* scheme) {
    return fmt::format("async () => (await fetch('{}://localhost/access_status', {{method: 'POST', body: '{{}}', "
                       "headers: {{'Content-Type': 'application/json'}}}})).json()",
                       scheme);
}

constexpr const char* kProductCall = "() => window.__FW__.invoke('access_status', {})";

// Fixtures named by each rule, and two no entry names.
std::vector<std::unique_ptr<testing_support::FixtureApp>> start_fixtures(const std::filesystem::path& applications) {
    std::string stem = testing_support::unique_fixture_bundle("net.example.Status");
    std::filesystem::create_directories(applications);
    auto write_entry = [&](const std::string& id, const std::string& keys) {
        std::ofstream(applications / (id + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=true\n"
            << keys;
    };
    write_entry(stem + "-classy", "StartupWMClass=Classy" + stem + "\n");
    std::string lower_stem = stem;
    for (char& c : lower_stem)
        c = static_cast<char>(g_ascii_tolower(c));
    write_entry(lower_stem + "-lower", "");
    std::vector<json> descriptions = {
        {{"id", stem + ".First"}},
        {{"id", stem + ".Second"}},
        {{"id", stem + ".Third"}},
        {{"id", "org.example.Unlisted." + stem}, {"class", "Classy" + stem}, {"entry", false}},
        {{"id", "org.example.Other." + stem}, {"class", stem + "-LOWER"}, {"entry", false}},
        {{"id", "org.example.Nobody." + stem}, {"class", "Nobody" + stem}, {"entry", false}},
        {{"id", "org.example.Nobody2." + stem}, {"class", "Nobody2" + stem}, {"entry", false}},
    };
    std::vector<std::unique_ptr<testing_support::FixtureApp>> fixtures;
    for (json description : descriptions) {
        description["windows"] = {{{"title", "Status"}}};
        fixtures.push_back(std::make_unique<testing_support::FixtureApp>(FIXTURE_APP, description));
        if (!fixtures.back()->ready()) {
            std::fprintf(stderr, "a fixture application did not start\n");
            std::exit(1);
        }
    }
    return fixtures;
}

} // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    // Entries and the policy live in folders of this run's own, set before GIO first reads them.
    char scratch_template[] = "/tmp/q0rv-status-bench-XXXXXX";
    const std::filesystem::path scratch = ::mkdtemp(scratch_template);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    gtk_init(nullptr, nullptr);
    auto fixtures = start_fixtures(scratch / "data" / "applications");

    std::vector<q0rv::CommandRow> table = q0rv::access_commands();
    fw::AppBuilder builder;
    builder.invoke_handler(
        [table](fw::Call& call) { return q0rv::dispatch(table, call, call.webview->app().runtime()); });
    builder.single_instance(false);
    builder.manage(std::make_shared<q0rv::AccessState>());
    auto context = testing_support::gui_context(gui_test_pages(), *q0rv::built_in_permissions());

    std::vector<double> product, list_floor, full_floor;
    bool same_answer = false;
    testing_support::run_gui(
        std::move(builder), std::move(context),
        [&](fw::App& app) {
            auto give_up = [](const char* why) { std::fprintf(stderr, "%s\n", why); };
            if (!testing_support::wait_loaded(app, "main", std::chrono::seconds(60)))
                return give_up("the page did not load");
            q0rv::Policy policy;
            policy.blocked_apps = {"org.example.Blocked", "org.example.AlsoBlocked"};
            policy.allowed_folders = {"/tmp"};
            auto policy_file = q0rv::policy_path(app);
            if (!policy_file || !q0rv::save_policy(*policy_file, policy)) return give_up("no policy written");

            FloorWork work;
            floor_work = &work;
            work.policy_file = *policy_file;
            gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            work.session = g_dbus_connection_new_for_address_sync(
                session_address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(session_address);
            if (!work.session || !work.desktop.usable()) return give_up("no session bus or display");

            // Every fixture the product can name is listed before timing starts.
            auto product_answer = [&]() -> std::optional<std::string> {
                auto text = testing_support::eval_page(
                    app, "main", "return JSON.stringify(await window.__FW__.invoke('access_status', {}))");
                if (!text || !text->is_string()) return std::nullopt;
                return text->get<std::string>();
            };
            bool listed = testing_support::pump_until(
                [&] {
                    auto text = product_answer();
                    return text && json::parse(*text)["apps"].size() >= 5;
                },
                std::chrono::seconds(60));
            if (!listed) {
                auto text = product_answer();
                std::fprintf(stderr, "not every named fixture was listed: %s\n", text ? text->c_str() : "no answer");
                return;
            }
            // The installed entries are read afresh on every call for a few seconds after one changed (the fixtures'
            // were just written); what is measured is the list as it is kept after that.
            testing_support::pump_for(std::chrono::seconds(6));
            json expected = json::parse(*product_answer());
            work.fixed_members = expected;

            bench_support::SchemeFloor floor(
                {{"barelist", on_floor_call, nullptr}, {"barefull", on_floor_call, &work}});
            auto list_text = floor.text(fmt::format("return JSON.stringify(await ({})())", floor_call("barelist")),
                                        std::chrono::seconds(60));
            auto full_text = floor.text(fmt::format("return JSON.stringify(await ({})())", floor_call("barefull")),
                                        std::chrono::seconds(60));
            std::string product_text = expected.dump();
            std::printf("answer bytes: product %zu, list floor %zu, full floor %zu; %zu applications listed\n",
                        product_text.size(), list_text ? list_text->size() : 0, full_text ? full_text->size() : 0,
                        expected["apps"].size());
            same_answer =
                list_text && full_text && json::parse(*list_text) == expected && json::parse(*full_text) == expected;
            if (!same_answer) {
                std::printf("the floors answer differently:\nproduct %s\nlist    %s\nfull    %s\n",
                            product_text.c_str(), list_text.value_or("").c_str(), full_text.value_or("").c_str());
                return;
            }

            for (int round = 0; round < rounds; ++round) {
                for (int step = 0; step < 3; ++step) {
                    switch ((round + step) % 3) {
                    case 0:
                        product.push_back(
                            bench_support::page_number(app, "main", timed_loop(calls, kProductCall), kLoopLimit));
                        break;
                    case 1:
                        list_floor.push_back(floor.run(timed_loop(calls, floor_call("barelist")), kLoopLimit));
                        break;
                    default:
                        full_floor.push_back(floor.run(timed_loop(calls, floor_call("barefull")), kLoopLimit));
                        break;
                    }
                }
            }
            g_object_unref(work.session);
            floor_work = nullptr;
        },
        std::chrono::seconds(3600));
    fixtures.clear();
    std::filesystem::remove_all(scratch);
    if (!same_answer || product.size() != static_cast<std::size_t>(rounds)) {
        std::fprintf(stderr, "the benchmark did not complete\n");
        return 1;
    }

    std::printf("access_status, %d calls a loop, medians of %d rounds: page call %.1f us, list floor %.1f us, full "
                "floor %.1f us\n",
                calls, rounds, median(product), median(list_floor), median(full_floor));
    bool complete = true;
    for (auto [label, floor] : {std::pair{"list floor", &list_floor}, std::pair{"full floor", &full_floor}}) {
        std::vector<double> ratios;
        for (int round = 0; round < rounds; ++round)
            if (product[round] > 0 && (*floor)[round] > 0) ratios.push_back(product[round] / (*floor)[round]);
        if (ratios.size() != product.size()) {
            complete = false;
            continue;
        }
        std::printf("rounds' ratios against the %s:", label);
        for (double ratio : ratios)
            std::printf(" %.2f", ratio);
        std::printf("\naccess_status page call / %s, median of the rounds' ratios: %.3f\n", label, median(ratios));
    }
    return complete ? 0 : 1;
}
