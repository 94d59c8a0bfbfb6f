/*
 * Builds the notification-area icon and keeps its texts and check mark in step with the UI
 * language and the pause state. setup_tray registers a TrayMenuState record and a language hook,
 * then hands the platform a menu and callbacks. Chosen items go by id to handle_tray_menu_event;
 * pause and language changes come back through post_pause_ui_update and relabel_tray_menu, which
 * consult the record before touching the icon. These updates are posted to the main thread, where
 * the record's tooltip and check state live. Opening the prompt library runs as a task and falls
 * back to the main window.
 */
#include "lib/tray_menu.hpp"

#include "commands/main_window/ui_language_hook.hpp"
#include "core/log.hpp"
#include "infrastructure/locale/locale_files.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "lib/exit.hpp"
#include "lib/notices.hpp"
#include "lib/service_seams.hpp"
#include "lib/windows.hpp"
#include "state/app_state.hpp"

namespace qvx::lib {

namespace locale = infrastructure::locale;

namespace {

constexpr const char* kProductName = "Quorvalentix";

// Without a runtime the task runs inline, so the caller waits for it to finish.
void run_task(const state::AppHandlePtr& app, std::function<void()> task) {
    if (app->runtime) {
        app->runtime->spawn(std::move(task));
    } else {
        task();
    }
}

// The weak pointer lets a queued task end quietly when the app is gone. On success the overlay
// alone is enough; on failure the tray path shows the main window directly, the hotkey path asks
// for it with a "show-window" event, and both then broadcast "prompt-library-open".
void open_prompt_library(const state::AppHandlePtr& app, int x, int y, bool from_tray) {
    std::weak_ptr<state::AppHandle> weak = app;
    run_task(app, [weak, x, y, from_tray] {
        auto app = weak.lock();
        if (!app) return;
        auto shown = show_pl_overlay(*app, x, y);
        if (shown) return;
        if (from_tray) {
            log::warn("Tray PL overlay failed, falling back to main window: {}", shown.error());
            show_main_window(*app);
        } else {
            log::warn("PL overlay failed, falling back to main window: {}", shown.error());
            emit_json_event(*app, "show-window", "");
        }
        (void)app->windows().emit_all("prompt-library-open", "");
    });
}

}  // namespace

// The ids are a contract: handle_tray_menu_event matches on them, and post_pause_ui_update
// addresses the check item as "pause". Changing one here means changing it there too.
const std::vector<TrayMenuEntry>& tray_menu_entries() {
    static const std::vector<TrayMenuEntry> entries{
        {"show", "tray.show", false},
        {"prompt_library", "tray.prompt_library", false},
        {"pause", "tray.pause", true},
        {"restart", "tray.restart", false},
        {"quit", "tray.quit", false},
    };
    return entries;
}

std::string translate_or_key(const locale::TextMap& texts, const std::string& key) {
    auto it = texts.find(key);
    if (it != texts.end()) return it->second;
    return locale::translate_key(key);
}

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that itself contains the
    // pattern is not expanded again and cannot loop.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Before AppState is registered this yields a default payload instead of failing.
infrastructure::hotkeys::PauseStatePayload pause_snapshot(state::AppHandle& app) {
    if (auto app_state = app.managed.try_get<state::AppState>())
        return infrastructure::hotkeys::read_trigger_pause_snapshot(*app_state->trigger_pause);
    return {};
}

}  // namespace

// {reason} is filled in last because the reason carries the name of a foreign program: braces in
// that name are then not taken for {app_name}. A missing program name becomes an empty string.
std::string build_paused_tooltip(const locale::TextMap& texts, const infrastructure::hotkeys::PauseStatePayload& snapshot) {
    if (!snapshot.text_key) return kProductName;
    std::string text = replace_all(translate_or_key(texts, "tray.tooltip_paused"), "{app_name}", kProductName);
    std::string reason = replace_all(translate_or_key(texts, *snapshot.text_key), "{app}", snapshot.app.value_or(""));
    return replace_all(std::move(text), "{reason}", reason);
}

