// Saving for the user: automatic saves under parallel load (numbered names, never
// over another file, the {seq} counter), the dialog path through the fake dialogs,
// what the clipboard decides is saved, and history entries saved through the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "application/delivery/save_to_file.hpp"
#include "infrastructure/documents/image_thumbnail.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_file_dialogs.hpp"
#include "support/locale_test_support.hpp"
#include "support/program_test.hpp"
#include "support/temp_dir.hpp"

namespace qvx::application {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using platform::Selection;

// Binary mode keeps the bytes as they are on disk, so a PNG or a text can be compared exactly. A
// file that can't be opened reads as an empty string, the same as an empty file.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Splits at each newline and keeps empty pieces: "a\nb" gives {"a", "b"}, "a\n" gives {"a", ""},
// and an empty text gives one empty string. The loop condition is <= so that the last piece is
// still taken. There, end is clamped to the size, start becomes size + 1 and the loop ends.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// An absent folder leaves folder_path unset, which the tests treat apart from a path that is set
// but doesn't exist. The name "Report" matters: the expected file names such as Report.txt and
// Report_1.png come from it through the {name} placeholder.
domain::ActionDefinition saver(domain::SaveMode mode, const std::optional<fs::path>& folder, std::string name_template) {
    domain::ActionDefinition action;
    action.id = "saver";
    action.name = "Report";
    action.mode = domain::ActionMode::SaveToFile;
    domain::SaveFileConfig config;
    config.save_mode = mode;
    if (folder) config.folder_path = folder->string();
    config.filename_template = std::move(name_template);
    action.save_file_config = config;
    return action;
}

// Calls the delivery functions directly, without starting the program. What a test puts on the
// fake clipboard or prepares in the fake dialogs reaches the code through targets, because both
// sides share the same objects. The data folder, where the counter file lives, is kept apart from
// the output folder so that counting the output folder's entries sees saved files alone.
class SaveToFile : public ::testing::Test {
protected:
    // The default member initializers have already made clipboard and dialogs when this body runs,
    // so the pointers handed over here are the ones the tests keep using.
    SaveToFile() {
        targets.clipboard = std::make_shared<infrastructure::clipboard::ClipboardService>();
        targets.clipboard->clipboard = clipboard;
        targets.dialogs = dialogs;
        targets.data_dir = data.path();
    }
    // Takes the content by value, so a test that passes a named object keeps it and can extend it
    // for a later copy.
    void copy(platform::ClipboardContent content) { clipboard->foreign_write(Selection::Clipboard, std::move(content)); }

    test::EnglishLocaleGuard english;
    qvx::testing::TempDir data, out;
    std::shared_ptr<platform::fake::FakeClipboard> clipboard =
        std::make_shared<platform::fake::FakeClipboard>(shared_default_clock());
    std::shared_ptr<platform::fake::FakeFileDialogs> dialogs = std::make_shared<platform::fake::FakeFileDialogs>();
    delivery::SaveTargets targets;
};

// The two rounds depend on each other through the counter in the data folder: the first uses up 1
// to 20, so the numbered files of the second start at 21. Swapping the templates would break the
// checks at the end.
TEST_F(SaveToFile, ParallelAutomaticSavesNeverShareAFile) {
    for (const std::string name_template : {"{name}", "{seq}_{name}"}) {
        // A folder for each template keeps the count of 20 entries true for each round by itself.
        const fs::path folder = out.path() / (name_template == "{name}" ? "named" : "numbered");
        fs::create_directories(folder);
        const auto action = saver(domain::SaveMode::AutoFolder, folder, name_template);
        // The vector has its full size before the threads start, so no thread makes it grow while
        // others write. The filler is a failure, so a slot that no save filled would be reported
        // as "not run".
        std::vector<Result<std::string>> saved(20, fail("not run"));
        std::vector<std::thread> threads;
        for (int i = 0; i < 20; ++i)
            threads.emplace_back([&, i] {
                // The loop index is captured by value because it moves on while the thread runs.
                // Each thread writes its own element, and the text carries the same index, which
                // ties a returned path to the content expected there.
                saved[i] = delivery::write_result_text_file(targets, action, "text " + std::to_string(i), action.name);
            });
        // The results may be read only after the joins; before them a thread could still be
        // writing its slot.
        for (auto& t : threads) t.join();
        std::set<std::string> paths;
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(saved[i]) << saved[i].error();
            paths.insert(*saved[i]);
            // Had two saves got the same path, one of the two indexes would read back the other's
            // text here.
            EXPECT_EQ(read(*saved[i]), "text " + std::to_string(i)) << "no save wrote over another";
        }
        // The set drops duplicates, so a size of 20 means 20 different paths. The directory count
        // below adds that nothing else, such as a temporary file, was left behind.
        EXPECT_EQ(paths.size(), 20u) << name_template;
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 20) << name_template;
    }
    // The first save to take the name gets it without a suffix and the rest get a number:
    // Report.txt and Report_1.txt to Report_19.txt make the 20 files.
    EXPECT_TRUE(fs::exists(out.path() / "named" / "Report.txt"));
    EXPECT_TRUE(fs::exists(out.path() / "named" / "Report_19.txt"));
    // Every rendered name advances the counter, the 20 without {seq} too.
    for (int n = 21; n <= 40; ++n) {
        std::string seq = std::to_string(n);
        // Pads to five digits: "21" has two, so three zeros go in front and the file is
        // 00021_Report.txt. The subtraction is unsigned and holds for numbers of up to five
        // digits.
        seq.insert(0, 5 - seq.size(), '0');
        EXPECT_TRUE(fs::exists(out.path() / "numbered" / (seq + "_Report.txt"))) << seq;
    }
    // Two rounds of 20 saves leave exactly "40", with no newline after it. The stored value is the
    // last number given out, not the next one.
    EXPECT_EQ(read(data.path() / delivery::kSaveFileSeqName), "40");
}

