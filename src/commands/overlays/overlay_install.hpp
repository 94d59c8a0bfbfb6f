#pragma once
// Puts the overlay windows behind the seams the action runs and the notices
// call through (the overlay hooks and the notice presenter). Once, at set-up.
namespace qvx::commands::overlays {

void install_overlay_presenters();

}  // namespace qvx::commands::overlays
