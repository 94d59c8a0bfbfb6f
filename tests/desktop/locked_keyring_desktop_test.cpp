// A connection's secret value written into connections.json (by hand, or by an older build)
// meets a locked keyring at start: the value stays in the file and the user is told so. The
// next start with the keyring open moves it into the keyring and out of the file.
// The connection editor on a session without any keyring service, and with a keyring that stays
// locked: the user is told, the connection whose key could not be stored is marked in the list,
// and the set-up wizard does not come back.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_harness.hpp"
#include "page_driver.hpp"

namespace qvx::desktop_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kSecretValue = "tok-4f1e-held-in-file";
constexpr const char* kHeldNotice =
    "The keyring is still locked, so a connection's secret stays in connections.json for now. It moves into the "
    "keyring at the next start with the keyring open.";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string connections_with_secret_value() {
    json field = {{"name", "X-Token"}, {"value", kSecretValue}, {"transport", "header"}, {"is_secret", true}};
    json connection = {{"connection_id", "c1"},     {"display_name", "Hand-made"}, {"provider_id", "openai"},
                       {"capabilities", {"llm"}},   {"model_id", "gpt-4o-mini"},  {"custom_fields", {field}}};
    return json{{"catalog_version", 1}, {"connections", {connection}}}.dump(2);
}

constexpr const char* kNoServiceText =
    "No keyring (password store) service runs on this system, so API keys cannot be saved. Install one, for "
    "example GNOME Keyring or KWallet, sign in again, then save the key again.";
constexpr const char* kTypedKey = "sk-typed-7c21-never-stored";

class LockedKeyringDesktopTest : public SelfStartedDesktopTest {
protected:
    // Settings › Connections › Add New, with OpenAI chosen once the provider list offers it.
    void open_new_openai_editor(PageDriver& page) {
        if (!page.exists("#nav-connections")) ASSERT_TRUE(page.click_when_ready("#open-settings"));
        ASSERT_TRUE(page.click_when_ready("#nav-connections"));
        ASSERT_TRUE(page.wait_for("#connections-page[data-loaded='true']"));
        ASSERT_TRUE(page.click_when_ready("#conn-add"));
        ASSERT_TRUE(wait_until(
            [&] {
                return page.js(R"JS(
const s = document.querySelector('#conn-provider');
if (!s || ![...s.options].some((o) => o.value === 'openai')) return false;
s.value = 'openai';
s.dispatchEvent(new Event('change', { bubbles: true }));
return true;)JS") == true;
            },
            15s));
        ASSERT_TRUE(page.wait_for("#conn-key"));
    }
    // The list row of the one connection, marked as having no stored key.
    bool row_marked_without_key(PageDriver& page) {
        return page.exists("#conn-list > li [data-no-key='true']");
    }

    bool page_shows(const std::string& text) {
        try {
            auto body = harness_->execute("return document.body ? document.body.innerText : '';");
            return body.is_string() && body.get<std::string>().find(text) != std::string::npos;
        } catch (const std::exception&) {
            return false;
        }
    }
};

TEST_F(LockedKeyringDesktopTest, TheSecretStaysInTheFileWhileTheKeyringIsLockedAndMovesOnceItIsOpen) {
    const std::string file = connections_with_secret_value();
    auto lay_out = [file](const fs::path& home) {
        fs::create_directories(home / ".quorvalentix");
        std::ofstream(home / ".quorvalentix" / "settings.json") << R"({"setup_wizard_dismissed": true})";
        std::ofstream(home / ".quorvalentix" / "connections.json") << file;
    };
    start(HarnessOptions{.session_bus = true, .keyring = true, .lock_keyring = true, .prepare_home = lay_out});
    if (HasFatalFailure()) return;
    const fs::path first_file = harness_->home() / ".quorvalentix" / "connections.json";
    EXPECT_TRUE(wait_until([&] { return page_shows(kHeldNotice); }, 60s)) << "the user was not told";
    EXPECT_NE(read_file(first_file).find(kSecretValue), std::string::npos) << "the value left the file";
    const std::string kept = read_file(first_file);
    TearDown();
    harness_.reset();

    // The next start, the keyring open: the value goes into it and the file no longer holds it.
    start(HarnessOptions{.session_bus = true,
                         .keyring = true,
                         .prepare_home = [kept](const fs::path& home) {
                             fs::create_directories(home / ".quorvalentix");
                             std::ofstream(home / ".quorvalentix" / "settings.json")
                                 << R"({"setup_wizard_dismissed": true})";
                             std::ofstream(home / ".quorvalentix" / "connections.json") << kept;
                         }});
    if (HasFatalFailure()) return;
    const fs::path second_file = harness_->home() / ".quorvalentix" / "connections.json";
    EXPECT_TRUE(wait_until([&] { return read_file(second_file).find(kSecretValue) == std::string::npos; }, 60s))
        << read_file(second_file);
    EXPECT_NE(read_file(second_file).find("X-Token"), std::string::npos) << "the field itself was lost";
    auto stored = harness_->run_tool({"secret-tool", "lookup", "service", "Quorvalentix", "account", "c1::custom_fields"});
    ASSERT_EQ(stored.exit_code, 0) << stored.output;
    EXPECT_NE(stored.output.find(kSecretValue), std::string::npos) << stored.output;
    EXPECT_FALSE(page_shows(kHeldNotice));
}

