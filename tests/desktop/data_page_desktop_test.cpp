// The Data page against the real program: export a bundle to a file, delete an
// action, import the bundle, and the action is back. The file dialogs answer with a
// fixed path (QVX_AUTOMATION_FILE_DIALOG, honoured only under --automation).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_harness.hpp"
#include "support/temp_dir.hpp"

namespace qvx::desktop_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

using qvx::testing::read_file;

// Keeps the bundle in a folder of its own beside the harness's files. The path has to be settled
// before start(), since the program gets it through its environment.
class DataPageTest : public SelfStartedDesktopTest {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvx-data-page-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        folder_ = pattern;
        bundle_ = folder_ / "bundle.json";
        HarnessOptions options;
        options.extra_env = {"QVX_AUTOMATION_FILE_DIALOG=" + bundle_.string()};
        start(std::move(options));
    }
    void TearDown() override {
        // The program is stopped first, so that nothing still writes into the folder while it is
        // removed.
        SelfStartedDesktopTest::TearDown();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    bool exists(const std::string& id) {
        return harness_->execute("return !!document.getElementById(arguments[0]);", json::array({id})) == true;
    }
    void click(const std::string& id) {
        // The element may only appear after an earlier click has been handled, hence the wait. A
        // failed assertion here leaves click() alone; the test body runs on.
        ASSERT_TRUE(wait_until([&] { return exists(id); }, 10s)) << "no element #" << id;
        harness_->execute("document.getElementById(arguments[0]).click();", json::array({id}));
    }
    std::vector<std::string> action_ids() {
        // A rejected command gives an empty list, the same as having no actions.
        auto reply = harness_->invoke("get_actions");
        std::vector<std::string> ids;
        if (reply.ok)
            for (const auto& a : reply.value) ids.push_back(a["id"]);
        return ids;
    }

    fs::path folder_, bundle_;
};

TEST_F(DataPageTest, ExportDeleteAnActionImportAndTheActionIsBack) {
    const auto before = action_ids();
    ASSERT_FALSE(before.empty());
    click("open-settings");
    click("nav-data");
    click("export-data");
    // The file can exist before its content is written, so an empty one does not count yet.
    ASSERT_TRUE(wait_until([&] { return fs::exists(bundle_) && fs::file_size(bundle_) > 0; }, 20s))
        << harness_->execute("return document.body.innerText;").dump();
    const auto bundle = json::parse(read_file(bundle_));
    EXPECT_EQ(bundle["actions"]["actions"].size(), before.size());

    const std::string removed = before.front();
    auto deleted = harness_->invoke("delete_action", {{"actionId", removed}});
    ASSERT_TRUE(deleted.ok) << deleted.value.dump();
    // Proves the deletion took effect; otherwise the comparison after the import could pass on a
    // list that never changed.
    ASSERT_EQ(action_ids().size(), before.size() - 1);

    click("import-data");
    click("import-confirm-confirm");
    // Vectors compare in order, so the restored action must also be back in first place.
    ASSERT_TRUE(wait_until([&] { return action_ids() == before; }, 20s)) << harness_->diagnostics();
    EXPECT_TRUE(fs::exists(harness_->home() / ".quorvalentix" / "backups"));
}

}  // namespace
}  // namespace qvx::desktop_test
