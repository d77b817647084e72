/*
 * Answers whether camera and microphone may be used, from the device nodes or, once one is
 * installed, from a test fixture. The status query and the access request first look at the shared
 * simulation under one mutex. Without a simulation both fall through to a check of the nodes; with
 * one, the query returns the fixture's number and the request joins a queue until a later call
 * answers or drops it. Callbacks run only after the mutex is released. Screen capture is decided
 * apart from this, by the kind of display.
 */
#include "native/shell/media.h"

#include "framework/json.h"
#include "native/support/c_text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <glob.h>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using native::copy_out;

constexpr std::string_view kFixtureNotObject = "The media fixture must be a JSON object.";
constexpr std::string_view kFixtureStatus = "The media fixture's \"{}\" must be an integer in the 32-bit range.";

// Video capture devices are opened for reading and writing (format negotiation writes to the node); audio capture
// devices only for reading.
constexpr const char* kCameraNodes = "/dev/video*";
constexpr const char* kMicrophoneNodes = "/dev/snd/pcmC*D*c";

struct Request {
    quorv_media_answer_fn answer;
    void* context;
    quorv_media_release_fn release;

    // An empty `granted` skips the answer but still releases, so a dropped request gives its
    // context back. The release comes last because the answer still uses the context. Either
    // callback may be null.
    void finish(std::optional<bool> granted) const {
        if (granted && answer) answer(context, *granted);
        if (release) release(context);
    }
};

struct Simulation {
    int32_t video = kMediaNotDetermined;
    int32_t audio = kMediaNotDetermined;
};

std::mutex media_mutex;
std::optional<Simulation> simulation; // guarded by media_mutex
std::vector<Request> held_requests;   // guarded by media_mutex

struct GlobDeleter {
    void operator()(glob_t* found) const {
        globfree(found);
        delete found;
    }
};

bool is(const char* media_type, std::string_view expected) {
    return media_type && std::string_view(media_type) == expected;
}

// A null or unknown type matches neither kind and gives kMediaUnknownType, which a request then
// counts as not granted.
int32_t platform_status(const char* media_type) {
    if (is(media_type, QUORV_MEDIA_VIDEO)) return quorv_media_device_status(kCameraNodes, true);
    if (is(media_type, QUORV_MEDIA_AUDIO)) return quorv_media_device_status(kMicrophoneNodes, false);
    return kMediaUnknownType;
}

fw::Result<int32_t> fixture_status(const fw::json& fixture, const char* key) {
    auto found = fixture.find(key);
    if (found == fixture.end()) return kMediaNotDetermined;
    // The range is tested before the conversion, so 2147483648 is refused with a message naming
    // the key instead of being narrowed to some other status.
    if (!found->is_number_integer() || *found < std::numeric_limits<int32_t>::min() ||
        *found > std::numeric_limits<int32_t>::max()) {
        return fw::fail(fmt::format(kFixtureStatus, key));
    }
    return found->get<int32_t>();
}

// Swaps the queue for an empty one under the lock, so the caller owns its batch and can run the
// callbacks unlocked. A request made by one of those callbacks lands in the new queue and waits
// for the next call.
std::vector<Request> take_held_requests() {
    std::lock_guard lock(media_mutex);
    return std::exchange(held_requests, {});
}

} // namespace

extern "C" int32_t quorv_media_device_status(const char* node_pattern, bool write) {
    // Zeroed because the deleter runs globfree on every way out, also after a glob that matched
    // nothing.
    std::unique_ptr<glob_t, GlobDeleter> found(new glob_t{});
    const int outcome = glob(node_pattern, GLOB_NOSORT, nullptr, found.get());
    if (outcome != 0) return kMediaAuthorized; // no node (or none that can be listed): nothing forbids capture
    const int mode = write ? (R_OK | W_OK) : R_OK;
    // One usable node settles it, so their order does not matter: if the first of two is refused
    // and the second can be opened, the result is kMediaAuthorized. AT_EACCESS tests the effective
    // user and group, as a real open would.
    for (std::size_t index = 0; index < found->gl_pathc; ++index)
        if (faccessat(AT_FDCWD, found->gl_pathv[index], mode, AT_EACCESS) == 0) return kMediaAuthorized;
    return kMediaDenied;
}

extern "C" int32_t quorv_media_authorization_status(const char* media_type) {
    {
        std::lock_guard lock(media_mutex);
        if (simulation) {
            if (is(media_type, QUORV_MEDIA_VIDEO)) return simulation->video;
            if (is(media_type, QUORV_MEDIA_AUDIO)) return simulation->audio;
            return kMediaUnknownType;
        }
    }
    return platform_status(media_type);
}

extern "C" void quorv_media_request_access(const char* media_type, quorv_media_answer_fn answer, void* context,
                                           quorv_media_release_fn release) {
    const Request request{answer, context, release};
    {
        std::lock_guard lock(media_mutex);
        if (simulation) {
            held_requests.push_back(request);
            return;
        }
    }
    // There is nobody to ask: the answer is what the devices allow.
    request.finish(platform_status(media_type) == kMediaAuthorized);
}

extern "C" bool quorv_screen_capture_preflight(void) {
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display);
}

extern "C" char* quorv_media_simulate(const char* fixture_json) {
    if (!fixture_json) return copy_out(kFixtureNotObject);
    auto fixture = fw::parse_json_strict(fixture_json);
    if (!fixture) return copy_out(fixture.error());
    if (!fixture->is_object()) return copy_out(kFixtureNotObject);
    // Both members are checked before anything is stored, so a good "vide" beside a bad "soun"
    // leaves an earlier simulation in place.
    auto video = fixture_status(*fixture, QUORV_MEDIA_VIDEO);
    if (!video) return copy_out(video.error());
    auto audio = fixture_status(*fixture, QUORV_MEDIA_AUDIO);
    if (!audio) return copy_out(audio.error());
    std::lock_guard lock(media_mutex);
    simulation = Simulation{*video, *audio};
    return nullptr;
}

extern "C" size_t quorv_media_pending_requests(void) {
    std::lock_guard lock(media_mutex);
    return held_requests.size();
}

// The callbacks run outside the lock: they may call back into this file.
extern "C" void quorv_media_answer_requests(bool granted) {
    for (const Request& request : take_held_requests())
        request.finish(granted);
}

extern "C" void quorv_media_drop_requests(void) {
    for (const Request& request : take_held_requests())
        request.finish(std::nullopt);
}

extern "C" void quorv_media_reset(void) {
    {
        // The simulation goes first, so a release callback that asks again gets the devices'
        // answer instead of being queued. This scope must end before the drop, which takes the
        // same non-recursive mutex.
        std::lock_guard lock(media_mutex);
        simulation.reset();
    }
    quorv_media_drop_requests();
}