// No owner of org.freedesktop.secrets on the session bus and none it could start: the editor says
// so as it opens (well before any time-out), a save says the same, and the connection saved without
// its key is marked in the list.
TEST_F(LockedKeyringDesktopTest, WithoutAKeyringServiceTheEditorSaysSoAtOnceAndTheListMarksTheConnection) {
    start(HarnessOptions{.session_bus = true, .keyring = false, .prepare_home = [](const fs::path& home) {
                             fs::create_directories(home / ".quorvalentix");
                             std::ofstream(home / ".quorvalentix" / "settings.json")
                                 << R"({"setup_wizard_dismissed": true})";
                         }});
    if (HasFatalFailure()) return;
    PageDriver page(*harness_);
    open_new_openai_editor(page);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(page.wait_for("#conn-keyring-notice", 10s)) << page.text("#conn-editor");
    EXPECT_EQ(page.text("#conn-keyring-notice"), kNoServiceText);

    ASSERT_TRUE(page.type("#conn-key", kTypedKey));
    ASSERT_TRUE(page.click_when_ready("#conn-save"));
    ASSERT_TRUE(page.wait_for("#conn-save-error", 10s)) << page.text("#conn-editor");
    EXPECT_EQ(page.text("#conn-save-error"), kNoServiceText);
    EXPECT_TRUE(wait_until([&] { return row_marked_without_key(page); }, 10s)) << page.text("#conn-list");
    EXPECT_EQ(page.text("#conn-list [data-no-key]"), "No API key stored");
    EXPECT_EQ(harness_->log_text().find(kTypedKey), std::string::npos);
}

// The keyring stays locked and no prompt can open it: the save says so, the connection the editor
// created is marked in the list as having no stored key (also after a restart), and the set-up
// wizard the user left does not come back over the settings.
TEST_F(LockedKeyringDesktopTest, ALockedKeyringLeavesTheConnectionMarkedAndTheWizardAway) {
    start(HarnessOptions{.session_bus = true, .keyring = true, .lock_keyring = true});
    if (HasFatalFailure()) return;
    PageDriver page(*harness_);
    ASSERT_TRUE(page.wait_for("#setup-wizard", 30s)) << "the set-up wizard did not open on a fresh start";
    if (page.exists("#setup-wizard[data-step='language']")) ASSERT_TRUE(page.click_when_ready("#wizard-lang-no"));
    ASSERT_TRUE(page.click_when_ready("#wizard-no-thanks"));
    ASSERT_TRUE(wait_until([&] { return !page.exists("#setup-wizard"); }, 10s));

    open_new_openai_editor(page);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(page.exists("#conn-keyring-notice")) << "a keyring service is there, only locked";
    ASSERT_TRUE(page.type("#conn-key", kTypedKey));
    ASSERT_TRUE(page.click_when_ready("#conn-save"));
    ASSERT_TRUE(page.wait_for("#conn-save-error", 45s)) << page.text("#conn-editor");
    EXPECT_NE(page.text("#conn-save-error").find("keyring (password store) is missing or locked"), std::string::npos)
        << page.text("#conn-save-error");
    EXPECT_TRUE(wait_until([&] { return row_marked_without_key(page); }, 10s)) << page.text("#conn-list");
    EXPECT_FALSE(page.exists("#setup-wizard"));

    auto listed = harness_->invoke("get_connections");
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["has_secret"], false);
    EXPECT_EQ(listed.value[0]["secret_locked"], false);

    // The next start: the connection is still there and still marked; no wizard.
    const fs::path data = harness_->home() / ".quorvalentix";
    const std::string settings = read_file(data / "settings.json");
    const std::string connections = read_file(data / "connections.json");
    TearDown();
    harness_.reset();
    start(HarnessOptions{.session_bus = true,
                         .keyring = true,
                         .lock_keyring = true,
                         .prepare_home = [settings, connections](const fs::path& home) {
                             fs::create_directories(home / ".quorvalentix");
                             std::ofstream(home / ".quorvalentix" / "settings.json") << settings;
                             std::ofstream(home / ".quorvalentix" / "connections.json") << connections;
                         }});
    if (HasFatalFailure()) return;
    PageDriver again(*harness_);
    ASSERT_TRUE(again.click_when_ready("#open-settings"));
    ASSERT_TRUE(again.click_when_ready("#nav-connections"));
    ASSERT_TRUE(again.wait_for("#connections-page[data-loaded='true']"));
    EXPECT_TRUE(wait_until([&] { return row_marked_without_key(again); }, 10s)) << again.text("#conn-list");
    EXPECT_FALSE(again.exists("#setup-wizard"));
}

}  // namespace
}  // namespace qvx::desktop_test
