/*
 * Runs the start-up check of a data folder's speech server files on real temporary folders: which
 * model is found, how a server swap cut short is rolled back or cleaned up, and which build
 * variant is reported. The fixture tests lay out files first, then call inspect() or a single
 * helper, and compare the result with the disk and the captured log. Each fake executable holds a
 * marker text, so reading the installed one back shows which build folder ended up in place.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "infrastructure/speech_server/speech_server_files.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::speech_server {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class SpeechServerFilesAtStartup : public ::testing::Test {
protected:
    TempDir dir_;
    testing::LogCapture log_;
    testing::ManualClock clock_;

    fs::path data() const { return dir_.path(); }

    void add_model(const std::string& file) {
        fs::create_directories(data() / "whisper-models");
        write_file(data() / "whisper-models" / file, "model");
    }
    // A server build folder; an empty variant leaves variant.txt out.
    fs::path add_build(const std::string& folder, const std::string& variant, const std::string& marker) {
        fs::create_directories(data() / folder);
        // A plain text file is enough to pass for the executable; nothing in these tests runs it.
        write_file(data() / folder / "whisper-server", marker);
        if (!variant.empty()) write_file(data() / folder / "variant.txt", variant);
        return data() / folder;
    }
    std::string installed_exe() const { return read_file(data() / "whisper-server" / "whisper-server"); }
    // This both repairs the folder and reports on it, so the whole layout has to be on disk before
    // the call.
    SpeechServerFiles inspect() { return inspect_speech_server_files(data(), clock_); }
};

TEST_F(SpeechServerFilesAtStartup, TheLargestInstalledModelWins) {
    struct Case {
        std::vector<std::string> files;
        std::optional<std::string> display;
    };
    // A name counts only when it is a known model and complete: a .partial download never does, so
    // the last case finds nothing although a medium model had begun to arrive.
    const std::vector<Case> cases = {
        {{"ggml-small.bin", "ggml-large-v3.bin"}, "Large v3"},
        {{"ggml-medium.bin", "ggml-large-v3-turbo.bin"}, "Turbo"},
        {{"ggml-small.bin", "ggml-small.bin.partial"}, "Small"},
        {{"ggml-medium.bin.partial", "other.bin"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Without this wipe, ggml-small.bin from the third case would still be found in the
        // fourth, which expects no model.
        fs::remove_all(data() / "whisper-models");
        for (const auto& f : c.files) add_model(f);
        auto found = inspect();
        ASSERT_EQ(found.model.has_value(), c.display.has_value()) << c.files[0];
        if (c.display) {
            EXPECT_EQ(found.model->display_name, *c.display);
        }
    }
    // The capture spans all four cases, so the line written during the first is still there.
    EXPECT_TRUE(log_.contains(" INFO Detected installed Whisper model: Large v3 (ggml-large-v3.bin)"));
}

TEST_F(SpeechServerFilesAtStartup, AnInterruptedSwapIsRolledBackToTheAsideBuildThatKnowsItsVariant) {
    // The swap died after moving the build aside: the server folder holds no executable.
    fs::create_directories(data() / "whisper-server");
    // This stray file must be gone afterwards, which shows that the broken folder is replaced and
    // not merged with the restored build.
    write_file(data() / "whisper-server" / "half.dll", "partial");
    add_build("whisper-server.old-1", "", "first");
    // Although old-1 comes first, this build wins because it has a variant.txt. The staged new-3
    // has one too, yet is not used for the rollback.
    add_build("whisper-server.old-2", "cuda", "second");
    add_build("whisper-server.new-3", "cpu", "staged");

    auto found = inspect();

    EXPECT_EQ(installed_exe(), "second");
    EXPECT_FALSE(fs::exists(data() / "whisper-server" / "half.dll"));
    EXPECT_FALSE(fs::exists(data() / "whisper-server.old-1"));
    EXPECT_FALSE(fs::exists(data() / "whisper-server.old-2"));
    EXPECT_FALSE(fs::exists(data() / "whisper-server.new-3"));
    // The variant comes from the restored folder's own variant.txt, so it is read after the
    // rollback.
    EXPECT_EQ(found.variant, WhisperServerVariant::Cuda);
    EXPECT_TRUE(log_.contains(" INFO [whisper] restored the server build of an interrupted swap"));
    EXPECT_TRUE(log_.contains(" INFO Detected installed Whisper server variant: cuda"));
}

TEST_F(SpeechServerFilesAtStartup, WithoutAnyVariantFileTheFirstAsideBuildIsRestored) {
    add_build("whisper-server.old-7", "", "seven");
    add_build("whisper-server.old-8", "", "eight");
    // Not a build: holds no executable.
    fs::create_directories(data() / "whisper-server.old-6");
    // This folder sorts before old-7 and names a variant, so it would win if the executable were
    // not required. The Cpu result below confirms that its cuda text had no influence.
    write_file(data() / "whisper-server.old-6" / "variant.txt", "cuda");

    auto found = inspect();

    EXPECT_EQ(installed_exe(), "seven");
    EXPECT_EQ(found.variant, WhisperServerVariant::Cpu);
    EXPECT_FALSE(fs::exists(data() / "whisper-server.old-6"));
    EXPECT_FALSE(fs::exists(data() / "whisper-server.old-8"));
}

TEST_F(SpeechServerFilesAtStartup, AnInstalledBuildIsKeptAndEveryLeftoverRemoved) {
    add_build("whisper-server", "open_blas", "installed");
    add_build("whisper-server.new-4", "cpu", "staged");
    add_build("whisper-server.old-5", "cuda", "previous");
    // Leftovers are recognised by name, so a plain file with the prefix has to go as well.
    write_file(data() / "whisper-server.old-stray", "a file, not a folder");
    // A leftover that is a link: the link goes, what it points at stays.
    fs::create_directories(data() / "elsewhere");
    write_file(data() / "elsewhere" / "precious.txt", "keep");
    fs::create_directory_symlink(data() / "elsewhere", data() / "whisper-server.new-link");
    // Names that only resemble a leftover.
    write_file(data() / "whisper-server-notes.txt", "notes");

    auto found = inspect();

    EXPECT_EQ(installed_exe(), "installed");
    EXPECT_EQ(found.variant, WhisperServerVariant::OpenBlas);
    EXPECT_FALSE(log_.contains("restored the server build"));
    // symlink_status looks at the link itself, so the check does not depend on whether the link's
    // target exists.
    for (const char* gone : {"whisper-server.new-4", "whisper-server.old-5", "whisper-server.old-stray",
                             "whisper-server.new-link"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(data() / gone))) << gone;
    EXPECT_EQ(read_file(data() / "elsewhere" / "precious.txt"), "keep");
    EXPECT_TRUE(fs::exists(data() / "whisper-server-notes.txt"));
    // The listing must skip the installed whisper-server folder and the notes file, both of which
    // are still on disk.
    EXPECT_TRUE(list_server_swap_leftovers(data()).empty());
}

TEST_F(SpeechServerFilesAtStartup, NothingInstalledLogsNoDetection) {
    auto found = inspect();
    EXPECT_FALSE(found.model);
    EXPECT_FALSE(found.variant);
    // The needle stops before "model" and "server variant", so it rules out both detection lines
    // at once.
    EXPECT_FALSE(log_.contains("Detected installed Whisper"));
}

TEST_F(SpeechServerFilesAtStartup, TheVariantIsReadFromItsFileOnlyWhileTheExecutableIsThere) {
    struct Case {
        std::optional<std::string> text;  // nothing: no variant.txt
        WhisperServerVariant expected;
    };
    // Surrounding blanks are ignored and both spellings of OpenBLAS are accepted, but case
    // matters: "CUDA" is as unknown as "vulkan", and unknown or absent text reads as Cpu.
    const std::vector<Case> cases = {
        {" open_blas\n", WhisperServerVariant::OpenBlas}, {"openblas", WhisperServerVariant::OpenBlas},
        {"cuda", WhisperServerVariant::Cuda},             {"CUDA", WhisperServerVariant::Cpu},
        {"vulkan", WhisperServerVariant::Cpu},            {std::nullopt, WhisperServerVariant::Cpu},
    };
    add_build("whisper-server", "", "exe");
    for (const auto& c : cases) {
        // Removing a file that is not there is no error, so the first round passes. The last case
        // needs this, or it would read "vulkan" again instead of a missing file.
        fs::remove(data() / "whisper-server" / "variant.txt");
        if (c.text) write_file(data() / "whisper-server" / "variant.txt", *c.text);
        EXPECT_EQ(installed_server_variant(data()), c.expected) << c.text.value_or("(no file)");
    }
    // Only the executable changes here: the same folder has just read as Cpu, and now the answer
    // is no variant at all.
    fs::remove(data() / "whisper-server" / "whisper-server");
    EXPECT_EQ(installed_server_variant(data()), std::nullopt);
}

TEST_F(SpeechServerFilesAtStartup, ARenameThatKeepsFailingIsTriedTenTimes) {
    // The source does not exist, so every attempt fails. Ten attempts have nine pauses between
    // them and none after the last, 900 ms in total, taken on the manual clock.
    auto result = rename_with_retry(data() / "no-such-folder", data() / "target", clock_);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("os error"), std::string::npos);
    auto sleeps = clock_.sleeps();
    ASSERT_EQ(sleeps.size(), 9u);
    for (auto s : sleeps) EXPECT_EQ(s, std::chrono::milliseconds(100));

    add_build("whisper-server.old-9", "", "x");
    ASSERT_TRUE(rename_with_retry(data() / "whisper-server.old-9", data() / "whisper-server", clock_));
    // The count is still the nine from the failed call, so a rename that works at once does not
    // sleep.
    EXPECT_EQ(clock_.sleeps().size(), 9u);
    EXPECT_EQ(installed_exe(), "x");
}

TEST(SpeechServerFolder, AServerFolderNeedsThePrefixAndTheExecutable) {
    TempDir dir;
    fs::create_directories(dir / "whisper-server.old-1");
    EXPECT_FALSE(is_server_folder("whisper-server.old", dir / "whisper-server.old-1"));
    // An empty file suffices: the check asks whether the executable exists, not what it holds.
    write_file(dir / "whisper-server.old-1" / "whisper-server", "");
    EXPECT_TRUE(is_server_folder("whisper-server.old", dir / "whisper-server.old-1"));
    EXPECT_FALSE(is_server_folder("whisper-server.new", dir / "whisper-server.old-1"));
}

}  // namespace
}  // namespace qvx::infrastructure::speech_server
