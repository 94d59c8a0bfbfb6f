/*
 * Runs the program inside the test process and drives it by commands, the way its main window
 * would. The constructor installs the process-wide parts, and open() then writes the actions file,
 * starts the program on the fakes and adds two connections that point at the loopback servers.
 * After that, tests script server replies, send commands through call() or run(), and read the
 * effects back from history, files, emitted events and notices. open() has to come before any
 * command, since the app, state and clipboard are null until then. The destructor takes the
 * process-wide parts out again, so the next harness starts fresh.
 */
#pragma once
// The program's state and command table over a temp data folder, with an HTTPS
// loopback server shaped like the speech service (trusted through the process-wide
// provider network), a plain HTTP loopback for language models, the fake clipboard,
// desktop, dialogs and shell, and audio-preview and result pages that answer their shows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "application/action_orchestrator/action_error.hpp"
#include "application/audio_gen/preview_flow.hpp"
#include "application/delivery/overlay_hooks.hpp"
#include "commands/audio_gen/audio_gen_commands.hpp"
#include "commands/overlays/audio_preview_overlay.hpp"
#include "commands/overlays/overlay_show.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/catalogs/builtin_actions.hpp"
#include "infrastructure/providers/provider_network.hpp"
#include "lib/app_state_setup.hpp"
#include "lib/dispatcher.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_desktop_shell.hpp"
#include "platform/fake/fake_file_dialogs.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "state/app_state.hpp"
#include "support/command_program.hpp"
#include "support/locale_test_support.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace qvx::testing {

using json = nlohmann::ordered_json;

// Only a 200 is labelled as audio; other statuses keep the JSON content type, which suits scripted
// error bodies. The bytes need not be real MP3 data, as tests just compare them.
inline ScriptedReply speech_reply(std::string bytes, int status = 200) {
    ScriptedReply r = ScriptedReply::json(std::move(bytes), status);
    if (status == 200) r.content_type = "audio/mpeg";
    return r;
}

// Members are destroyed in reverse order, so the state and app handles are released before the
// servers and the temp folders they refer to.
struct AudioGenHarness {
    // Tests compare whole English messages, so the locale is pinned for the harness's lifetime.
    test::EnglishLocaleGuard english;
    TempDir dir;
    // Kept apart from the data folder, so listing it shows saved takes and none of the program's
    // own files.
    TempDir out;
    LoopbackServer speech{LoopbackServer::Scheme::Https};
    LoopbackServer llm;
    std::shared_ptr<platform::fake::FakeWindowSystem> windows = std::make_shared<platform::fake::FakeWindowSystem>();
    std::shared_ptr<platform::fake::FakeSecretStore> secrets = std::make_shared<platform::fake::FakeSecretStore>();
    std::shared_ptr<platform::fake::FakeDesktopShell> shell = std::make_shared<platform::fake::FakeDesktopShell>();
    std::shared_ptr<platform::fake::FakeFileDialogs> dialogs = std::make_shared<platform::fake::FakeFileDialogs>();
    std::shared_ptr<platform::fake::FakeClipboard> clipboard;
    state::AppHandlePtr app;
    state::AppStatePtr state;
    commands::CommandTable table;
    // Held by shared pointer because the notice presenter keeps its own copies of the list and its
    // mutex.
    std::shared_ptr<std::vector<std::string>> notices = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> notices_mutex = std::make_shared<std::mutex>();

    AudioGenHarness() {
        // Makes provider requests accept the loopback server's certificate. The setting is
        // process-wide: when two harnesses are alive, the one built last decides which certificate
        // is trusted.
        infrastructure::providers::set_default_provider_network({speech.ca_pem(), std::nullopt});
        application::action_orchestrator::set_notice_presenter(
            [notices = notices, m = notices_mutex](const state::AppHandlePtr&, const std::string& text, bool) {
                // Notices can arrive from a thread other than the test's, so writing here and
                // reading in notice_texts() share this mutex.
                std::lock_guard lock(*m);
                notices->push_back(text);
            });
        // No real page is loaded, so the observer reports the shown window as ready in its place,
        // using the event's target as the label.
        windows->set_emit_observer([](const platform::fake::EmittedEvent& e) {
            if (e.event == "audio-preview-show" || e.event == "result-overlay-show")
                commands::overlays::overlay_ready_received(json{{"label", e.target}});
        });
    }
    // Detaches the observer and the global hooks first and closes the program last, so nothing
    // emitted while closing reaches this harness's observer or presenter.
    ~AudioGenHarness() {
        windows->set_emit_observer(nullptr);
        application::action_orchestrator::set_notice_presenter({});
        application::audio_gen::set_preview_window_hooks({});
        infrastructure::providers::set_default_provider_network({});
        // Null when open() was never called, as for a fixture whose test builds harnesses of its
        // own.
        if (state) {
            // Throws an open preview session away without applying it, so its takes are not
            // written during teardown.
            if (auto slot = state::lock_audio_preview(*state)) (*slot)->reset();
        }
        (void)infrastructure::audio_gen::drain_waiting_preview_sessions();
        qvx::testing::close_command_program(app);
    }

