/*
 * Looks for a newer version, lets the user put it off, and installs it. A check fetches the policy
 * and then the manifest, and replies with the offer or with null. An installation checks the URL,
 * downloads, verifies the signature, waits for an idle moment if asked to, and then launches the
 * installer and posts the relaunch. Two process-wide flags tie concurrent requests together: one
 * admits a single installation at a time, the other lets a later request end the wait of the
 * running one.
 */
#include "commands/maintenance/update_commands.hpp"

#include <chrono>

#include "application/action_orchestrator/orchestrator.hpp"
#include "config/settings_file.hpp"
#include "core/log.hpp"
#include "infrastructure/maintenance/data_bundle.hpp"
#include "infrastructure/hotkeys/hotkey_service.hpp"
#include "infrastructure/hotkeys/hotkey_state.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/maintenance/update_source.hpp"
#include "infrastructure/maintenance/updater.hpp"

namespace qvx::commands::maintenance {

namespace {

using infrastructure::locale::fill_placeholder;
using infrastructure::locale::translate_key;
using namespace std::chrono_literals;

// The first idle look starts the count, so with a look each second the wait ends at the sixth idle
// look in a row, about five seconds later.
constexpr auto kIdleLook = 1s;
constexpr auto kIdleNeeded = 5s;
constexpr std::chrono::milliseconds kUserAwayAfter{120000};

infrastructure::maintenance::UpdateServer update_server(const state::AppHandle& app) {
    // A server registered with the app takes precedence over the one built into the program.
    if (auto managed = app.managed.try_get<infrastructure::maintenance::UpdateServer>()) return *managed;
    return infrastructure::maintenance::build_update_server();
}

// The reader is passed as a function pointer, so policy and manifest share one path. Failures are
// logged here and become an empty result, which lets the check end quietly.
template <typename Doc>
std::optional<Doc> fetch_document(const infrastructure::maintenance::UpdateServer& server, std::string_view path,
                                  std::string_view name, Result<Doc> (*read)(std::string_view)) {
    auto body = infrastructure::maintenance::fetch_update_document(server, path);
    if (!body) {
        log::warn("[updater] Failed to fetch update {}: {}", name, body.error());
        return std::nullopt;
    }
    auto doc = read(*body);
    if (!doc) {
        log::warn("[updater] Failed to parse update {}: {}", name, doc.error());
        return std::nullopt;
    }
    return std::move(*doc);
}

CommandResult check_for_update(CommandContext& ctx) {
    QVX_TRY_ARG(state, ctx.app_state());
    bool auto_update = true;
    std::optional<std::string> skipped, last_check;
    {
        // The values are copied so that the lock is free during the network requests, and free
        // again when record_update_check takes it.
        auto settings = state::lock_settings(*state);
        if (!settings) return reject(settings.error());
        auto_update = (*settings)->app.auto_update;
        skipped = (*settings)->app.skipped_update_version;
        last_check = (*settings)->app.last_update_check;
    }
    if (!auto_update) return json(nullptr);
    const auto server = update_server(ctx.app());
    if (server.host.empty()) return json(nullptr);  // this build has no update server
    // A value means that the last check is recent enough; without one the check goes ahead.
    if (auto elapsed = infrastructure::maintenance::seconds_since_recent_check(last_check, ctx.app().clock().now())) {
        log::info("[updater] Last check was {} days ago, skipping (interval={})",
                  *elapsed / infrastructure::maintenance::kSecondsPerDay, infrastructure::maintenance::kUpdateCheckIntervalDays);
        return json(nullptr);
    }
    log::info("[updater] Checking for updates...");
    auto policy = fetch_document(server, infrastructure::maintenance::kUpdatePolicyPath, "policy", &infrastructure::maintenance::read_update_policy);
    // A failed fetch returns without recording the check, so the next call tries again instead of
    // waiting out the interval.
    if (!policy) return json(nullptr);
    auto manifest =
        fetch_document(server, infrastructure::maintenance::kUpdateManifestPath, "manifest", &infrastructure::maintenance::read_update_manifest);
    if (!manifest) return json(nullptr);

    // Used where the server answered but there is nothing to offer. A failure to save the time is
    // ignored, since the answer does not depend on it.
    auto recorded = [&] {
        (void)record_update_check(*state, ctx.app().clock());
        return json(nullptr);
    };
    auto own = infrastructure::maintenance::parse_semver(QVX_VERSION);
    auto remote = infrastructure::maintenance::parse_semver(manifest->version);
    if (!own || !remote) return recorded();
    // An equal version is not an update, and neither is an older one on the server.
    if (!(*remote > *own)) {
        log::info("[updater] Up to date (current={}, remote={})", infrastructure::maintenance::format_semver(*own),
                  infrastructure::maintenance::format_semver(*remote));
        return recorded();
    }
    // The skip matches the exact version text, so a later version is offered again.
    if (skipped && *skipped == manifest->version) {
        log::info("[updater] Version {} was skipped by user", manifest->version);
        return recorded();
    }
    auto entry = manifest->platforms.find(std::string(infrastructure::maintenance::kUpdatePlatformKey));
    if (entry == manifest->platforms.end()) {
        log::warn("[updater] No platform entry for {}", infrastructure::maintenance::kUpdatePlatformKey);
        return recorded();
    }
    log::info("[updater] Update available: {} -> {}", infrastructure::maintenance::format_semver(*own),
              infrastructure::maintenance::format_semver(*remote));
    // An offer is not recorded as a check. It returns at the next call until postpone_update
    // stores the time or the version is skipped.
    json reply = json::object();
    reply["version"] = manifest->version;
    reply["notes"] = manifest->notes;
    reply["date"] = manifest->pub_date;
    reply["download_url"] = entry->second.url;
    reply["allow_unsigned"] = policy->allow_unsigned;
    return reply;
}

CommandResult postpone_update(CommandContext& ctx) {
    QVX_TRY_ARG(state, ctx.app_state());
    // Storing the current time as the last check keeps check_for_update quiet for the interval.
    // Unlike there, a failed save is reported here.
    if (auto recorded = record_update_check(*state, ctx.app().clock()); !recorded) return reject(recorded.error());
    return json(nullptr);
}

// ---- installation ----

bool should_relaunch_hidden(state::AppHandle& app) {
    auto main = app.platform.windows ? app.windows().get_window("main") : nullptr;
    // Without a window to judge by, the relaunch is a visible one.
    if (!main) return false;
    auto visible = main->is_visible();
    // An unknown visibility falls through to the minimized test, and if that is unknown too the
    // window counts as shown.
    if (visible && !*visible) return true;
    auto minimized = main->is_minimized();
    return minimized && *minimized;
}

bool has_active_interaction(const state::AppState& state) {
    auto service = state::lock_hotkey_service(state);
    // A lock that cannot be taken counts as activity, so an unattended installation waits when in
    // doubt. A missing service or state counts as no activity.
    if (!service) return true;
    if (!**service) return false;
    auto hotkeys = (**service)->state();
    if (!hotkeys) return false;
    auto flags = hotkeys->lock();
    if (!flags) return true;
    const auto& f = **flags;
    return f.recording_cancel_active || f.processing_cancel_active || f.wait_for_enter || f.wait_for_click ||
           f.wait_for_hotkey || f.chat_dismiss_active || f.pl_dismiss_active || f.pl_editing ||
           f.audio_preview_dismiss_active || f.result_overlay_dismiss_active;
}

bool system_busy(state::AppHandle& app) {
    // The tests run in turn and the first sign of activity decides.
    if (application::action_orchestrator::hotkey_action_busy()) return true;
    // Someone typing or moving the mouse in another program is not away.
    if (app.platform.desktop) {
        // Input within the last two minutes counts as busy. When the idle time cannot be read,
        // this test is skipped and the others decide.
        if (auto idle = app.platform.desktop->user_idle_time(); idle && *idle < kUserAwayAfter) return true;
    }
    // A shown main window that has the focus, or whose focus is unknown, means that the user may
    // be working in it. A hidden or minimized one cannot hold up the installation.
    if (!should_relaunch_hidden(app)) {
        if (auto main = app.platform.windows ? app.windows().get_window("main") : nullptr) {
            auto focused = main->is_focused();
            if (!focused || *focused) return true;
        }
    }
    auto state = app.managed.try_get<state::AppState>();
    if (!state) return false;
    if (state->audio_capture && state->audio_capture->active_recordings() > 0) return true;
    if (state->whisper_download_progress && state->whisper_download_progress->running()) return true;
    if (state->pending_paste) {
        // The pending paste has a mutex of its own, held only for this look.
        std::lock_guard lock(state->pending_paste->lock);
        if (state->pending_paste->pending) return true;
    }
    return has_active_interaction(*state);
}

// Waits until the system has been idle for kIdleNeeded in a row, or until an "install now"
// request. False when the program ends first.
bool wait_until_idle(state::AppHandle& app) {
    bool logged = false;
    std::optional<Clock::MonoTime> idle_since;
    while (!app.ending->is_set()) {
        // The exchange uses the request up while reading it, so one request ends one wait.
        if (install_now_requested().exchange(false)) {
            log::info("[updater] install now requested, ending the wait");
            return true;
        }
        if (system_busy(app)) {
            if (!logged) log::info("[updater] unattended install waits until the running work is done");
            logged = true;
            // One busy look starts the count again: four idle seconds followed by a key press do
            // not add up with later ones.
            idle_since.reset();
        } else {
            auto now = app.clock().monotonic_now();
            if (!idle_since) idle_since = now;
            if (now - *idle_since >= kIdleNeeded) return true;
        }
        if (app.clock().wait_for(*app.ending, kIdleLook)) break;
    }
    log::info("[updater] the program is ending: the update is not installed");
    return false;
}

// The signature the manifest gives for this URL, read again from the server.
std::optional<std::string> manifest_signature(const infrastructure::maintenance::UpdateServer& server, const std::string& url) {
    auto body = infrastructure::maintenance::fetch_update_document(server, infrastructure::maintenance::kUpdateManifestPath);
    if (!body) return std::nullopt;
    auto manifest = infrastructure::maintenance::read_update_manifest(*body);
    if (!manifest) return std::nullopt;
    auto entry = manifest->platforms.find(std::string(infrastructure::maintenance::kUpdatePlatformKey));
    // The signature belongs to one package. If the manifest has moved on to another URL since the
    // offer, there is no signature for this one and the installation fails.
    if (entry == manifest->platforms.end() || entry->second.url != url) return std::nullopt;
    return entry->second.signature;
}

// The result on success is whether the program should come back hidden; failures carry the text
// for the user.
Result<bool> run_installation(CommandContext& ctx, const std::string& url, bool when_idle) {
    log::info("[updater] installing the update from {}", url);
    const auto server = update_server(ctx.app());
    // The URL comes from the caller, so its domain is compared with the server's list before a
    // request is sent.
    if (auto refused = infrastructure::maintenance::check_update_download_url(url, infrastructure::maintenance::trusted_update_domains(server))) {
        std::string text = translate_key(refused->key);
        if (!refused->placeholder.empty()) text = fill_placeholder(text, refused->placeholder, refused->value);
        return fail(text);
    }
    auto bytes = infrastructure::maintenance::download_update(server, url);
    if (!bytes) {
        using Kind = infrastructure::maintenance::DownloadFailure::Kind;
        // The kinds get different texts: a refused status, a body that broke off while being read,
        // and a request that failed otherwise.
        const auto& failure = bytes.error();
        if (failure.kind == Kind::Status) return fail(translate_key("error.download_failed_status") + " " + failure.detail);
        if (failure.kind == Kind::Read) return fail(translate_key("error.download_read") + ": " + failure.detail);
        return fail(translate_key("error.download_failed") + ": " + failure.detail);
    }
    // Only a package signed with the key built into this program is installed,
    // whatever the policy's allow_unsigned says.
    auto signature = manifest_signature(server, url);
    // A missing manifest entry, an empty signature and a build without a key all end here with the
    // same text.
    if (!signature || signature->empty() || server.public_key_base64.empty())
        return fail(translate_key("error.signed_update_not_configured.linux"));
    // Verified on the bytes in memory, before they are written, so a package that does not match
    // never becomes an installer file.
    if (!infrastructure::maintenance::verify_update_signature(*bytes, *signature, server.public_key_base64))
        return fail(translate_key("error.update_signature_invalid"));
    auto package = infrastructure::maintenance::write_update_package(*bytes);
    if (!package) return fail(translate_key("error.installer_write") + ": " + package.error());
    log::info("[updater] Installer saved to {}, launching...", package->string());
    // The wait comes after download and verification, so that the installer can start as soon as
    // the moment is found.
    if (when_idle && !wait_until_idle(ctx.app())) return fail(translate_key("error.installer_launch") + ": the program is ending");
    // Nothing starts once the user has quit.
    if (ctx.app().ending->is_set()) return fail(translate_key("error.installer_launch") + ": the program is ending");
    // Read after the wait, because the window may have been hidden or minimized in the meantime.
    const bool hidden = should_relaunch_hidden(ctx.app());
    log::info("[updater] relaunch after install hidden: {}", hidden);
    auto launched = infrastructure::maintenance::launch_installer(infrastructure::maintenance::update_install_command(*package));
    switch (launched.outcome) {
        // Only this outcome counts as success. A declined request for rights has its own text, and
        // a failure leaves the switch for the general message with its detail.
        case infrastructure::maintenance::LaunchOutcome::Installed: return hidden;
        case infrastructure::maintenance::LaunchOutcome::Declined: return fail(translate_key("error.installer_elevation_cancelled.linux"));
        case infrastructure::maintenance::LaunchOutcome::Failed: break;
    }
    return fail(translate_key("error.installer_launch") + ": " + launched.detail);
}

CommandResult install_update(CommandContext& ctx, const UpdateHooks& hooks) {
    QVX_TRY_ARG(url, ctx.arg<std::string>("downloadUrl"));
    QVX_TRY_ARG(allow_unsigned, ctx.arg<bool>("allowUnsigned"));
    (void)allow_unsigned;  // the signature decides, never the policy
    QVX_TRY_ARG(when_idle, ctx.optional_arg<bool>("whenIdle"));
    bool expected = false;
    // The exchange admits exactly one caller even when two arrive together. The other gets a null
    // reply, not an error.
    if (!install_in_progress().compare_exchange_strong(expected, true)) {
        // Only a request that does not ask to wait hurries the running installation; a second
        // unattended one changes nothing.
        if (!when_idle.value_or(false)) install_now_requested() = true;
        log::info("[updater] install already running, ignoring second request");
        return json(nullptr);
    }
    // Clears a request left over from an earlier installation that had no wait to use it up.
    // Otherwise it would end this wait at once.
    install_now_requested() = false;
    auto installed = run_installation(ctx, url, when_idle.value_or(false));
    if (!installed) {
        log::warn("[updater] install failed: {}", installed.error());
        // Released on failure so that the user can try again. After a success it stays set, which
        // keeps a second installation from starting before the relaunch.
        install_in_progress() = false;
        return reject(installed.error());
    }
    if (hooks.relaunch && ctx.app().platform.windows) {
        // The posted call holds a weak pointer, so it does not keep the app alive and does nothing
        // if the app is gone. The hook is copied because the call may outlive the reference.
        std::weak_ptr<state::AppHandle> weak = ctx.app_ptr();
        ctx.app().windows().post_to_main([weak, relaunch = hooks.relaunch, hidden = *installed] {
            if (auto app = weak.lock()) relaunch(*app, hidden);
        });
    }
    return json(nullptr);
}

}  // namespace

// Both flags are function statics, so the commands and outside callers share one instance, created
// on first use.
std::atomic<bool>& install_in_progress() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& install_now_requested() {
    static std::atomic<bool> flag{false};
    return flag;
}

bool update_server_configured(const state::AppHandle& app) { return !update_server(app).host.empty(); }

Result<void> record_update_check(state::AppState& state, const Clock& clock) {
    // The lock is held through the save, so the file receives the settings exactly as they stand
    // with the new time.
    auto settings = state::lock_settings(state);
    if (!settings) return fail(settings.error());
    (*settings)->app.last_update_check =
        infrastructure::maintenance::format_export_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now()));
    return config::save_settings(**settings, state.settings_path);
}

void register_update_commands(CommandTable& table, UpdateHooks hooks) {
    table.add_async("check_for_update", check_for_update);
    table.add_async("postpone_update", postpone_update);
    // The lambda keeps its own copy of the hooks, since the parameter ends with registration.
    table.add_waiting("install_update", [hooks](CommandContext& ctx) { return install_update(ctx, hooks); });
}

}  // namespace qvx::commands::maintenance
