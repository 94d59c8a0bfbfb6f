/*
 * Builds the built-in English text table in a fixed order: the embedded entries go in first, the
 * texts named in kComposedKeys then get their markers filled, and the maker's values from the
 * build settings replace or add their rows last. The firm name for the markers comes from the
 * table itself, under app.author. compose_text also serves load_locale_catalog, which fills
 * translated texts the same way.
 */
#include "infrastructure/locale/english_table.hpp"

#include <algorithm>

#include "infrastructure/locale/locale_data.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

#ifndef QVX_PRODUCT_URL
#define QVX_PRODUCT_URL ""
#endif
#ifndef QVX_MAKER_EMAIL
#define QVX_MAKER_EMAIL ""
#endif

namespace qvx::infrastructure::locale {

// A text with markers must be listed here, or the built-in table keeps the markers as they stand.
// A listed key that the table lacks is skipped.
const std::array<std::string_view, 26> kComposedKeys = {
    "app.copyright",
    "error.instance.other_session",
    "warn.os_hotkey_consequence_exclusive",
    "warn.os_hotkey_consequence_reserved",
    "platform.wayland_paste_denied",
    "platform.wayland_paste_timeout",
    "platform.wayland_paste_keys_held",
    "platform.wayland_paste_keys_maybe_held",
    "platform.wayland_copy_denied",
    "platform.wayland_copy_timeout",
    "platform.desktop_hotkeys_kept",
    "platform.gnome_bridge_unasked",
    "platform.gnome_bridge_declined",
    "platform.gnome_bridge_active",
    "error.desktop_integration_failed",
    "platform.appimage_menu_entry_offer",
    "platform.appimage_menu_entry_restart",
    "mac.paste_needs_accessibility",
    "mac.microphone_denied_restart",
    "feedback.subject_bug",
    "feedback.subject_feature",
    "feedback.subject_other",
    "error.clipboard.result_write_failed",
    "error.clipboard.result_copy_failed",
    "error.clipboard.busy",
    "tour.welcome_title",
};

// write_english_file erases these after copying the table.
const std::array<std::string_view, 5> kKeysNotInLocaleFiles = {
    "app.version", "about.website_url", "about.privacy_url", "about.impressum_url", "about.terms_url",
};

// The order of the two year markers does not matter: the closing braces keep "{{APP_YEAR}}" from
// matching inside "{{APP_YEAR_START}}".
std::string compose_text(std::string text, std::string_view maker) {
    text = fill_placeholder(text, "{{PRODUCT_NAME}}", kProductName);
    text = fill_placeholder(text, "{{MAKER_NAME}}", maker);
    text = fill_placeholder(text, "{{APP_YEAR_START}}", kAppYearStart);
    return fill_placeholder(text, "{{APP_YEAR}}", kAppYear);
}

namespace {

// The host of an address such as "https://host/path" ("host" when there is no scheme).
std::string_view host_of(std::string_view url) {
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    // Without any of these characters the search gives npos and the whole rest is the host; a port
    // stays in it.
    return url.substr(0, url.find_first_of("/?#"));
}

}  // namespace

std::vector<std::pair<std::string_view, std::string>> maker_values(std::string_view product_url,
                                                                   std::string_view maker_email) {
    std::string root, base;
    std::string label;
    if (!product_url.empty()) {
        // Closing slashes are dropped first: "host//" gives the base "host", the root "host/" and
        // the page "host/privacy".
        base = std::string(product_url);
        while (!base.empty() && base.back() == '/') base.pop_back();
        root = base + "/";
        label = std::string(host_of(product_url));
    }
    // An empty base gives an empty text, not a bare "/privacy".
    auto page = [&](std::string_view path) { return base.empty() ? std::string() : base + std::string(path); };
    const std::string email(maker_email);
    return {
        {"about.website_label", label},
        {"about.website_url", root},
        {"about.privacy_url", page("/privacy")},
        {"about.impressum_url", page("/impressum")},
        {"about.terms_url", page("/terms")},
        {"feedback.email.bug", email},
        {"feedback.email.feature", email},
        {"feedback.email.other", email},
        {"feedback.email.security", email},
    };
}

TextMap build_builtin_english_catalog() {
    TextMap table;
    table.reserve(448);
    for (const auto& entry : qvx::data::builtin_english_entries()) {
        table.insert_or_assign(std::string(entry.key), std::string(entry.text));
    }
    // The count comes first because operator[] would add an empty app.author row.
    const std::string maker = table.count("app.author") ? table["app.author"] : std::string();
    for (std::string_view key : kComposedKeys) {
        if (auto it = table.find(std::string(key)); it != table.end()) it->second = compose_text(it->second, maker);
    }
    // Runs last so that these values replace the embedded rows of the same keys.
    for (auto& [key, value] : maker_values(QVX_PRODUCT_URL, QVX_MAKER_EMAIL)) {
        table.insert_or_assign(std::string(key), std::move(value));
    }
    return table;
}

}  // namespace qvx::infrastructure::locale
