// A second launch of an application: `launcher <identifier> [arguments...]`. When an instance with that identifier
// runs, the arguments go to it and this process ends.
#include "framework/builder.h"
#include "framework/plugins.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    fw::Context context;
    context.identifier = argv[1];
    context.asset_scheme = "q0rv";
    context.plugin_settings["deep-link"] = {{"desktop", {{"schemes", {"zovezarevude"}}}}};
    fw::AppBuilder builder;
    builder.plugin(fw::deep_link_plugin());
    // Running first means no instance was there to receive the arguments.
    builder.setup([](fw::App& app) {
        std::fputs("no running instance\n", stderr);
        app.exit(3);
    });
    argv[1] = argv[0];
    auto status = builder.run(std::move(context), argc - 1, argv + 1);
    return status ? *status : 4;
}
