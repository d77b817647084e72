/*
 * Passes a recording command from the page to the native recorder and turns the recorder's JSON
 * reply into the command's result. Both arguments are read first, then the page's address and
 * window are checked, then the values, so the recorder is reached after every refusal has had its
 * turn. The reply is parsed strictly and sorted into a state, an error or anything else.
 */
#include "src/local_data/workflow_capture.h"

#include "framework/args.h"
#include "framework/url.h"
#include "native/support/c_text.h"
#include "native/workflow/workflow_capture.h"
#include "src/shell/guest.h"
#include "src/shell/main_window.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace q0rv {

namespace {

constexpr std::string_view kSignedInWindowOnly = "Recording is available in the signed-in desktop window.";
constexpr std::string_view kInvalidRequest = "Invalid recording request.";
constexpr std::string_view kCouldNotOpen = "The recording could not be opened.";
constexpr std::string_view kCouldNotRead = "The recording could not be read.";
constexpr std::string_view kCommands[] = {"start", "stop", "take", "status", "discard"};
constexpr std::size_t kCaptureIdBytes = 36;

bool known_command(std::string_view command) {
    for (std::string_view known : kCommands)
        if (command == known) return true;
    return false;
}

// Hexadecimal digits and dashes, in any places: the shape of a UUID, without holding the page to its layout.
bool capture_id_shape(std::string_view id) {
    if (id.size() != kCaptureIdBytes) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
    return true;
}

fw::Result<fw::json> workflow_capture(fw::Call& call) {
    fw::Args args(call);
    const std::string command = TRY(args.string("command"));
    const std::string capture_id = TRY(args.string("captureId"));

    const std::string address = TRY(call.webview->url());
    auto url = fw::Url::parse(address);
    if (!url || !allowed_origin(call.webview->label(), *url) || guest_window())
        return fw::fail(std::string(kSignedInWindowOnly));
    // Both checks look at the full string, so a NUL inside either one is refused here and c_str()
    // below hands over the whole text.
    if (!known_command(command) || !capture_id_shape(capture_id)) return fw::fail(std::string(kInvalidRequest));

    native::OwnedText reply(quorv_workflow_capture(command.c_str(), capture_id.c_str()));
    if (!reply) return fw::fail(std::string(kCouldNotOpen));
    auto parsed = fw::parse_json_strict(reply.get());
    if (!parsed) return fw::fail(std::string(kCouldNotRead));
    // "phase" is tested before "error", so a reply holding both comes back whole as a success,
    // with its error text inside for the page to read.
    if (parsed->is_object() && parsed->contains("phase")) return std::move(*parsed);
    if (parsed->is_object()) {
        auto error = parsed->find("error");
        if (error != parsed->end() && error->is_string()) return fw::fail(error->get<std::string>());
    }
    // JSON with neither a "phase" nor a textual "error", such as an array, goes to the page
    // unchanged.
    return std::move(*parsed);
}

} // namespace

std::vector<CommandRow> workflow_capture_commands() {
    return {{"workflow_capture", SyncCommand(workflow_capture)}};
}

} // namespace q0rv
