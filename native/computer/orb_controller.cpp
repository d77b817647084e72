/*
 * Decides what the orb shows and for how long. An update sets the generation and appearance and
 * starts the timer; a move counts only for that generation and while an appearance is held, and it
 * places and shows the window. Ticks end a gaze and, at the deadline, hide the orb, which clears
 * the appearance so that moves do nothing until another update.
 */
#include "native/computer/orb_controller.h"

#include <algorithm>
#include <cmath>

namespace native::computer {

namespace {

// Missing, negative and non-integer values all give 0.
std::uint64_t unsigned_member(const fw::json& payload, const char* key) {
    auto found = payload.find(key);
    if (found == payload.end()) return 0;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer())
        return static_cast<std::uint64_t>(std::max<std::int64_t>(0, found->get<std::int64_t>()));
    return 0;
}

fw::json member(const fw::json& payload, const char* key) {
    auto found = payload.find(key);
    return found != payload.end() ? *found : fw::json();
}

} // namespace

OrbController::OrbController(OrbView& view, std::function<double()> uptime_seconds)
    : view_(view), uptime_(std::move(uptime_seconds)) {}

void OrbController::update(const fw::json& payload) {
    const std::uint64_t generation = unsigned_member(payload, "generation");
    // Older generations are dropped; an equal one passes, so one generation can change its state
    // repeatedly.
    if (generation < generation_) return;
    generation_ = generation;
    if (member(payload, "state") == "stopped") {
        hide();
        return;
    }
    if (!made_) {
        made_ = true;
        view_.make();
    }
    appearance_ = fw::json{
        {"role", member(payload, "role")}, {"finish", member(payload, "finish")}, {"state", member(payload, "state")}};
    send_state();
    // Later updates do not extend a running deadline: started at 100 s, the orb hides at 700 s.
    if (!timer_running_) {
        deadline_ = uptime_() + kOrbLifetimeSeconds;
        timer_running_ = true;
        view_.start_timer(kOrbTimerSeconds);
    }
}

void OrbController::move(std::uint32_t window, std::uint64_t generation, double x, double y, bool once_per_window) {
    if (generation != generation_ || !appearance_) return;
    if (once_per_window && has_point_ && window_ == window) return;
    window_ = window;
    if (!(has_point_ && x == point_x_ && y == point_y_)) {
        const double half = kOrbSizePoints / 2;
        // Root coordinates grow downwards, as the page's do.
        const double dx = x - point_x_, dy = y - point_y_;
        // Shortens long moves to 45 and leaves shorter ones alone: (300, 400) is 500 long, so k is
        // 0.09 and the gaze (27 + 26, 36 + 26) = (53, 62).
        const double k = kOrbLongestGazePoints / std::max(std::hypot(dx, dy), kOrbLongestGazePoints);
        gaze_x_ = dx * k + half;
        gaze_y_ = dy * k + half;
        gaze_until_ = uptime_() + kOrbGazeSeconds;
        point_x_ = x;
        point_y_ = y;
        has_point_ = true;
        view_.place(x - half, y - half);
        if (view_.loaded()) view_.send_gaze(gaze_x_, gaze_y_);
    }
    if (!view_.visible()) view_.show();
}

void OrbController::tick() {
    const double now = uptime_();
    if (now >= deadline_) {
        hide();
        return;
    }
    if (gaze_until_ != 0 && now >= gaze_until_) {
        gaze_until_ = 0;
        view_.clear_gaze();
    }
}

void OrbController::page_ready() {
    send_state();
}

void OrbController::hide() {
    view_.hide();
    if (timer_running_) view_.stop_timer();
    timer_running_ = false;
    appearance_.reset();
    has_point_ = false;
    window_ = 0;
    gaze_until_ = 0;
}

void OrbController::send_state() {
    if (appearance_ && view_.loaded()) view_.send_appearance(*appearance_);
}

} // namespace native::computer
