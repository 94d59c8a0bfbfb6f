/*
 * Wraps the platform's log-in entry so that callers may pass a null backend. Reading one then
 * gives false, while enabling or disabling gives an error. A failed removal is judged by a second
 * look at the entry, so its result depends on what is left, not on the removal call alone.
 */
#include "infrastructure/desktop/autostart.hpp"

#include "core/log.hpp"

namespace qvx::infrastructure::desktop {

namespace {
constexpr const char* kNoBackend = "start at log-in is not available";
}

std::optional<bool> read_autostart_run_value(platform::Autostart* autostart) {
    if (!autostart) return false;
    auto present = autostart->entry_present();
    if (!present) {
        log::warn("[autostart] Run value not readable: {}", present.error());
        return std::nullopt;
    }
    return *present;
}

Result<void> enable_autostart(platform::Autostart* autostart) {
    if (!autostart) return fail(kNoBackend);
    return autostart->enable();
}

Result<void> disable_autostart(platform::Autostart* autostart) {
    if (!autostart) return fail(kNoBackend);
    auto removed = autostart->disable();
    if (removed) return ok();
    std::string error = removed.error();
    // An unreadable state is nullopt, which does not equal false, so the removal error is still
    // returned.
    if (read_autostart_run_value(autostart) == false) {
        log::info("[autostart] Entry already gone ({}) — autostart is off", error);
        return ok();
    }
    return fail(error);
}

Result<void> set_autostart_entry(platform::Autostart* autostart, bool enabled) {
    return enabled ? enable_autostart(autostart) : disable_autostart(autostart);
}

}  // namespace qvx::infrastructure::desktop
