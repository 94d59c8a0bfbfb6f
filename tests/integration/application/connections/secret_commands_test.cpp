// What the secret commands do beyond storing: the clipboard captures of saved values leave
// the history, and the keyring can be unlocked from the front end.
#include <gtest/gtest.h>

#include "integration/application/connections/connection_harness.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "support/log_capture.hpp"

namespace qvx::testing {
namespace {

using json = nlohmann::ordered_json;
using domain::HistoryEntry;
using domain::HistoryEntryType;

std::string error_text(const commands::CommandResult& r) { return r ? "(succeeded)" : r.error().get<std::string>(); }

struct SecretCommands : ::testing::Test {
    ConnectionHarness h;

    void SetUp() override {
        h.create(json{{"connection_id", "c1"}, {"display_name", "Work"}, {"provider_id", "openai"},
                      {"capabilities", {"llm"}}, {"model_id", "gpt-4o"}});
    }
    // Pushed oldest first, so the history lists them in reverse.
    void capture(HistoryEntryType type, std::string full, std::string preview = {}) {
        HistoryEntry e;
        e.id = full.empty() ? "preview " + preview : full;
        e.entry_type = type;
        e.output_full = std::move(full);
        e.output_preview = preview.empty() ? e.output_full : std::move(preview);
        (*h.state->history->lock())->push(std::move(e), false);
    }
    std::vector<std::string> history_ids() {
        std::vector<std::string> ids;
        for (const auto& e : (*h.state->history->lock())->entries()) ids.push_back(e.id);
        return ids;
    }
    commands::CommandResult save(json payload) {
        return h.call("save_connection_secret", json{{"connectionId", "c1"}, {"payload", std::move(payload)}});
    }
};

TEST_F(SecretCommands, SavedValuesLeaveTheClipboardHistory) {
    capture(HistoryEntryType::Clipboard, "  sk-live-1 \n");
    capture(HistoryEntryType::Action, "sk-live-1");  // a run's output is no clipboard capture
    capture(HistoryEntryType::Clipboard, "", "cs-2");  // only a preview was kept
    capture(HistoryEntryType::Clipboard, "ak-3");
    capture(HistoryEntryType::Clipboard, "id-visible");
    capture(HistoryEntryType::Clipboard, "\tfield-v");
    capture(HistoryEntryType::Clipboard, "sk-live-1 and more");

    ASSERT_EQ(save(json{{"secret", "sk-live-1"}}), json("ok"));
    EXPECT_EQ(history_ids(), (std::vector<std::string>{"sk-live-1 and more", "\tfield-v", "id-visible", "ak-3",
                                                       "preview cs-2", "sk-live-1"}));
    EXPECT_EQ(h.events("history-changed"), 1u);

    // The client secret and app key go like the key; the client id is no secret.
    ASSERT_EQ(save(json{{"client_id", "id-visible"},
                        {"client_secret", "cs-2"},
                        {"app_key", " ak-3 "},
                        {"custom_field_secrets", {{"X-Token", "field-v"}, {"X-Gone", ""}}}}),
              json("ok"));
    EXPECT_EQ(history_ids(), (std::vector<std::string>{"sk-live-1 and more", "id-visible", "sk-live-1"}));
    EXPECT_EQ(h.events("history-changed"), 2u);

    ASSERT_EQ(save(json{{"secret", "sk-other"}}), json("ok"));  // nothing held it
    EXPECT_EQ(h.events("history-changed"), 2u);
    EXPECT_EQ(h.events("refresh"), 4u);  // the create and three saves

    // A refused save touches nothing; a poisoned history skips the purge but still saves.
    EXPECT_EQ(error_text(save(json{{"secret", ""}})), "Secret value required");
    h.state->history->poison();
    EXPECT_EQ(save(json{{"secret", "id-visible"}}), json("ok"));
    EXPECT_EQ(h.events("history-changed"), 2u);
}

// The key the user just pasted is still on the clipboard: a successful save writes the
// notice over it and tells the pages; a refused save leaves the clipboard alone.
TEST_F(SecretCommands, ASavedKeyLeavesTheClipboard) {
    auto clipboard = std::make_shared<platform::fake::FakeClipboard>(h.clock);
    h.state->clipboard->clipboard = clipboard;
    platform::ClipboardContent pasted;
    pasted.text = "sk-live-pasted";
    clipboard->foreign_write(platform::Selection::Clipboard, pasted);

    EXPECT_EQ(error_text(save(json{{"secret", ""}})), "Secret value required");
    EXPECT_EQ(clipboard->content(platform::Selection::Clipboard)->text, "sk-live-pasted");
    EXPECT_EQ(h.events("clipboard-secured"), 0u);

    ASSERT_EQ(save(json{{"secret", "sk-live-pasted"}}), json("ok"));
    auto now = clipboard->content(platform::Selection::Clipboard);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->text, "Your clipboard is ready. Ctrl+C any text or type to transform it with AI.");
    EXPECT_FALSE(now->exclude_from_history);
    EXPECT_EQ(h.events("clipboard-secured"), 1u);
}

// A typed key: the clipboard holds the user's own text, which a save leaves as it is.
// The notice goes only over a clipboard that holds a value just saved (with the spaces
// a copy may add, or inside a longer copied line).
TEST_F(SecretCommands, ATypedKeyLeavesTheUsersClipboard) {
    auto clipboard = std::make_shared<platform::fake::FakeClipboard>(h.clock);
    h.state->clipboard->clipboard = clipboard;
    struct Case {
        const char* held;
        json payload;
        bool cleared;
    };
    const Case cases[] = {
        {"my own notes", json{{"secret", "sk-typed-by-hand"}}, false},
        {"sk-typed", json{{"secret", "sk-typed-by-hand"}}, false},
        {"  sk-copied-key\n", json{{"secret", "sk-copied-key"}}, true},
        {"key: sk-copied-in-a-line", json{{"secret", "sk-copied-in-a-line"}}, true},
        {"oauth-secret-value", json{{"client_id", "cid"}, {"client_secret", "oauth-secret-value"}}, true},
    };
    std::size_t secured = h.events("clipboard-secured");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        platform::ClipboardContent own;
        own.text = c.held;
        clipboard->foreign_write(platform::Selection::Clipboard, own);
        ASSERT_EQ(save(c.payload), json("ok"));
        EXPECT_EQ(clipboard->content(platform::Selection::Clipboard)->text,
                  c.cleared ? "Your clipboard is ready. Ctrl+C any text or type to transform it with AI." : c.held);
        if (c.cleared) ++secured;
        EXPECT_EQ(h.events("clipboard-secured"), secured);
    }
}

