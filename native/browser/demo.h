#pragma once
// The guest-login demonstration page: a local sign-in form under a base address that never resolves, whose buttons
// import a sample login from a CSV text, fill the form with it, and start again. Main thread only.

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

// Keeps the HTML with the page (replacing any earlier one) and loads it under the demonstration base address.
void brisel_demo_load(void* view, const char* html);
// "import", "fill" or "reset" with the sample CSV; ignored unless the page shows the demonstration origin.
void brisel_demo_action(void* view, const char* action, const char* csv);

#ifdef __cplusplus
}

namespace native::browser {
// "https://" and the demonstration host, then "/".
std::string demo_base_address();
// The base address's site origin: no trailing "/".
std::string demo_origin();
} // namespace native::browser
#endif
