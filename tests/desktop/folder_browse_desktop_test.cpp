// Browse beside folder fields, against the real program: the folder dialog's answer
// (QVX_AUTOMATION_FILE_DIALOG, honoured only under --automation) becomes the action's own
// folder, and the action then saves the copied text there; on the Data page it becomes
// the default save folder in settings.json.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_harness.hpp"
#include "page_driver.hpp"

namespace qvx::desktop_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Drives the real program through its page and follows one folder path through the field's value,
// the stored configuration and, for the action, the file on disk. The fixture fixes that path in
// chosen_ before the program starts, because the dialog's answer is handed over in the
// environment, and both tests then poll until it turns up. SetUp makes harness_ first, since page_
// is built from it, and TearDown collects the diagnostics and the sanitizer report before it stops
// the program.
std::string browse_file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class FolderBrowseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array; afterwards it holds
        // the name of the real directory.
        char pattern[] = "/tmp/qvx-browse-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        // The blank in the name is part of the test: a path cut at it would end in "Chosen" and
        // fail the comparisons below.
        chosen_ = fs::path(pattern) / "Chosen results";
        fs::create_directories(chosen_);
        HarnessOptions options;
        options.extra_env = {"QVX_AUTOMATION_FILE_DIALOG=" + chosen_.string()};
        options.prepare_home = [](const fs::path& home) {
            fs::create_directories(home / ".quorvalentix");
            // The stream is a temporary, so the file is flushed and closed when this statement
            // ends.
            std::ofstream(home / ".quorvalentix" / "settings.json") << R"({"setup_wizard_dismissed": true})";
        };
        harness_ = std::make_unique<DesktopHarness>(std::move(options));
        // start() reports failure by throwing. Catching it here adds the diagnostics to the
        // message; FAIL then leaves SetUp, and the test body is skipped while TearDown still runs.
        try {
            harness_->start();
        } catch (const std::exception& e) {
            FAIL() << e.what() << "\n" << harness_->diagnostics();
        }
        page_ = std::make_unique<PageDriver>(*harness_);
        ASSERT_TRUE(wait_until([&] { return page_->exists(".window[data-ready='true']"); }, 30s)) << harness_->diagnostics();
    }
    void TearDown() override {
        if (harness_) {
            if (HasFailure()) std::cerr << harness_->diagnostics() << "\n";
            std::string report = harness_->sanitizer_report();
            EXPECT_TRUE(report.empty()) << report;
            harness_->stop();
        }
        // With an error_code a failed clean-up does not throw. The parent is the directory mkdtemp
        // made, so it goes together with the chosen folder.
        std::error_code ec;
        fs::remove_all(chosen_.parent_path(), ec);
    }
    void open_page(const std::string& page) {
        // The navigation entries are missing until the settings are open, so a missing entry means
        // they must be opened first.
        if (!page_->exists("#nav-" + page)) {
            ASSERT_TRUE(page_->click_when_ready("#open-settings"));
        }
        ASSERT_TRUE(page_->click_when_ready("#nav-" + page));
        ASSERT_TRUE(page_->wait_for("#settings-page[data-page='" + page + "']"));
    }
    // A missing element and an empty field both give an empty string, so callers wait for a value
    // that is not empty.
    std::string value_of(const std::string& selector) {
        auto v = page_->js("const e = document.querySelector(arguments[0]); return e ? e.value : null;",
                           json::array({selector}));
        return v.is_string() ? v.get<std::string>() : std::string();
    }
    // Asks the program again on each call, so polling sees a change once it is stored.
    json action(const std::string& id) {
        auto reply = harness_->invoke("get_actions");
        if (reply.ok)
            for (const auto& a : reply.value)
                if (a.value("id", "") == id) return a;
        return nullptr;
    }
    std::vector<fs::path> files_in(const fs::path& folder) {
        std::vector<fs::path> out;
        std::error_code ec;
        // With the error_code a folder that cannot be opened gives an empty list instead of an
        // exception.
        for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path());
        return out;
    }

    fs::path chosen_;
    std::unique_ptr<DesktopHarness> harness_;
    std::unique_ptr<PageDriver> page_;
};

TEST_F(FolderBrowseTest, BrowsedActionFolderIsWhereTheActionSavesTheCopiedText) {
    open_page("actions");
    ASSERT_TRUE(page_->click_when_ready("#actions-category-save"));
    ASSERT_TRUE(page_->click_when_ready("#action-edit-save_to_file"));
    ASSERT_TRUE(page_->click_when_ready("#card-tab-file_output"));
    ASSERT_TRUE(page_->click_when_ready("#card-folder-browse"));
    // The answer reaches the field some time after the click; saving before that would store the
    // old folder.
    ASSERT_TRUE(wait_until([&] { return value_of("#card-folder") == chosen_.string(); }, 15s)) << value_of("#card-folder");
    ASSERT_TRUE(page_->click("#card-save"));
    // The click only starts the save. The run below needs the new folder, so wait until the
    // program itself reports it.
    ASSERT_TRUE(wait_until([&] { return action("save_to_file")["save_file_config"].value("folder_path", "") == chosen_.string(); },
                           15s))
        << action("save_to_file").dump();

    ASSERT_TRUE(harness_->invoke("write_clipboard", {{"text", "kept for later"}}).ok);
    // The request is empty, so the text has to come from the clipboard written just above.
    auto run = harness_->invoke("execute_action", {{"actionId", "save_to_file"}, {"request", json::object()}});
    ASSERT_TRUE(run.ok) << run.value.dump() << "\n" << harness_->diagnostics();
    std::vector<fs::path> saved;
    // The folder starts empty, so exactly one file means this run's file; the assignment keeps the
    // list for the checks below.
    ASSERT_TRUE(wait_until([&] { return (saved = files_in(chosen_)).size() == 1; }, 30s)) << saved.size();
    EXPECT_EQ(saved[0].extension(), ".txt");
    EXPECT_EQ(browse_file_text(saved[0]), "kept for later");
}

TEST_F(FolderBrowseTest, BrowsedDefaultSaveFolderIsSaved) {
    open_page("data");
    ASSERT_TRUE(page_->click_when_ready("#setting-save-folder-browse"));
    ASSERT_TRUE(wait_until([&] { return value_of("#setting-save-folder") == chosen_.string(); }, 15s))
        << value_of("#setting-save-folder");
    const fs::path settings = harness_->home() / ".quorvalentix" / "settings.json";
    // No save button is pressed here: choosing the folder alone must bring it into the file.
    EXPECT_TRUE(wait_until(
        [&] {
            // Parsing without exceptions turns a half-written file into a value that is no object,
            // and the poll simply tries again.
            auto doc = json::parse(browse_file_text(settings), nullptr, false);
            return doc.is_object() && doc["app"].value("default_save_folder", "") == chosen_.string();
        },
        15s))
        << browse_file_text(settings);
}

}  // namespace
}  // namespace qvx::desktop_test
