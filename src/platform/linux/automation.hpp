#pragma once
// WebDriver automation: WebKitWebDriver starts the program with --automation
// and drives the "main" window's view through an automation session.
#include <memory>

#include <webkit2/webkit2.h>

namespace qvx::platform::linux_gtk {

class WindowHub;

// The label of the window whose view automation sessions drive.
inline constexpr const char* kAutomationWindowLabel = "main";

// Allows automation on the context and answers each session's request for a
// browsing context with the "main" window's view (any open window's view when
// there is no "main"). Views must then be created "is-controlled-by-automation".
void enable_automation(WebKitWebContext* context, std::weak_ptr<WindowHub> hub);

}  // namespace qvx::platform::linux_gtk