// The steps build on each other. The clipboard keeps its content until the next copy, and the
// Report.png saved from the picture is what later forces the copied Report.png to take a number.
TEST_F(SaveToFile, TheClipboardDecidesWhatIsSavedAndWhere) {
    const auto auto_saver = saver(domain::SaveMode::AutoFolder, out.path(), "{name}");
    // Nothing on the clipboard, no folder.
    EXPECT_EQ(delivery::save_action_result_to_file(targets, auto_saver, "Report").error(), "Clipboard is empty");
    platform::ClipboardContent text;
    text.text = "some text";
    copy(text);
    EXPECT_EQ(delivery::save_action_result_to_file(targets, saver(domain::SaveMode::AutoFolder, std::nullopt, ""), "Report")
                  .error(),
              "Save folder not configured");
    // A configured folder that doesn't exist gets the same answer as no folder at all. There is
    // text on the clipboard by now, so the error can't come from an empty clipboard.
    EXPECT_EQ(delivery::save_action_result_to_file(targets, saver(domain::SaveMode::AutoFolder, out.path() / "gone", ""),
                                         "Report")
                  .error(),
              "Save folder not configured");

    // Blank text beside a picture saves the picture.
    platform::ClipboardContent picture;
    // Spaces and a newline are text to the clipboard, but they must not win over the picture.
    picture.text = "  \n";
    // Two by two pixels with four bytes each make the 16 bytes of raw image data.
    picture.png = *infrastructure::documents::encode_png_rgba(std::string(2 * 2 * 4, '\x20'), 2, 2);
    copy(picture);
    auto saved = delivery::save_action_result_to_file(targets, auto_saver, "Report");
    ASSERT_TRUE(saved) << saved.error();
    // The template gives only "Report"; the extension follows from what was saved.
    EXPECT_EQ(fs::path(*saved).filename(), "Report.png");
    EXPECT_TRUE(infrastructure::documents::decode_image_rgba(read(*saved)));

    // Copied files land under their own names, numbered when taken; folders are refused.
    qvx::testing::TempDir sources;
    std::vector<std::string> files;
    // Each file contains its own name, so a saved copy shows which source it came from whatever it
    // is called afterwards.
    for (const char* name : {"a.txt", "b.md", "Report.png"}) {
        qvx::testing::write_file(sources.path() / name, name);
        files.push_back((sources.path() / name).string());
    }
    platform::ClipboardContent copied;
    copied.files = files;
    copy(copied);
    saved = delivery::save_action_result_to_file(targets, auto_saver, "Report");
    ASSERT_TRUE(saved) << saved.error();
    // The reply lists one path per line in the order of the copied files. Only Report.png was
    // taken, so it alone becomes Report_1.png, with the number before the extension.
    EXPECT_EQ(lines(*saved), (std::vector<std::string>{(out.path() / "a.txt").string(), (out.path() / "b.md").string(),
                                                      (out.path() / "Report_1.png").string()}));
    EXPECT_EQ(read(out.path() / "Report_1.png"), "Report.png");
    // One folder among three good files is enough to refuse the whole save.
    copied.files.push_back(sources.path().string());
    copy(copied);
    EXPECT_EQ(delivery::save_action_result_to_file(targets, auto_saver, "Report").error(),
              "Folders can't be saved. Copy the files inside the folder instead.");
}

