#pragma once
// The orb's state and rules, without a window: which updates and moves count, when the orb hides itself, where it
// sits and where it looks. The view it drives does the drawing; the clock is a monotonic one in seconds. Lives on
// the main loop's thread.

#include "framework/json.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace native::computer {

inline constexpr double kOrbSizePoints = 52;
inline constexpr double kOrbLifetimeSeconds = 600;
inline constexpr double kOrbTimerSeconds = 1.0 / 30;
inline constexpr double kOrbGazeSeconds = 0.3;
inline constexpr double kOrbLongestGazePoints = 45;

class OrbView {
public:
    virtual ~OrbView() = default;
    // Makes the window and starts loading the page; called once, by the first update that is not a stop.
    virtual void make() = 0;
    virtual bool loaded() const = 0;
    virtual void send_appearance(const fw::json& appearance) = 0;
    virtual void send_gaze(double x, double y) = 0;
    virtual void clear_gaze() = 0;
    // Puts the window's top-left corner at (left, top), in root-window coordinates.
    virtual void place(double left, double top) = 0;
    virtual bool visible() const = 0;
    // Brings the window to the front without taking the focus.
    virtual void show() = 0;
    virtual void hide() = 0;
    // The repeating timer that calls `OrbController::tick`.
    virtual void start_timer(double interval_seconds) = 0;
    virtual void stop_timer() = 0;
};

class OrbController {
public:
    OrbController(OrbView& view, std::function<double()> uptime_seconds);

    void update(const fw::json& payload);
    void move(std::uint32_t window, std::uint64_t generation, double x, double y, bool once_per_window);
    void tick();
    // The page said it is ready: it gets the current appearance.
    void page_ready();

    // For the view's and the tests' eyes.
    const std::optional<fw::json>& appearance() const { return appearance_; }
    std::uint64_t generation() const { return generation_; }
    bool has_point() const { return has_point_; }
    double point_x() const { return point_x_; }
    double point_y() const { return point_y_; }
    double gaze_x() const { return gaze_x_; }
    double gaze_y() const { return gaze_y_; }
    double deadline() const { return deadline_; }

private:
    void hide();
    void send_state();

    OrbView& view_;
    std::function<double()> uptime_;
    bool made_ = false;
    std::optional<fw::json> appearance_;
    std::uint64_t generation_ = 0;
    bool timer_running_ = false;
    double deadline_ = 0;
    double point_x_ = 0, point_y_ = 0;
    bool has_point_ = false;
    std::uint32_t window_ = 0;
    double gaze_x_ = 0, gaze_y_ = 0;
    double gaze_until_ = 0;
};

} // namespace native::computer
