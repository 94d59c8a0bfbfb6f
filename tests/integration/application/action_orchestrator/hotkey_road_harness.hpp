/*
 * Builds an application state that a test can drive with a hotkey trigger and then inspect.
 * HotkeyRoad writes the action catalog and plugs the fakes into the app handle before it creates
 * the state, because the state is built from both. A test then adds connections, puts the input on
 * the clipboard and calls trigger, which returns when the run's thread has ended. The results are
 * read back through events, pasted, history and usage. The free functions build provider replies,
 * clipboard content and action definitions, which can be linked into chains.
 */
#pragma once
// The application state of the real program over a temp data folder, with the
// fake window system (every event recorded), the fake clipboard, a scripted
// program in front (FakeKeySender), a fake desktop and credential store, and an
// OpenAI-compatible loopback server as the provider. Runs hotkey actions the way
// the trigger thread does.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/action_orchestrator/orchestrator.hpp"
#include "application/delivery/overlay_hooks.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/catalogs/builtin_actions.hpp"
#include "infrastructure/catalogs/history_store.hpp"
#include "infrastructure/clipboard/own_injection.hpp"
#include "infrastructure/secrets/secret_store.hpp"
#include "infrastructure/catalogs/token_usage.hpp"
#include "lib/app_state_setup.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_key_sender.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "state/app_state.hpp"
#include "support/locale_test_support.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace qvx::testing {

using json = nlohmann::ordered_json;

// A chat completion with one choice and a fixed usage of 12 + 3 = 15 tokens. Tests compare that
// total with what the token tracker booked.
inline std::string openai_reply(const std::string& content) {
    // The extra braces around "message" make "choices" an array: the inner pair becomes an object,
    // and a list whose one element is an object is read as an array.
    nlohmann::json reply = {
        {"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}},
        {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}}}};
    return reply.dump();
}

inline platform::ClipboardContent text_content(std::string text) {
    platform::ClipboardContent c;
    c.text = std::move(text);
    return c;
}

// Members are initialised from top to bottom, so the clock stays above the clipboard and the key
// sender, and the clipboard above the key sender. The locale guard is made first and undone last,
// so it covers the whole life of the state.
struct HotkeyRoad {
    test::EnglishLocaleGuard english;
    TempDir dir;
    LoopbackServer server;
    std::shared_ptr<Clock> clock = shared_default_clock();
    std::shared_ptr<platform::fake::FakeWindowSystem> windows = std::make_shared<platform::fake::FakeWindowSystem>();
    std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>(clock);
    std::shared_ptr<platform::fake::FakeKeySender> keys =
        std::make_shared<platform::fake::FakeKeySender>(clock, clipboard);
    std::shared_ptr<platform::fake::FakeDesktop> desktop = std::make_shared<platform::fake::FakeDesktop>();
    std::shared_ptr<platform::fake::FakeSecretStore> secrets = std::make_shared<platform::fake::FakeSecretStore>();
    state::AppHandlePtr app = std::make_shared<state::AppHandle>();
    // Null until the constructor has written the catalog and filled in the platform.
    state::AppStatePtr state;

    // `actions`: the whole catalog (no built-ins).
    explicit HotkeyRoad(const std::vector<domain::ActionDefinition>& actions) {
        // This record lives outside the object, so it is cleared here to keep an earlier test in
        // the same process from affecting this one.
        infrastructure::clipboard::reset_own_injection_for_tests();
        json deleted = json::array();
        // Names each built-in action as deleted, so that loading the file does not add them beside
        // the actions the test gave.
        for (const auto& a : infrastructure::catalogs::default_action_set(std::nullopt)) deleted.push_back(a.id);
        json list = json::array();
        for (const auto& a : actions) list.push_back(domain::action_to_json(a));
        json file{{"catalog_version", 2}, {"actions", list}, {"deleted_default_ids", deleted}};
        // Has to be on disk before create_app_state below, which is given the same folder.
        write_file(dir.path() / "actions.json", file.dump(2));

        platform::DesktopWindow editor;
        editor.id = 1;
        editor.pid = 4242;
        editor.wm_instance = "gedit";
        editor.wm_class = "Gedit";
        editor.title = "notes";
        editor.mapped = true;
        desktop->put_window(editor);
        desktop->set_active(1);
        desktop->set_cursor(std::make_pair(300, 200));

        app->platform.windows = windows;
        app->platform.clock = clock;
        app->platform.clipboard = clipboard;
        app->platform.keys = keys;
        app->platform.desktop = desktop;
        app->platform.secrets = secrets;
        // The cache outlives a fixture. Without this, what was learned about an earlier test's
        // credential store could be taken for this one's.
        infrastructure::secrets::clear_secret_probe_cache();
        state = lib::create_app_state(app, dir.path());
        app->managed.manage(state);
        // The reply tests get unless they script another. It serves repeated requests too: in a
        // chain of two AI actions both receive "The answer".
        server.script(ScriptedReply::json(openai_reply("The answer")));
    }
    // The hooks are set outside this object and may refer to a test's local variables, so they are
    // emptied before those can be used again.
    ~HotkeyRoad() {
        application::delivery::set_overlay_hooks({});
        app->managed.clear();
    }