// Answers for the fake dialogs are prepared before the call that asks for them. Where none is
// prepared, as in the first folder request below, the fake acts as if the user had cancelled.
TEST_F(SaveToFile, TheDialogPathProposesTheNameAndACancelWritesNothing) {
    const auto dialog_saver = saver(domain::SaveMode::Dialog, std::nullopt, "{text}");
    platform::ClipboardContent text;
    text.text = "minutes of the meeting";
    copy(text);
    dialogs->answer_cancel();
    // A cancel is a success with an empty path, not an error, so callers have to tell the two
    // apart by the text.
    EXPECT_EQ(delivery::save_action_result_to_file(targets, dialog_saver, "Report"), "");
    const fs::path chosen = out.path() / "chosen.txt";
    // The file exists beforehand so that the next save shows the difference from automatic saves,
    // which would pick a numbered name.
    qvx::testing::write_file(chosen, "old content");
    dialogs->answer_path(chosen.string());
    EXPECT_EQ(delivery::save_action_result_to_file(targets, dialog_saver, "Report"), chosen.string());
    EXPECT_EQ(read(chosen), "minutes of the meeting") << "a dialog save replaces the file the user chose";
    auto requests = dialogs->requests();
    ASSERT_EQ(requests.size(), 2u);
    // {text} takes the first 20 characters of the copied text and turns spaces into underscores:
    // "minutes of the meeting" has 22, so the last two are cut. The cancelled request is at index
    // 0, hence index 1 here.
    EXPECT_EQ(requests[1].default_name, "minutes_of_the_meeti.txt");
    ASSERT_EQ(requests[1].filters.size(), 1u);
    EXPECT_EQ(requests[1].filters[0].name, "Text");
    // chosen.txt is the one entry: the cancelled save left nothing, and the replacing save left no
    // second file.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1);

    // Several copied files go to a picked folder; a cancelled picker writes nothing.
    qvx::testing::TempDir sources;
    platform::ClipboardContent copied;
    for (const char* name : {"x.txt", "y.txt"}) {
        qvx::testing::write_file(sources.path() / name, name);
        copied.files.push_back((sources.path() / name).string());
    }
    copy(copied);
    EXPECT_EQ(delivery::save_action_result_to_file(targets, dialog_saver, "Report"), "");
    dialogs->answer_folder(out.path().string());
    auto saved = delivery::save_action_result_to_file(targets, dialog_saver, "Report");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(lines(*saved).size(), 2u);
    EXPECT_EQ(dialogs->folder_requests(), 2u);
}

// Runs the whole program over fakes. A test hands its steps to set_while_running and then calls
// start(), which runs them while the program is up, so nothing in the callback has happened before
// start().
class SaveHistoryEntries : public qvx::testing::ProgramTest {
protected:
    void complete_platform(platform::Platform& platform) override {
        platform.clipboard = clipboard;
        platform.file_dialogs = dialogs;
    }
    // A missing reply is recorded as a failure and replaced by a default one, so the steps after
    // it go on without reading an empty optional.
    platform::fake::Reply call(const std::string& command, json args = json::object()) {
        auto reply = windows->invoke("main", command, std::move(args), std::chrono::seconds(60));
        EXPECT_TRUE(reply) << command;
        return reply.value_or(platform::fake::Reply{});
    }
    std::shared_ptr<platform::fake::FakeClipboard> clipboard =
        std::make_shared<platform::fake::FakeClipboard>(shared_default_clock());
    std::shared_ptr<platform::fake::FakeFileDialogs> dialogs = std::make_shared<platform::fake::FakeFileDialogs>();
};