Result<void> setup_tray(const state::AppHandlePtr& app) {
    auto tray = app->platform.tray;
    if (!tray) {
        log::warn("[setup] No tray backend — running without a tray icon");
        return ok();
    }
    std::string language;
    locale::TextMap texts;
    bool read = false;
    // The lock covers just the copy of the language; the catalog is loaded after its release. When
    // AppState or the lock is missing, `read` stays false and the built-in English texts are used.
    if (auto app_state = app->managed.try_get<state::AppState>()) {
        if (auto guard = state::lock_settings(*app_state)) {
            language = (*guard)->app.language;
            read = true;
        }
    }
    texts = read ? locale::load_locale_catalog(language) : locale::builtin_english_catalog();
    const auto snapshot = pause_snapshot(*app);
    const bool paused = snapshot.manual;

    platform::TrayIconConfig config;
    config.id = "main";
    config.tooltip = build_paused_tooltip(texts, snapshot);
    for (const auto& entry : tray_menu_entries()) {
        platform::TrayMenuItem item;
        item.id = entry.id;
        item.label = translate_or_key(texts, entry.label_key);
        item.checkable = entry.checkable;
        item.checked = entry.checkable && paused;
        config.items.push_back(std::move(item));
    }

    // The record must mirror what the config shows, since later updates compare against it and
    // skip equal values. The texts are moved into it only after the item labels and tooltip have
    // been made from them.
    auto record = std::make_shared<TrayMenuState>();
    record->tooltip = config.tooltip;
    record->pause_checked = paused;
    if (auto guard = record->labels.lock()) **guard = TrayMenuLabels{language, std::move(texts)};
    app->managed.manage(record);  // a second registration keeps the first record

    std::weak_ptr<state::AppHandle> weak = app;
    // A language switch of the pages relabels the menu on the main thread.
    auto hook = std::make_shared<commands::main_window::UiLanguageHook>();
    // The hook may be called away from the main thread, so it merely posts. The app is looked up
    // again when the posted task runs, as it may have ended in between. After a relabel the pause
    // update brings the check item to the current state.
    hook->on_language = [weak](const std::string& language, locale::TextMap texts) {
        auto app = weak.lock();
        if (!app) return;
        app->windows().post_to_main([weak, language, texts = std::move(texts)]() mutable {
            auto app = weak.lock();
            if (app && relabel_tray_menu(*app, language, std::move(texts))) post_pause_ui_update(app);
        });
    };
    app->managed.manage(hook);
    platform::TrayHandlers handlers;
    // The callbacks hold weak pointers because the tray is itself reached through app->platform;
    // strong ones could keep the app alive through its own tray.
    handlers.on_menu = [weak](const std::string& id) {
        if (auto app = weak.lock()) handle_tray_menu_event(app, id);
    };
    handlers.on_activate = [weak] {
        if (auto app = weak.lock()) show_main_window(*app);
    };
    return tray->create(config, std::move(handlers));
}

// An id that matches no branch is ignored.
void handle_tray_menu_event(const state::AppHandlePtr& app, const std::string& id) {
    if (id == "show") {
        show_main_window(*app);
    } else if (id == "prompt_library") {
        // The cursor is read before the task is started, so the overlay opens where the pointer
        // was at the choice, not where it has moved since.
        auto cursor = get_cursor_position(*app);
        open_prompt_library_from_tray(app, cursor.x, cursor.y);
    } else if (id == "pause") {
        if (auto app_state = app->managed.try_get<state::AppState>()) {
            // The toggle comes first, so that both the published state and the posted update read
            // the new value.
            app_state->trigger_pause->toggle_manual();
            infrastructure::hotkeys::publish_trigger_pause_state(*app_state->trigger_pause);
        }
        post_pause_ui_update(app);
    } else if (id == "restart") {
        restart_application(*app);
    } else if (id == "quit") {
        exit_application(*app);
    }
}

void post_pause_ui_update(const state::AppHandlePtr& app) {
    std::weak_ptr<state::AppHandle> weak = app;
    // The snapshot is taken when the task runs, not when it is queued. Two quick toggles thus
    // queue two updates that both see the final state, and the second one finds nothing to change.
    app->windows().post_to_main([weak] {
        auto app = weak.lock();
        if (!app || !app->platform.tray) return;
        auto record = app->managed.try_get<TrayMenuState>();
        if (!record) return;
        const auto snapshot = pause_snapshot(*app);
        std::string tooltip;
        if (auto guard = record->labels.lock()) {
            tooltip = build_paused_tooltip((*guard)->texts, snapshot);
        } else {
            tooltip = build_paused_tooltip(locale::builtin_english_catalog(), snapshot);
        }
        if (tooltip != record->tooltip) {
            (void)app->platform.tray->set_tooltip(tooltip);
            record->tooltip = tooltip;
        }
        if (snapshot.manual != record->pause_checked) {
            (void)app->platform.tray->set_item_checked("pause", snapshot.manual);
            record->pause_checked = snapshot.manual;
        }
    });
}

// Touches the record's main-thread fields, so it must run there. A record left with an empty
// language by a failed settings lock differs from any named language, so the first switch relabels
// it.
bool relabel_tray_menu(state::AppHandle& app, const std::string& language, locale::TextMap texts) {
    auto record = app.managed.try_get<TrayMenuState>();
    if (!record || !app.platform.tray) return false;
    auto guard = record->labels.lock();
    if (!guard || (*guard)->language == language) return false;
    for (const auto& entry : record->entries) {
        (void)app.platform.tray->set_item_label(entry.id, translate_or_key(texts, entry.label_key));
    }
    record->tooltip = build_paused_tooltip(texts, pause_snapshot(app));
    (void)app.platform.tray->set_tooltip(record->tooltip);
    **guard = TrayMenuLabels{language, std::move(texts)};
    log::info("[tray] menu relabelled for {}", language);
    return true;
}

void open_prompt_library_from_tray(const state::AppHandlePtr& app, int x, int y) {
    open_prompt_library(app, x, y, true);
}

void open_prompt_library_from_hotkey(const state::AppHandlePtr& app, int x, int y) {
    open_prompt_library(app, x, y, false);
}

}  // namespace qvx::lib
