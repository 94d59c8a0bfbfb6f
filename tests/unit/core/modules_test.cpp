// The decoder modules opened on first use: found beside the program, and a missing or
// broken module is a clear failure of that one feature, never a crash or an empty text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/modules.hpp"
#include "infrastructure/audio/audio_decode.hpp"
#include "infrastructure/audio/audio_decode_entry.hpp"
#include "infrastructure/documents/document_text.hpp"
#include "infrastructure/documents/pdf_text_entry.hpp"
#include "support/document_fixtures.hpp"
#include "support/module_dirs.hpp"
#include "support/speech_wav.hpp"
#include "support/temp_dir.hpp"

namespace qvx {
namespace {

namespace fs = std::filesystem;
using infrastructure::audio::decode_audio_to_16k_mono;
using infrastructure::documents::extract_pdf_text;

// The search order is the program's own folder first, then lib/quorvalentix next to that folder.
// Decoding a small input with both modules then shows that they really load from there.
TEST(DecoderModules, AreFoundBesideTheProgramOrInItsInstalledLibFolder) {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(module_dirs(), (std::vector<fs::path>{exe.parent_path(), exe.parent_path().parent_path() / "lib/quorvalentix"}));

    auto pdf = extract_pdf_text(qvx::testing::pdf_bytes("Hello PDF"));
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_NE(pdf->find("Hello PDF"), std::string::npos);
    // The samples are already at the 16 kHz the decoder delivers, so they must come back
    // unchanged, with no resampling error to allow for.
    const std::vector<std::int16_t> tone = qvx::testing::quiet_then_tone(0, 800);
    auto audio = decode_audio_to_16k_mono(qvx::testing::wav_from_samples(tone, 16000), 1u << 20);
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(*audio, tone);
}

TEST(DecoderModules, AMissingOrBrokenModuleFailsThatFeatureWithItsName) {
    qvx::testing::TempDir empty, broken;
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the loader opens it.
    std::ofstream(broken / infrastructure::audio::kAudioDecodeModule) << "not a shared object";
    std::ofstream(broken / infrastructure::documents::kPdfTextModule) << "not a shared object";
    const std::string wav = qvx::testing::wav_from_samples(qvx::testing::quiet_then_tone(0, 800), 16000);
    const std::string pdf = qvx::testing::pdf_bytes("Hello PDF");

    // dir points at the path held by a TempDir, so the directories must outlive the cases.
    struct Case {
        const fs::path* dir;
        std::string audio_error, pdf_error;
    };
    // The texts for the broken module stop at ": " because the loader's own reason follows and
    // varies by system; the checks below therefore compare the start of the message.
    const std::vector<Case> cases{
        {&empty.path(),
         "The audio decoder is not available: libqvx_audio_decode.so is missing (looked in " + empty.path().string() + ")",
         "The PDF text reader is not available: libqvx_pdf_text.so is missing (looked in " + empty.path().string() + ")"},
        {&broken.path(),
         "The audio decoder is not available: libqvx_audio_decode.so could not be loaded from " + broken.path().string() + ": ",
         "The PDF text reader is not available: libqvx_pdf_text.so could not be loaded from " + broken.path().string() + ": "},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so the next case sets its own directory.
        qvx::testing::ModuleDirsOverride only({*c.dir});
        auto audio = decode_audio_to_16k_mono(wav, 1u << 20);
        ASSERT_FALSE(audio) << c.dir->string();
        EXPECT_TRUE(audio.error().starts_with(c.audio_error)) << audio.error();
        // Holds for the broken module as well as the absent one, so callers can treat both as a
        // decoder that is not available.
        EXPECT_TRUE(infrastructure::audio::is_audio_decoder_missing(audio.error()));
        auto text = extract_pdf_text(pdf);
        ASSERT_FALSE(text) << c.dir->string();
        EXPECT_TRUE(text.error().starts_with(c.pdf_error)) << text.error();
    }
    // A module without the expected entry is refused by name, not called.
    qvx::testing::ModuleDirsOverride only({fs::read_symlink("/proc/self/exe").parent_path()});
    // Asks the PDF module for the audio entry: the library itself loads, but the symbol lookup
    // fails, and the error names both the module and the entry.
    auto wrong = module_symbol(infrastructure::documents::kPdfTextModule, infrastructure::audio::kAudioDecodeEntry);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "libqvx_pdf_text.so has no entry qvx_decode_audio_blocks_v2 (an older or foreign module)");
}

}  // namespace
}  // namespace qvx
