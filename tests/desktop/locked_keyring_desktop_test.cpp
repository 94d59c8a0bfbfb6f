// A connection's secret value written into connections.json (by hand, or by an older build)
// meets a locked keyring at start: the value stays in the file and the user is told so. The
// next start with the keyring open moves it into the keyring and out of the file.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_harness.hpp"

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

class LockedKeyringDesktopTest : public SelfStartedDesktopTest {
protected:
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

}  // namespace
}  // namespace qvx::desktop_test
