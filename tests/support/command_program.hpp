#pragma once
// The program's own state and command table over a temp data folder on the fake
// platform, driven through the fake window system as the front end calls it: the
// set-up the command tests and benches share.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/catalogs/builtin_actions.hpp"
#include "lib/app_state_setup.hpp"
#include "lib/dispatcher.hpp"
#include "platform/fake/fake_audio_input.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "platform/fake/fake_window_system.hpp"

namespace qvx::testing {

// A new program handle on the fakes every command test has: `windows`, the default
// clock, a fake clipboard (returned), the fake desktop and `secrets`.
inline std::shared_ptr<platform::fake::FakeClipboard> use_fake_platform(
    state::AppHandlePtr& app, const std::shared_ptr<platform::fake::FakeWindowSystem>& windows,
    const std::shared_ptr<platform::fake::FakeSecretStore>& secrets) {
    auto clock = shared_default_clock();
    auto clipboard = std::make_shared<platform::fake::FakeClipboard>(clock);
    app = std::make_shared<state::AppHandle>();
    app->platform.windows = windows;
    app->platform.clock = clock;
    app->platform.clipboard = clipboard;
    app->platform.desktop = std::make_shared<platform::fake::FakeDesktop>();
    app->platform.secrets = secrets;
    return clipboard;
}

// Opens the program's state over `data_dir` on the platform of `app`, with `threads`
// runtime workers, builds the command table, and routes the commands of `windows` to them.
inline void open_command_program(const state::AppHandlePtr& app, state::AppStatePtr& state,
                                 commands::CommandTable& table, platform::fake::FakeWindowSystem& windows,
                                 const std::filesystem::path& data_dir, std::size_t threads) {
    app->runtime = std::make_shared<AsyncRuntime>(threads);
    state = lib::create_app_state(app, data_dir);
    app->managed.manage(state);
    table = lib::build_command_table();
    windows.set_command_handler([&app, &table](platform::CommandInvocation inv) {
        return lib::dispatch_command(app, table, std::move(inv));
    });
}

// Drops the program's state and stops its runtime.
inline void close_command_program(const state::AppHandlePtr& app) {
    if (!app) return;
    app->managed.clear();
    if (app->runtime) app->runtime->shutdown();
}

// A microphone "vmic" (mono, 32-bit float at `rate`) as the sound server's default input.
inline void add_default_microphone(platform::FakeAudioInput& audio, std::uint32_t rate) {
    platform::FakeAudioDeviceSpec mic;
    mic.device = {"vmic", "Virtual microphone", false, "pci"};
    mic.config = {1, rate, platform::SampleFormat::F32};
    audio.add_device(mic);
    audio.set_default("vmic");
}

// An actions.json in `data_dir` holding one action, "dict" (speech to text through the
// connection "stt", result to the clipboard), with every built-in action deleted.
inline void write_dictation_action(const std::filesystem::path& data_dir) {
    using nlohmann::json;
    json deleted = json::array();
    for (const auto& a : infrastructure::catalogs::default_action_set(std::nullopt)) deleted.push_back(a.id);
    json dictate = {{"id", "dict"}, {"kind", "user"}, {"mode", "ai_transform"}, {"name", "Dictate"},
                    {"description", ""}, {"enabled", true}, {"hotkey_execution_mode", "clipboard"},
                    {"capability_requirements", {{{"capability", "stt"}, {"min_sequence", 0}}}},
                    {"stt_connection_id", "stt"}};
    std::ofstream(data_dir / "actions.json")
        << json{{"catalog_version", 2}, {"actions", {dictate}}, {"deleted_default_ids", deleted}}.dump(2);
}

// The connection "stt" (OpenAI-compatible, whisper-1 at `endpoint_url`) as the default
// speech-to-text connection, its API key `api_key` in `secrets`.
inline void add_speech_connection(state::AppState& state, platform::fake::FakeSecretStore& secrets,
                                  const std::string& endpoint_url, const std::string& api_key) {
    domain::ConnectionDefinition c;
    c.connection_id = "stt";
    c.display_name = "Speech";
    c.provider_id = "openai";
    c.model_id = "whisper-1";
    c.capabilities = {domain::Capability::Stt};
    c.endpoint_url = endpoint_url;
    (*state.connection_catalog->lock())->connections.push_back(c);
    (*state.settings->lock())->routing_defaults.default_stt_connection_id = "stt";
    secrets.put("Quorvalentix", "stt::api_key", api_key);
}

}  // namespace qvx::testing
