#pragma once
// Start at log-in around the platform's entry: reading whether it exists,
// enabling, and a disable that accepts an entry that is already gone.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/autostart.hpp"

namespace qvx::infrastructure::desktop {

// true: an entry exists (the user's or a machine-wide one); false: none;
// none: the lookup failed (logged as a warning).
std::optional<bool> read_autostart_run_value(platform::Autostart* autostart);

// Registers the program with "--minimized"; the error's text on failure.
Result<void> enable_autostart(platform::Autostart* autostart);

// Removes the entry. When that fails and no entry exists any more, logs
// "[autostart] Entry already gone (...) — autostart is off" and succeeds.
Result<void> disable_autostart(platform::Autostart* autostart);

// enable_autostart or disable_autostart, by `enabled`.
Result<void> set_autostart_entry(platform::Autostart* autostart, bool enabled);

}  // namespace qvx::infrastructure::desktop
