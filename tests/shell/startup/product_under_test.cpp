// The product's start as the q0rv executable runs it, with what a test run needs to keep its launches apart from each
// other and from a running application: the extension bridge's folder (Q0RV_TEST_BRIDGE_FOLDER), the application
// identifier (Q0RV_TEST_IDENTIFIER) and the release host and signing key (Q0RV_TEST_RELEASE_HOST,
// Q0RV_TEST_UPDATE_PUBKEY). Everything else is the product's own code.
#include "interface_files.h"
#include "src/bridge/chrome_bridge.h"
#include "src/shell/context.h"
#include "src/shell/startup.h"

#include <cstdlib>
#include <string>

namespace {

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

int main(int argc, char** argv) {
    if (std::string folder = setting("Q0RV_TEST_BRIDGE_FOLDER"); !folder.empty())
        q0rv::chrome_bridge::set_runtime_folder(folder);
    if (q0rv::chrome_bridge::maybe_host()) return 0;
    return q0rv::start(argc, argv, [] {
        static const std::string host = setting("Q0RV_TEST_RELEASE_HOST");
        static const std::string key = setting("Q0RV_TEST_UPDATE_PUBKEY");
        fw::Context context = q0rv::build_context(q0rv_embedded_files(), q0rv::ReleaseSource{host, key});
        if (std::string identifier = setting("Q0RV_TEST_IDENTIFIER"); !identifier.empty())
            context.identifier = identifier;
        return context;
    });
}