    // Starts on exactly these actions, with the speech connection "el" (the text-to-speech
    // and speech-to-speech default) and the language-model connection "llm".
    void open(json actions) {
        // Lists every built-in action as deleted, so that the catalog is not topped up with
        // defaults beside the test's own actions.
        json deleted = json::array();
        for (const auto& a : infrastructure::catalogs::default_action_set(std::nullopt)) deleted.push_back(a.id);
        json file{{"catalog_version", 2}, {"actions", actions}, {"deleted_default_ids", deleted}};
        // Has to be on disk before the program is opened on this folder.
        write_file(dir.path() / "actions.json", file.dump(2));
        // Fills in app as well as returning the clipboard, so the platform fields below can be set
        // only after this call.
        clipboard = qvx::testing::use_fake_platform(app, windows, secrets);
        app->platform.shell = shell;
        app->platform.file_dialogs = dialogs;
        // Points the home folder at the temp folder too, so a path built from it stays inside the
        // test's own space.
        app->platform.home_dir = out.path().string();
        qvx::testing::open_command_program(app, state, table, *windows, dir.path(), 2);
        // call() sends its commands from "main", so that window must exist.
        for (const char* label : {"main"}) {
            platform::WindowConfig config;
            config.label = label;
            // A failed ASSERT leaves only open(); the calling test would carry on without
            // connections.
            ASSERT_TRUE(windows->create_window(config));
        }
        commands::overlays::install_audio_preview_window_hooks();
        add_connection("el", "elevenlabs", speech.url("/v1"), {domain::Capability::Tts});
        add_connection("llm", "openai", llm.url("/v1"), {domain::Capability::Llm});
        // The guard is held until open() returns, which is why both connections are added before
        // it is taken.
        auto settings = state->settings->lock();
        (*settings)->routing_defaults.default_tts_connection_id = "el";
        (*settings)->routing_defaults.default_sts_connection_id = "el";
        (*settings)->routing_defaults.default_llm_connection_id = "llm";
        (*settings)->app.default_save_folder = out.path().string();
    }

    // Puts the connection straight into the loaded catalog and its key into the fake secret store,
    // with no command involved. The state must therefore be open already.
    void add_connection(const std::string& id, const std::string& provider, const std::string& endpoint,
                        std::vector<domain::Capability> caps) {
        domain::ConnectionDefinition c;
        c.connection_id = id;
        c.display_name = id;
        c.provider_id = provider;
        c.model_id = provider == "openai" ? "gpt-4.1" : "eleven_multilingual_v2";
        c.capabilities = std::move(caps);
        c.endpoint_url = endpoint;
        (*state->connection_catalog->lock())->connections.push_back(c);
        // The key differs for each connection, so a test can tell from a request header which
        // connection was used: "el" sends "key-el".
        secrets->put("Quorvalentix", id + "::api_key", "key-" + id);
    }

    // Waits up to 60 seconds. A missing reply is recorded as a failure and replaced by a default
    // one, so the caller can read the result without checking for an empty optional.
    platform::fake::Reply call(const std::string& command, json args) {
        auto reply = windows->invoke("main", command, std::move(args), std::chrono::seconds(60));
        EXPECT_TRUE(reply) << command << " gave no reply";
        return reply.value_or(platform::fake::Reply{});
    }
    platform::fake::Reply run(const std::string& id, json request = json::object()) {
        return call("execute_action", json{{"actionId", id}, {"request", std::move(request)}});
    }

    // Returns a copy taken under the lock. A lock that fails gives an empty list, which a test
    // expecting an entry sees as a wrong count.
    std::vector<domain::HistoryEntry> history() {
        auto guard = state->history->lock();
        if (!guard) return {};
        return {(*guard)->entries().begin(), (*guard)->entries().end()};
    }
    // Looks at the folder itself, not at subfolders, and throws if it does not exist.
    std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
        std::vector<std::filesystem::path> found;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.is_regular_file()) found.push_back(e.path());
        // Directory iteration has no fixed order; sorting makes the list comparable with a literal
        // one.
        std::sort(found.begin(), found.end());
        return found;
    }
    std::vector<platform::fake::EmittedEvent> events(const std::string& name) {
        std::vector<platform::fake::EmittedEvent> out_events;
        for (const auto& e : windows->emitted())
            if (e.event == name) out_events.push_back(e);
        return out_events;
    }
    // Copies under the lock, so the caller can look through the texts while further notices come
    // in.
    std::vector<std::string> notice_texts() {
        std::lock_guard lock(*notices_mutex);
        return *notices;
    }
};

// A speech action: takes, preview, format and folder as given.
inline json speech_action(const std::string& id, std::uint32_t takes, bool preview, const std::string& folder,
                          const std::string& format = "mp3_44100_128", const std::string& type = "text_to_speech") {
    // The voice id ends up in the request path, and the template "take" gives take.mp3, then
    // take_1.mp3 and so on. The action names no connection, so the routing defaults set in open()
    // choose it.
    json config{{"generation_type", type},
                {"voice_id", "v1"},
                {"output_format", format},
                {"num_takes", takes},
                {"show_preview", preview},
                {"filename_template", "take"},
                {"save_config", {{"save_mode", "auto_folder"}, {"folder_path", folder}}}};
    return json{{"id", id},       {"kind", "user"},     {"mode", "audio_generation"}, {"name", id},
                {"description", ""}, {"enabled", true}, {"audio_gen_config", config}};
}

}  // namespace qvx::testing
