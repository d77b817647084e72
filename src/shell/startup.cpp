/*
 * Carries the program from launch to its event loop. The context is built on a temporary thread,
 * edited for a guest window, consulted for the updater and finally moved into the builder's run,
 * so whatever reads or changes it has to come before that last step. A context that cannot be
 * built and a run that fails both end in fail_startup.
 */
#include "src/shell/startup.h"

#include "framework/plugins.h"
#include "framework/updater/updater.h"
#include "src/shell/context.h"
#include "src/shell/dispatch.h"
#include "src/shell/guest.h"
#include "src/shell/states.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <pthread.h>

namespace q0rv {

namespace {

constexpr std::size_t kContextStackBytes = 8u * 1024 * 1024;
constexpr int kStartupFailureStatus = 101;

// Shared by two threads without a lock: the starting thread fills in make, the new thread writes
// the other members, and the starting thread reads them only after the join.
struct ContextJob {
    std::function<fw::Context()> make;
    std::optional<fw::Context> context;
    std::string failure;
    bool panicked = false;
};

// Catches everything, because an exception leaving a thread's start function would terminate the
// process before the failure could be reported.
void* build_on_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    pthread_setname_np(pthread_self(), "context");
    try {
        job->context = job->make();
    } catch (const std::exception& error) {
        job->panicked = true;
        job->failure = error.what();
    } catch (...) {
        job->panicked = true;
        job->failure = "unknown failure";
    }
    return nullptr;
}

[[noreturn]] void fail_startup(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::exit(kStartupFailureStatus);
}

} // namespace

fw::Context context_on_own_thread(std::function<fw::Context()> make_context) {
    ContextJob job{std::move(make_context), std::nullopt, {}, false};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStackBytes);
    pthread_t thread;
    // The job is a local passed by address, which holds only because this function joins the
    // thread before returning. The pthread call returns its error number directly, hence strerror
    // on the result.
    int error = pthread_create(&thread, &attributes, build_on_thread, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) fail_startup(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_join(thread, nullptr);
    // Testing the optional as well as the flag guarantees a value for the dereference below, since
    // fail_startup does not return.
    if (job.panicked || !job.context)
        fail_startup("the generated application context panicked during creation: " + job.failure);
    return std::move(*job.context);
}

int start(int argc, char** argv, std::function<fw::Context()> make_context, std::function<void(fw::App&)> after_setup) {
    fw::Context context = context_on_own_thread(std::move(make_context));

    const bool guest = guest_window();
    if (guest) apply_guest_mode(context);
    const bool with_updater = has_updater_entry(context);

    fw::AppBuilder builder;
    if (with_updater) {
        builder.plugin(fw::updater_plugin());
        // The updater takes its settings from the context here, after any guest edits and while
        // the context is still whole.
        builder.manage(std::make_shared<fw::AppUpdater>(context, fw::Installation::of_process(argc, argv)));
    }
    builder.manage(std::make_shared<PendingUpdate>());
    builder.manage(std::make_shared<AccessState>());
    builder.manage(std::make_shared<ComputerState>());
    builder.manage(std::make_shared<Bridge>());
    builder.setup([after_setup = std::move(after_setup)](fw::App& app) {
        // A guest window never opens the extension's socket.
        if (!guest_window()) chrome_bridge::setup(app);
        if (after_setup) after_setup(app);
    });
    // Both handlers share ownership of one table, so the answer to whether a name runs as a task
    // comes from the same rows that dispatch uses.
    auto table = std::make_shared<const std::vector<CommandRow>>(command_table());
    builder.invoke_handler([table](fw::Call& call) { return dispatch(*table, call, call.webview->app().runtime()); });
    builder.task_commands([table](std::string_view command) { return runs_as_task(*table, command); });
    builder.plugin(fw::opener_plugin());
    builder.plugin(fw::deep_link_plugin());
    // A private launch stays an instance of its own; others hand their addresses to the running one.
    builder.single_instance(!guest);

    auto status = builder.run(std::move(context), argc, argv);
    if (!status) fail_startup("error while running Quorv AI Tandrel: " + status.error());
    return *status;
}

} // namespace q0rv
