#pragma once
// Runs a real application window under the X display of the test run and drives it from inside the event loop.

#include "framework/app.h"
#include "framework/builder.h"
#include "framework/context.h"
#include "src/shell/dispatch.h"
#include "tests/support/main_loop.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace testing_support {

// A fresh application id for each run, so runs never hand their command lines to each other.
std::string unique_identifier();

// The product's context with `files` as the interface, the main window showing `url`, `acl` as the built-in
// permissions and an identifier of its own.
fw::Context gui_context(std::shared_ptr<const fw::AssetTable> files, fw::Acl acl, std::string url = "index.html");

// A builder whose program commands are `table`, with the opener and deep links, as a private instance.
fw::AppBuilder gui_builder(std::vector<q0rv::CommandRow> table);

// Builds the application, runs its loop and calls `drive` from the set-up hook; the loop ends when `drive` returns.
// Fails the test when the loop does not end within `limit`.
int run_gui(fw::AppBuilder builder, fw::Context context, std::function<void(fw::App&)> drive,
            std::chrono::seconds limit = std::chrono::seconds(120), std::vector<std::string> arguments = {});

// Waits for the web view's page to finish loading.
bool wait_loaded(fw::App& app, const std::string& label, std::chrono::seconds limit = std::chrono::seconds(30));

// Waits until the web view shows `url` and that page has finished loading (after a navigation).
bool wait_for_address(fw::App& app, const std::string& label, const std::string& url,
                      std::chrono::seconds limit = std::chrono::seconds(60));

// Runs `body` as an async function in the page and returns what it returns (a thrown value comes back as an error).
fw::Result<fw::json> eval_page(fw::App& app, const std::string& label, const std::string& body,
                               std::chrono::seconds limit = std::chrono::seconds(30));

// The outcome of a page's command call: {"ok": value} or {"error": message}, as the page saw it.
fw::json page_invoke(fw::App& app, const std::string& label, const std::string& command, const fw::json& arguments);

} // namespace testing_support