TEST_F(SaveHistoryEntries, AClipboardEntryIsSavedToTheDefaultFolderOrThroughTheDialog) {
    const fs::path desktop = home.path() / "Desktop";
    // The folder has to exist before start(): the other test shows that without it the home folder
    // becomes the default.
    fs::create_directories(desktop);
    windows->set_while_running([&] {
        platform::ClipboardContent copied;
        copied.text = "a copied paragraph";
        clipboard->foreign_write(Selection::Clipboard, copied);
        std::string id;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The copy is recorded in the background, so the history is polled until an entry appears
        // or 30 seconds have passed. The deadline turns a monitor that records nothing into a
        // failed check instead of a hang.
        while (id.empty() && std::chrono::steady_clock::now() < deadline) {
            for (const auto& entry : call("get_history").value) id = entry.value("id", "");
            if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(id.empty()) << "the monitor recorded the copy";

        auto saved = call("save_history_entry_to_file", json{{"entryId", id}, {"useDialog", false}});
        ASSERT_TRUE(saved.ok) << saved.value.dump();
        const fs::path path = saved.value.get<std::string>();
        EXPECT_EQ(path.parent_path(), desktop);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(path.filename().string().rfind("Clipboard_", 0), 0u) << path;
        EXPECT_EQ(path.extension(), ".txt");
        EXPECT_EQ(read(path), "a copied paragraph");

        // No dialog answer has been prepared yet, so this is the cancelled case, with an empty
        // path as the reply.
        EXPECT_EQ(call("save_history_entry_to_file", json{{"entryId", id}, {"useDialog", true}}).value, "");
        dialogs->answer_path((home.path() / "picked.txt").string());
        EXPECT_EQ(call("save_history_entry_to_file", json{{"entryId", id}, {"useDialog", true}}).value,
                  (home.path() / "picked.txt").string());
        EXPECT_EQ(read(home.path() / "picked.txt"), "a copied paragraph");
        EXPECT_EQ(call("save_history_entry_to_file", json{{"entryId", "nope"}, {"useDialog", false}}).value,
                  "History entry not found");

        EXPECT_EQ(call("pick_folder").value, "");
        dialogs->answer_folder(desktop.string());
        EXPECT_EQ(call("pick_folder").value, desktop.string());
    });
    EXPECT_EQ(start(), 0);
}

// A fresh install saves without being configured: with no desktop folder the home folder
// is used, and the Data page shows that folder.
TEST_F(SaveHistoryEntries, AFreshInstallSavesToTheHomeFolderWhenThereIsNoDesktop) {
    // The home folder has no Desktop here, in contrast to the test above. The settings are checked
    // first, so the folder shown and the folder used are compared with the same path.
    windows->set_while_running([&] {
        EXPECT_EQ(call("get_settings").value["app"]["default_save_folder"], home.path().string());
        platform::ClipboardContent copied;
        copied.text = "saved on a fresh install";
        clipboard->foreign_write(Selection::Clipboard, copied);
        std::string id;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (id.empty() && std::chrono::steady_clock::now() < deadline) {
            for (const auto& entry : call("get_history").value) id = entry.value("id", "");
            if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(id.empty());
        auto saved = call("save_history_entry_to_file", json{{"entryId", id}, {"useDialog", false}});
        ASSERT_TRUE(saved.ok) << saved.value.dump();
        EXPECT_EQ(fs::path(saved.value.get<std::string>()).parent_path(), home.path());
    });
    EXPECT_EQ(start(), 0);
}

// The desktop folder the user-dirs file names is made when it is missing; a folder the
// user chose stays as it is, even when it is gone.
TEST(DefaultSaveFolder, TheDesktopFolderIsMadeTheUsersOwnChoiceIsKept) {
    qvx::testing::TempDir home;
    const char* old_home = std::getenv("HOME");
    // The value is copied before HOME changes, because the pointer from getenv may not survive a
    // later setenv.
    const std::string kept_home = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    fs::create_directories(home.path() / ".config");
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read. $HOME is written literally and must be expanded by the reader, and the unusual
    // folder name can come only from this file.
    std::ofstream(home.path() / ".config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    const std::string desktop = (home.path() / "Schreibtisch").string();
    EXPECT_EQ(config::desktop_folder_path(), desktop);
    // The folder is missing up to this call, which returns the path unchanged and creates the
    // directory as a side effect.
    EXPECT_EQ(config::usable_default_save_folder(desktop), desktop);
    EXPECT_TRUE(fs::is_directory(desktop));
    const std::string gone = (home.path() / "gone").string();
    // This path isn't the desktop folder, so it comes back as given and no directory is made for
    // it.
    EXPECT_EQ(config::usable_default_save_folder(gone), gone);
    EXPECT_FALSE(fs::exists(gone));
    ::setenv("HOME", kept_home.c_str(), 1);
}

}  // namespace
}  // namespace qvx::application