TEST_F(SecretCommands, UnlockOpensALockedKeyring) {
    LogCapture log;
    EXPECT_EQ(h.call("prepare_secret_store"), json(nullptr));
    h.secrets->set_locked(true);
    EXPECT_EQ(error_text(save(json{{"secret", "sk-1"}})), "SECRET_STORE_NO_KEYRING:linux");

    h.secrets->fail_unlocks(platform::SecretStoreError{platform::SecretFailure::NoAccess, "prompt dismissed"});
    const auto refreshes = h.events("refresh");
    EXPECT_EQ(error_text(h.call("unlock_secret_store")),
              "Could not unlock the keyring: Couldn't access platform secure storage: prompt dismissed");
    EXPECT_TRUE(log.contains("Secret store unlock failed: Couldn't access platform secure storage: prompt dismissed"));
    EXPECT_EQ(h.events("refresh"), refreshes);
    EXPECT_TRUE(h.secrets->locked());

    h.secrets->fail_unlocks(std::nullopt);
    EXPECT_EQ(h.call("unlock_secret_store"), json("unlocked"));
    EXPECT_FALSE(h.secrets->locked());
    EXPECT_EQ(h.events("refresh"), refreshes + 1);
    ASSERT_EQ(save(json{{"secret", "sk-1"}}), json("ok"));
    EXPECT_EQ((*h.call("get_connections"))[0]["has_secret"], true);
}

// The list tells a key the locked keyring holds (present, locked: nothing to type again) from a
// connection whose key was never stored; looking never asks the keyring to unlock.
TEST_F(SecretCommands, TheListTellsAKeyBehindALockedKeyringFromAMissingOne) {
    h.create(json{{"connection_id", "c2"}, {"display_name", "Spare"}, {"provider_id", "openai"},
                  {"capabilities", {"llm"}}, {"model_id", "gpt-4o"}});
    ASSERT_EQ(save(json{{"secret", "sk-1"}}), json("ok"));
    h.secrets->set_locked(true);
    infrastructure::secrets::clear_secret_probe_cache();
    auto listed = h.call("get_connections");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0]["has_secret"], true);
    EXPECT_EQ((*listed)[0]["secret_locked"], true);
    EXPECT_EQ((*listed)[1]["has_secret"], false);
    EXPECT_EQ((*listed)[1]["secret_locked"], false);
    EXPECT_EQ(h.secrets->unlocks(), 0u);
}

// Without any keyring service the editor is told when it asks, before a key is typed, and a
// save says the same: no dialog will come.
TEST_F(SecretCommands, NoKeyringServiceIsToldBeforeAndOnSave) {
    const platform::SecretStoreError none{platform::SecretFailure::NoService, "no Secret Service on the session bus"};
    h.secrets->fail_service_checks(none);
    h.secrets->fail_writes(none);
    EXPECT_EQ(error_text(h.call("prepare_secret_store")), "SECRET_STORE_NO_SERVICE:linux");
    EXPECT_EQ(error_text(save(json{{"secret", "sk-1"}})), "SECRET_STORE_NO_SERVICE:linux");
}

}  // namespace
}  // namespace qvx::testing
