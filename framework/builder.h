#pragma once
// Setting an application up: plug-ins, shared states, the set-up hook and the program's command handler.

#include "framework/acl.h"
#include "framework/app.h"
#include "framework/call.h"
#include "framework/context.h"
#include "framework/result.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// A built-in command call that the permission table granted.
struct BuiltinCall {
    Call& call;
    std::vector<const Grant*> grants;
    App& app;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    // The plug-in's name in command keys ("plugin:<name>|<command>") and in the plug-in settings.
    virtual std::string_view name() const = 0;
    // Runs one of the plug-in's commands and answers the call.
    virtual void invoke(std::string_view command, BuiltinCall& call) = 0;
    // Once, before the windows are created.
    virtual void start(App&) {}
    // The command line of this launch (first = true), or of a later launch handed over to this running instance.
    virtual void command_line(App&, const std::vector<std::string>& /*arguments*/, bool /*first*/) {}
};

// The framework's scripts for pages. `asset_scheme` is substituted where a script must know the interface's own origin.
std::string_view core_page_script();
std::string_view deep_link_page_script();
std::string_view opener_page_script();
std::string_view updater_page_script();

class AppBuilder {
public:
    AppBuilder();
    ~AppBuilder();
    AppBuilder(AppBuilder&&) noexcept;

    AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
    template <class T> AppBuilder& manage(std::shared_ptr<T> state) {
        states_.manage<T>(std::move(state));
        return *this;
    }
    // Runs once when the application starts, after the windows are created.
    AppBuilder& setup(std::function<void(App&)> hook);
    AppBuilder& invoke_handler(CommandHandler handler);
    // Names the handler's commands that run as tasks on the workers. Such a command's large argument body is read
    // on a worker rather than the main thread; calls still reach the handler in the order they arrived.
    AppBuilder& task_commands(std::function<bool(std::string_view command)> runs_as_task);
    // Starts no second instance: launches of the same identifier are handed to the first. Off for private launches.
    AppBuilder& single_instance(bool on);
    // Worker threads of the task runtime (0: one per core).
    AppBuilder& workers(unsigned count);

    // Runs the event loop until the application exits; the result is the process's exit status, or the reason the
    // loop could not run. SIGTERM, SIGINT or SIGHUP while the loop runs exits as App::exit(0) does; a second one
    // ends the process at once.
    Result<int> run(Context context, int argc, char** argv);

private:
    StateRegistry states_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::function<void(App&)> setup_;
    CommandHandler handler_;
    std::function<bool(std::string_view)> runs_as_task_;
    bool single_instance_ = true;
    unsigned workers_ = 0;
};

} // namespace fw
