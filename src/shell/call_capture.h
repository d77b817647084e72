#pragma once
// Before a call, the main window's page lets go of the camera or the microphone, and the system's permission for
// that device is settled, asking the user where the system never has.

#include "framework/call.h"
#include "framework/result.h"
#include "src/shell/dispatch.h"

#include <chrono>
#include <vector>

namespace q0rv {

struct CallCaptureWaits {
    // How long the page has to let go of the device, counted from when the wait starts.
    std::chrono::milliseconds release = std::chrono::seconds(5);
    // How long the user has to answer the system's question.
    std::chrono::milliseconds answer = std::chrono::seconds(60);
};

// The row of `prepare_call_capture`.
std::vector<CommandRow> call_capture_commands();
// The same row with other waits.
std::vector<CommandRow> call_capture_commands_with(CallCaptureWaits waits);

// Whether capture of the device is allowed, asking the user when the system has never asked. Waits up to
// `answer_wait` for the answer: call it on the blocking pool only.
fw::Result<bool> allow_call_capture(fw::CaptureDevice device, std::chrono::milliseconds answer_wait);

} // namespace q0rv
