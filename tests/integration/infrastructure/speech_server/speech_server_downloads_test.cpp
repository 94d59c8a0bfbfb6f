// Server builds and models downloaded from a loopback server (archives and model files made
// here): size and digest checks, the flat unpack, the swap, Range resume and its answers.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "infrastructure/speech_server/model_download.hpp"
#include "infrastructure/speech_server/server_build_download.hpp"
#include "infrastructure/speech_server/whisper_manager.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::speech_server {
namespace {

namespace fs = std::filesystem;
using testing::RawHttpServer;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A ZIP archive in memory with the given entries.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries, const fs::path& scratch) {
    // The file name is the same for each call, so a second archive replaces the first;
    // ZIP_TRUNCATE drops the old entries.
    const fs::path file = scratch / "build.zip";
    int error = 0;
    zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& [name, data] : entries) {
        // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so the
        // entries must stay alive until then, which the reference parameter ensures.
        zip_source_t* source = zip_source_buffer(zip, data.data(), data.size(), 0);
        zip_file_add(zip, name.c_str(), source, ZIP_FL_OVERWRITE);
    }
    // The archive is written to disk here, so the file can't be read back any earlier.
    zip_close(zip);
    return read_file(file);
}

// Returns a set because directory iteration has no fixed order; the tests compare the names as a
// whole.
std::set<std::string> folder_names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Finds siblings of the install folder such as staging or set-aside copies. The dot in the prefix
// matters: the installed folder, plain "whisper-server", does not count as a leftover.
bool any_leftover(const fs::path& data) {
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().rfind("whisper-server.", 0) == 0) return true;
    return false;
}

// Gives each test a loopback server and a download job for the same archive. archive_ is what the
// job expects and served_ is what the server sends, so a test damages a download by changing
// served_ alone.
class ServerBuildDownloads : public ::testing::Test {
protected:
    TempDir dir_;
    testing::LogCapture log_;
    std::string archive_;
    std::string served_;
    // The handler reads served_ on each request, so tests can change it after the server has
    // started. The server is declared after served_ and is therefore destroyed first, while the
    // string it reads still exists.
    std::unique_ptr<RawHttpServer> server_ =
        std::make_unique<RawHttpServer>([this](const std::string&) { return RawHttpServer::response(200, served_); });

    void SetUp() override {
        // The entries cover what the unpack has to sort out: a folder prefix to drop, another
        // executable, a library name with an upper-case extension and a file from a different
        // folder.
        archive_ = make_zip({{"Release/whisper-server", "EXE"},
                             {"Release/ggml.dll", "GGML"},
                             {"Release/main.exe", "MAIN"},
                             {"Release/Readme.DLL", "README"},
                             {"docs/notes.txt", "NOTES"}},
                            dir_.path());
        served_ = archive_;
        fs::create_directories(data());
    }
    fs::path data() const { return dir_.path() / "data"; }
    // Size and digest are computed from archive_ when this is called, so a test that replaces the
    // archive must do so before it asks for the job.
    ServerDownloadJob job(std::shared_ptr<InstallProgressSlot> progress = nullptr) const {
        return ServerDownloadJob{{server_->url("/build.zip"), archive_.size(), sha256_hex(archive_)},
                                 data() / "whisper-server", WhisperServerVariant::OpenBlas, std::move(progress)};
    }
};

