// settings.json as the program loads it at start, and saving what was loaded.
#include <cstdlib>

#include "config/settings_file.hpp"
#include "fuzz_support.hpp"

QVX_FUZZ_TARGET(settings) {
    const auto path = qvx::fuzz::scratch_dir() / "settings.json";
    qvx::fuzz::write_file(path, qvx::fuzz::as_text(data, size));
    qvx::config::SettingsSchema settings = qvx::config::load_settings(path);
    if (settings.read_only) return 0;  // saves are refused on purpose
    const auto saved = qvx::fuzz::scratch_dir() / "saved.json";
    if (auto w = qvx::config::save_settings(settings, saved); !w) return 0;
    qvx::config::SettingsSchema again = qvx::config::load_settings(saved);
    (void)again;
    return 0;
}