    // An OpenAI connection on the loopback server, with its key, as the LLM default.
    void add_connection(const std::string& id, bool as_default = true) {
        domain::ConnectionDefinition c;
        c.connection_id = id;
        c.display_name = id;
        c.provider_id = "openai";
        c.model_id = "gpt-4.1";
        c.capabilities = {domain::Capability::Llm};
        c.endpoint_url = server.url("/v1");
        (*state->connection_catalog->lock())->connections.push_back(c);
        // The key is filed under the connection id plus "::api_key", so "c1" gets the entry
        // "c1::api_key" with the value "sk-test-c1".
        secrets->put("Quorvalentix", id + "::api_key", "sk-test-" + id);
        // An action without its own llm_connection_id runs on this default. The last connection
        // added with as_default wins, so tests pass false for a second one to keep the first.
        if (as_default) (*state->settings->lock())->routing_defaults.default_llm_connection_id = id;
    }

    // The trigger thread of a hotkey: runs the action to its end.
    void trigger(const std::string& action_id) {
        // Joining means the outcome can be read as soon as this returns. A test that has to act
        // during a run starts its own thread instead.
        std::thread([this, action_id] { application::action_orchestrator::handle_action_trigger(app, state, action_id); })
            .join();
    }

    // Copies of the matching events in the order they were emitted, so an index tells which came
    // first.
    std::vector<platform::fake::EmittedEvent> events(const std::string& name) {
        std::vector<platform::fake::EmittedEvent> out;
        for (auto& e : windows->emitted())
            if (e.event == name) out.push_back(e);
        return out;
    }
    // Empty both when the clipboard holds nothing and when its content has no text.
    std::optional<std::string> clipboard_text() {
        auto c = clipboard->content(platform::Selection::Clipboard);
        return c ? c->text : std::nullopt;
    }
    // What the program in front pasted, in order. It fetches a little after the paste
    // chord; a run that leaves its result on the clipboard does not wait for that.
    std::vector<std::optional<std::string>> pasted() {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        (void)clipboard->read(platform::Selection::Clipboard, platform::ClipboardFormat::Text);
        // The whole list so far, not just what is new since the last call, so a test may check
        // that it is not empty and then call again for its last element.
        return clipboard->fetched(platform::Selection::Clipboard);
    }
    // Holds copy chords as well as paste chords, so look for the chord in question and do not rely
    // on the count.
    std::vector<platform::KeyChord> chords() {
        std::vector<platform::KeyChord> out;
        for (const auto& s : keys->sent()) out.push_back(s.chord);
        return out;
    }
    // Copies the entries while the lock is held, so the result stays valid when the store changes
    // later.
    std::vector<domain::HistoryEntry> history() {
        auto h = state->history->lock();
        return std::vector<domain::HistoryEntry>((*h)->entries().begin(), (*h)->entries().end());
    }
    infrastructure::catalogs::ConnectionTokenStats usage(const std::string& connection_id) {
        auto tracker = state->token_tracker->lock();
        auto& map = (*tracker)->store.by_connection;
        // Looks the id up without adding it. A connection that made no call gives default stats,
        // not a failure.
        auto it = map.find(connection_id);
        return it == map.end() ? infrastructure::catalogs::ConnectionTokenStats{} : it->second;
    }
};

// Actions for the tests.
inline domain::ActionDefinition ai_action(const std::string& id, const std::string& prompt = "Fix it") {
    // Sets no connection, so the action uses the default LLM connection unless the test names one.
    domain::ActionDefinition a;
    a.id = id;
    a.kind = domain::ActionKind::User;
    a.mode = domain::ActionMode::AiTransform;
    a.name = "Action " + id;
    a.enabled = true;
    a.prompt_text = prompt;
    return a;
}

// Appends `suffix` to its input, without a provider.
inline domain::ActionDefinition suffix_action(const std::string& id, const std::string& suffix) {
    domain::ActionDefinition a;
    a.id = id;
    a.kind = domain::ActionKind::User;
    a.mode = domain::ActionMode::LocalTransform;
    a.name = "Action " + id;
    a.enabled = true;
    domain::LocalTransformConfig t;
    t.type = domain::LocalTransformType::Regex;
    // The whole text is captured and put back before the suffix: "x" with "-A" becomes "x-A". An
    // empty suffix leaves the text as it was. A "$" in the suffix could be read as a group
    // reference.
    t.pattern = "^(.*)$";
    t.replacement = "$1" + suffix;
    a.local_transform_config = t;
    return a;
}

// Works on a copy and stores the follower by id, so the follower may be defined later in the list.
inline domain::ActionDefinition then(domain::ActionDefinition a, const std::string& follower) {
    a.chained_action_id = follower;
    return a;
}

}  // namespace qvx::testing