TEST_F(ServerBuildDownloads, KeepsOnlyTheExecutableItsLibrariesAndTheVariantAndSwapsThemIn) {
    // An installed build that the swap moves aside.
    fs::create_directories(data() / "whisper-server");
    write_file(data() / "whisper-server" / "whisper-server", "OLD");
    WhisperManager manager(data(), nullptr, {});
    // Set to a different variant from the job's, so that the change to OpenBlas after the install
    // can be seen.
    manager.server_variant = WhisperServerVariant::Cpu;

    auto downloaded = download_server_build(job());
    ASSERT_TRUE(downloaded) << downloaded.error();
    // An unset message means that both size and digest matched. The download reports a mismatch
    // through this field, not through its error.
    EXPECT_FALSE(downloaded->size_check_message);
    auto unpacked = unpack_server_archive(*downloaded);
    ASSERT_TRUE(unpacked) << unpacked.error();
    // Names lose their Release/ prefix. main.exe, Readme.DLL and the notes are left out, and
    // variant.txt is added by the unpack, so the folder itself records which build it holds.
    EXPECT_EQ(folder_names(unpacked->staging_dir), (std::set<std::string>{"whisper-server", "ggml.dll", "variant.txt"}));
    EXPECT_EQ(read_file(unpacked->staging_dir / "variant.txt"), "open_blas");

    auto old = install_server_build(manager, *unpacked);
    ASSERT_TRUE(old) << old.error();
    // There are two layers: the outer result says whether the install worked, the inner optional
    // holds the folder of the previous build, if there was one. Hence the double dereference
    // below.
    ASSERT_TRUE(*old);
    EXPECT_EQ(read_file(**old / "whisper-server"), "OLD");
    EXPECT_EQ(read_file(data() / "whisper-server" / "whisper-server"), "EXE");
    EXPECT_EQ(manager.server_variant, WhisperServerVariant::OpenBlas);
    // Read back from the data folder, while the check above reads the manager's field; the swap
    // has to update both.
    EXPECT_EQ(installed_server_variant(data()), WhisperServerVariant::OpenBlas);
}

TEST_F(ServerBuildDownloads, AnArchiveOneByteShortIsRefusedAndNothingIsUnpacked) {
    served_ = archive_.substr(0, archive_.size() - 1);
    auto downloaded = download_server_build(job());
    // The transfer counts as a success even though the body is a byte short. The refusal is
    // carried in size_check_message, and the unpack returns it as its own error without creating
    // anything.
    ASSERT_TRUE(downloaded) << downloaded.error();
    ASSERT_TRUE(downloaded->size_check_message);
    EXPECT_EQ(*downloaded->size_check_message, "Server binary integrity check failed: size " +
                                                   std::to_string(archive_.size() - 1) + " != expected " +
                                                   std::to_string(archive_.size()));
    auto unpacked = unpack_server_archive(*downloaded);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error(), *downloaded->size_check_message);
    EXPECT_FALSE(any_leftover(data()));
}

TEST_F(ServerBuildDownloads, AnArchiveOfTheRightSizeWithAnotherDigestIsRefused) {
    served_ = archive_;
    // Flips a single bit and leaves the length alone, so the size check passes and only the digest
    // can catch the change.
    served_[served_.size() / 2] ^= 0x01;
    auto downloaded = download_server_build(job());
    ASSERT_TRUE(downloaded) << downloaded.error();
    ASSERT_TRUE(downloaded->size_check_message);
    EXPECT_NE(downloaded->size_check_message->find("SHA-256"), std::string::npos);
    EXPECT_FALSE(unpack_server_archive(*downloaded));
    EXPECT_FALSE(fs::exists(data() / "whisper-server"));
    EXPECT_FALSE(any_leftover(data()));
}

TEST_F(ServerBuildDownloads, ALongerBodyIsCutOffAndRefused) {
    served_ = archive_ + "EXTRA";
    auto downloaded = download_server_build(job());
    ASSERT_TRUE(downloaded) << downloaded.error();
    ASSERT_TRUE(downloaded->size_check_message);
    // The bytes past the expected size are not kept, so a server that sends too much can't make
    // the buffer grow beyond the size of the build.
    EXPECT_LE(downloaded->archive.size(), archive_.size());
    EXPECT_FALSE(unpack_server_archive(*downloaded));
}

TEST_F(ServerBuildDownloads, AnArchiveWithoutTheExecutableIsRefusedWithNoStagingLeft) {
    // The names differ only in case, so this shows that the executable is matched exactly. The job
    // takes its size and digest from the new archive, which therefore passes the integrity check
    // and fails only in the unpack.
    archive_ = make_zip({{"Release/Whisper-Server", "EXE"}, {"ggml.dll", "G"}}, dir_.path());
    served_ = archive_;
    auto downloaded = download_server_build(job());
    ASSERT_TRUE(downloaded);
    auto unpacked = unpack_server_archive(*downloaded);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error(), "Server binary 'whisper-server' not found in zip archive");
    EXPECT_FALSE(any_leftover(data()));
}

TEST_F(ServerBuildDownloads, ACancelEndsTheDownload) {
    auto progress = std::make_shared<InstallProgressSlot>(shared_default_clock());
    ASSERT_TRUE(progress->begin(0, archive_.size()));
    // Cancelled before the download begins, so the outcome does not depend on how fast the
    // transfer runs.
    progress->request_cancel();
    auto downloaded = download_server_build(job(progress));
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), "Download cancelled");
}

TEST(ServerBuildCatalogue, HasNoBuildOnThisPlatform) {
    for (auto v : {WhisperServerVariant::Cpu, WhisperServerVariant::Cuda, WhisperServerVariant::OpenBlas})
        EXPECT_FALSE(release_download_url(v));
    EXPECT_FALSE(cpu_fallback_variant());
    TempDir dir;
    WhisperManager manager(dir.path(), nullptr, {});
    // With no build in the catalogue the refusal comes at the prepare step, before there is a job
    // to download.
    auto prepared = prepare_server_download(manager, WhisperServerVariant::Cpu);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "This server variant is not available on this platform yet");
}

// ---- models ----

class ModelDownloads : public ::testing::Test {
protected:
    TempDir dir_;
    testing::LogCapture log_;
    // 100,000 bytes plus "tail" make 100,004; the distinct ending would expose a file that was cut
    // short or joined at the wrong place.
    std::string model_ = std::string(100'000, 'm') + "tail";
    // Each test must set this before it starts a download, because calling an empty std::function
    // throws.
    std::function<std::string(const std::string&)> answer_;
    // Declared last because its handler uses the members above: it is destroyed first, so it can't
    // call into members that are already gone.
    RawHttpServer server_{[this](const std::string& head) { return answer_(head); }};

    fs::path data() const { return dir_.path(); }
    fs::path file() const { return data() / "whisper-models" / "ggml-small.bin"; }
    fs::path partial() const { return data() / "whisper-models" / "ggml-small.bin.partial"; }
    ModelDownload entry() const { return {server_.url("/ggml-small.bin"), model_.size(), sha256_hex(model_)}; }
    void SetUp() override { fs::create_directories(data() / "whisper-models"); }
    // Gets the first byte asked for from the raw request head, or nothing if there is no Range
    // header. The 13 is the length of "Range: bytes=", and stoull stops at the dash, so "40000-"
    // gives 40000.
    static std::optional<std::uint64_t> range_of(const std::string& head) {
        auto at = head.find("Range: bytes=");
        if (at == std::string::npos) return std::nullopt;
        return std::stoull(head.substr(at + 13));
    }
    // Answers a Range request with 206 from the asked byte, any other with the whole file.
    std::string honest(const std::string& head) const {
        // For a request from byte 40000 the header reads "bytes 40000-100003/100004": the last
        // byte is inclusive, so it is one less than the size.
        if (auto from = range_of(head))
            return RawHttpServer::response(206, model_.substr(*from),
                                           {{"Content-Range", "bytes " + std::to_string(*from) + "-" +
                                                                  std::to_string(model_.size() - 1) + "/" +
                                                                  std::to_string(model_.size())}});
        return RawHttpServer::response(200, model_);
    }
};

TEST_F(ModelDownloads, ResumesFromTheKeptPartAndMarksTheVerifiedFile) {
    // The first 40,000 bytes are genuine, so appending the rest gives a file with the right
    // digest.
    write_file(partial(), model_.substr(0, 40'000));
    answer_ = [this](const std::string& head) { return honest(head); };
    auto progress = std::make_shared<InstallProgressSlot>(shared_default_clock());
    ASSERT_TRUE(progress->begin(model_.size(), 0));
    auto done = download_model_file(data(), WhisperModelVariant::Small, entry(), progress.get());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, ModelCheck::Verified);
    // One request is enough: the kept part leads straight to a Range request, with no probe before
    // it.
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_NE(server_.requests()[0].find("Range: bytes=40000-"), std::string::npos);
    EXPECT_EQ(read_file(file()), model_);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_TRUE(model_file_complete(data(), WhisperModelVariant::Small, entry()));
    // The kept 40,000 bytes count as downloaded, so the progress ends at 100,004 and not at the
    // 60,004 that were transferred.
    EXPECT_EQ(progress->read()->downloaded_bytes, model_.size());
}

TEST_F(ModelDownloads, AWholeFileAnswerToARangeRequestStartsThePartialOver) {
    write_file(partial(), "garbage that is not the model's start");
    // Status 200 means the server ignored the range and sent the file from its first byte.
    // Appending that to the kept part would spoil the file, so the part has to be overwritten.
    answer_ = [this](const std::string&) { return RawHttpServer::response(200, model_); };
    auto done = download_model_file(data(), WhisperModelVariant::Small, entry(), nullptr);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(file()), model_);
}

TEST_F(ModelDownloads, ARangeNotSatisfiableAnswerRestartsFromTheBeginning) {
    write_file(partial(), model_ + "more");  // longer than the file on the server
    answer_ = [this](const std::string& head) {
        // 416 is the answer to a range that starts past the end of the file. It says the kept part
        // is of no use, so the client asks again without a Range header.
        if (range_of(head)) return RawHttpServer::response(416, "");
        return RawHttpServer::response(200, model_);
    };
    auto done = download_model_file(data(), WhisperModelVariant::Small, entry(), nullptr);
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(server_.requests()[1].find("Range:"), std::string::npos);
    EXPECT_EQ(read_file(file()), model_);
}

TEST_F(ModelDownloads, APartialAnswerThatStartsElsewhereIsRefusedAndThePartKept) {
    write_file(partial(), model_.substr(0, 50'000));
    answer_ = [this](const std::string&) {
        // The server claims to resume at byte 10 although 50000 was asked for. Appending this
        // would repeat bytes in the middle of the file, so the Content-Range start has to be
        // compared with the request.
        return RawHttpServer::response(206, model_.substr(10),
                                       {{"Content-Range", "bytes 10-" + std::to_string(model_.size() - 1) + "/" +
                                                              std::to_string(model_.size())}});
    };
    auto done = download_model_file(data(), WhisperModelVariant::Small, entry(), nullptr);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Download failed: the server resumed at byte 10 instead of 50000");
    // The kept part is still good, since the fault lies in the answer, and a later attempt can
    // resume from it.
    EXPECT_EQ(read_file(partial()), model_.substr(0, 50'000));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ModelDownloads, ABodyLongerThanTheModelIsCutOffAndFails) {
    answer_ = [this](const std::string&) { return RawHttpServer::response(200, model_ + std::string(5000, 'x')); };
    auto done = download_model_file(data(), WhisperModelVariant::Small, entry(), nullptr);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("more than the model's"), std::string::npos) << done.error();
    // Writing stops exactly at the model's size: 105,004 bytes are offered and 100,004 end up in
    // the partial file, which is not moved to its final name.
    EXPECT_EQ(fs::file_size(partial()), model_.size());
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ModelDownloads, AFileWithAnotherDigestIsSetAsideAndNeverServed) {
    answer_ = [this](const std::string&) {
        std::string other = model_;
        // One byte is changed and the size stays right, so only the digest gives the file away.
        other[7] = 'X';
        return RawHttpServer::response(200, other);
    };
    auto done = download_model_file(data(), WhisperModelVariant::Small, entry(), nullptr);
    // A wrong digest is not a failed download: the call succeeds and reports the mismatch as its
    // value, so callers must look at the value as well as at success.
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, ModelCheck::DigestMismatch);
    EXPECT_FALSE(fs::exists(file()));
    // The file is kept under another name, where neither the search for installed models nor the
    // completeness check finds it.
    EXPECT_TRUE(fs::exists(data() / "whisper-models" / "ggml-small.bin.corrupt"));
    EXPECT_FALSE(detect_installed_model(data()));
    EXPECT_FALSE(model_file_complete(data(), WhisperModelVariant::Small, entry()));
}

// A file the user copied in carries no marker of a passed check: its size is the test.
TEST_F(ModelDownloads, AFileAtLeastTheModelsSizeIsComplete) {
    EXPECT_FALSE(model_file_complete(data(), WhisperModelVariant::Small, entry())) << "no file";
    // The boundary is tested one byte below, at and above the model's size. The content is all
    // 'q', so the digest can't match, and the length alone decides.
    for (const auto& [size, complete] : std::vector<std::pair<std::size_t, bool>>{
             {model_.size() - 1, false}, {model_.size(), true}, {model_.size() + 10, true}}) {
        write_file(file(), std::string(size, 'q'));
        EXPECT_EQ(model_file_complete(data(), WhisperModelVariant::Small, entry()), complete) << size << " bytes";
    }
}

// The published files the program fetches: their hub address, exact sizes and digests.
TEST(ModelCatalogue, CarriesThePublishedSizeAndDigestOfEveryModel) {
    struct Row {
        WhisperModelVariant model;
        std::string file;
        std::uint64_t size;
        std::string sha256;
    };
    const std::vector<Row> rows = {
        {WhisperModelVariant::Small, "ggml-small.bin", 487'601'967,
         "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"},
        {WhisperModelVariant::Medium, "ggml-medium.bin", 1'533'763'059,
         "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208"},
        {WhisperModelVariant::Turbo, "ggml-large-v3-turbo.bin", 1'624'555'275,
         "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"},
        {WhisperModelVariant::LargeV3, "ggml-large-v3.bin", 3'095'033'483,
         "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2"},
    };
    // The counts must agree, so a model added to the program also needs a row here.
    ASSERT_EQ(whisper_model_variants().size(), rows.size());
    for (const auto& row : rows) {
        auto entry = model_download_entry(row.model);
        ASSERT_TRUE(entry) << row.file;
        // The address is a fixed prefix plus the file name, so a wrong name in the catalogue shows
        // up as a wrong address.
        EXPECT_EQ(entry->url, "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/" + row.file);
        EXPECT_EQ(entry->size, row.size) << row.file;
        EXPECT_EQ(entry->sha256, row.sha256) << row.file;
    }
}

TEST(ModelDownloadTotals, TheAnnouncedTotalFollowsContentRange) {
    // The number after the slash is the size of the whole file and wins over the other arguments.
    // An unknown size, "*", or a number followed by a stray character falls back to the last
    // argument, 5.
    EXPECT_EQ(announced_total("bytes 0-9/487601967", std::nullopt, 0, 5), 487601967u);
    EXPECT_EQ(announced_total("bytes 0-9/*", std::nullopt, 0, 5), 5u);
    EXPECT_EQ(announced_total("bytes 0-9/12\x01", std::nullopt, 0, 5), 5u);
    EXPECT_EQ(announced_total("+77", std::nullopt, 0, 5), 77u);
    // Without Content-Range the length covers only what is still to come, so the offset is added:
    // 100 + 50 = 150. With no length either, the fallback is returned without the offset.
    EXPECT_EQ(announced_total(std::nullopt, 100, 50, 5), 150u);
    EXPECT_EQ(announced_total(std::nullopt, std::nullopt, 50, 5), 5u);
}

TEST(InstallProgress, ASecondRunIsRefusedAndTheSnapshotClampsEachPart) {
    auto slot = std::make_shared<InstallProgressSlot>(shared_default_clock());
    // The first argument is the model's size, the second the server build's; the total is their
    // sum, 1,000 + 4,078,768 = 4,079,768.
    ASSERT_TRUE(slot->begin(1000, 4'078'768));
    auto second = slot->begin(1, 1);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "A download is already in progress");
    // The 2,000 bytes reported are capped at the model's 1,000, so the snapshot below shows 1,000
    // + 78,768 = 79,768.
    slot->report_model(2000, 1000);
    slot->report_server(78'768);
    auto snapshot = slot->read();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->downloaded_bytes, 79'768u);
    EXPECT_EQ(snapshot->total_bytes, 4'079'768u);
    slot->clear();
    // After clear() the slot can be started again. With nothing to fetch in either part, the run
    // goes straight to the finishing stage.
    EXPECT_TRUE(slot->begin(0, 0));
    EXPECT_EQ(slot->read()->stage, InstallStage::Finishing);
}

}  // namespace
}  // namespace qvx::infrastructure::speech_server
