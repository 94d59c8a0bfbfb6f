// Names and bytes of generated audio files: the template table, the running number, the
// free-path series with its unused tag, the extension and the PCM wrapping.
#include <gtest/gtest.h>

#include <regex>

#include "infrastructure/audio_gen/audio_files.hpp"
#include "infrastructure/audio_gen/preview_store.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::audio_gen {
namespace {

namespace fs = std::filesystem;
using qvx::testing::read_file;
using qvx::testing::TempDir;
using qvx::testing::write_file;

// Sets the template alone; the other settings keep their defaults, so a result depends on the
// template and the arguments.
domain::AudioGenConfig named(std::string name_template) {
    domain::AudioGenConfig config;
    config.filename_template = std::move(name_template);
    return config;
}

// Reads a little-endian number from the highest byte down. The cast to unsigned char keeps bytes
// from 0x80 up from being sign-extended into the bits above them. The caller must make sure that
// at + 3 is inside the string.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

TEST(AudioFileNames, TemplatesExpandByTheNamingRules) {
    TempDir data;
    struct Case {
        std::string name_template;
        std::string action;
        std::string text;
        std::string pattern;  // a regular expression over the stem
    };
    // A blank template falls back to text, action name and time stamp, and one with nothing usable
    // left becomes "audio" with a time stamp. {text} is cut to 20 characters, {take} is the number
    // passed in (3 here), and an unknown placeholder stays as written.
    const std::vector<Case> cases{
        {"{name}_{date}", "My action!", "", R"(My_action_\d{4}-\d{2}-\d{2})"},
        {"   ", "Speak", "Hello there", R"(Hello_there_Speak_\d{4}-\d{2}-\d{2}_\d{6})"},
        {"{text}", "a", std::string(200, 'x'), "x{20}"},
        {"{text}", "a", "日本語のテキスト", "日本語のテキスト"},
        {"???", "a", "", R"(audio_\d{4}-\d{2}-\d{2}_\d{6})"},
        {"{take}-{unknown}", "a", "", R"(3-\{unknown\})"},
        {"../{name}/../x", "..", "", R"(\.\._\.\._x)"},  // separators never reach the path
    };
    for (const auto& c : cases) {
        const std::string stem = audio_file_stem(named(c.name_template), c.action, c.text, 3, data.path());
        // regex_match has to cover the whole stem, so a leftover prefix or suffix fails the case
        // too.
        EXPECT_TRUE(std::regex_match(stem, std::regex(c.pattern))) << c.name_template << " gave " << stem;
        EXPECT_EQ(stem.find('/'), std::string::npos);
    }
}

TEST(AudioFileNames, TheRunningNumberAdvancesOnEveryExpansion) {
    TempDir data;
    // The counter file holds the last number handed out, not the next one. It does not exist yet,
    // so the first expansion gives 1.
    const fs::path counter = data.path() / kAudioGenSeqName;
    EXPECT_EQ(audio_file_stem(named("{seq}"), "a", "", 1, data.path()), "00001");
    EXPECT_EQ(read_file(counter), "1");
    (void)audio_file_stem(named("{name}"), "a", "", 1, data.path());  // no {seq}: still counts
    EXPECT_EQ(audio_file_stem(named("{seq}"), "a", "", 1, data.path()), "00003");

    // White space around the stored number is ignored, and the file is written back as the bare
    // number.
    write_file(counter, "  41 \n");
    EXPECT_EQ(audio_file_stem(named("{seq}"), "a", "", 1, data.path()), "00042");
    EXPECT_EQ(read_file(counter), "42");
    // A leading plus sign is accepted: 7 + 1 gives 8.
    write_file(counter, "+7");
    EXPECT_EQ(audio_file_stem(named("{seq}"), "a", "", 1, data.path()), "00008");
    // Content that is no number restarts the count at 1 instead of failing the name.
    write_file(counter, "letters");
    EXPECT_EQ(audio_file_stem(named("{seq}"), "a", "", 1, data.path()), "00001");
    // Five digits are the least width, not a limit: 123456 + 1 keeps all six.
    write_file(counter, "123456");
    EXPECT_EQ(audio_file_stem(named("{seq}"), "a", "", 1, data.path()), "123457");
}

TEST(AudioFileNames, FreePathsCountUpAndTheUnusedTagGoesWhereAsked) {
    TempDir out;
    write_file(out.path() / "take.mp3", "x");
    write_file(out.path() / "take_1.mp3", "x");
    // The plain name and _1 are taken, so the series goes on at _2.
    EXPECT_EQ(next_free_file_path(out.path(), "take", "mp3"), out.path() / "take_2.mp3");
    // The stem decides what is taken: take.mp3 and take_1.mp3 also block the same names without an
    // extension.
    EXPECT_EQ(next_free_file_path(out.path(), "take", ""), out.path() / "take_2") << "no dot without an extension";
    // A stem of ".." would name the parent folder, so the fallback "audio" is used.
    EXPECT_EQ(next_free_file_path(out.path(), "..", "").filename(), "audio");

    domain::AudioGenConfig config;
    config.keep_unused = true;
    for (const auto& [position, expected] : {std::pair{domain::UnusedTagPosition::Suffix, "fresh_unused.mp3"},
                                             std::pair{domain::UnusedTagPosition::Prefix, "unused_fresh.mp3"}}) {
        config.unused_tag_position = position;
        // A new vector for each position, as the take is written once with the tag behind its stem
        // and once before it.
        std::vector<PreviewTake> takes{{(out.path() / "fresh.mp3").string(), "fresh.mp3", "bytes", 1, std::nullopt}};
        // The {1} lists the take numbers to discard and matches the 1 in the take above. Because
        // keep_unused is set, the discarded take is still written, under its tagged name.
        auto kept = write_preview_takes(takes, out.path(), config, {1});
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_TRUE(kept->empty()) << "a discarded take is not among the kept";
        EXPECT_EQ(read_file(out.path() / expected), "bytes");
    }
    // A tag that names another folder stays in this one.
    config.unused_tag = "../escape";
    std::vector<PreviewTake> takes{{(out.path() / "t.mp3").string(), "t.mp3", "b", 1, std::nullopt}};
    ASSERT_TRUE(write_preview_takes(takes, out.path(), config, {1}));
    // The slash in the tag becomes an underscore, so "../escape" turns into the plain prefix
    // ".._escape".
    EXPECT_TRUE(fs::exists(out.path() / ".._escape_t.mp3"));
}

TEST(AudioFileNames, ExtensionsAndPcmWrapping) {
    domain::AudioGenConfig config;
    // Only the pcm_ and wav_ formats give wav; the others here, even opus and the cut-off "pc",
    // fall back to mp3.
    const std::vector<std::pair<std::string, std::string>> formats{
        {"pcm_22050", "wav"}, {"wav_44100", "wav"}, {"mp3_44100_128", "mp3"}, {"pc", "mp3"}, {"opus_48000", "mp3"}};
    for (const auto& [format, extension] : formats) {
        config.output_format = format;
        EXPECT_EQ(audio_file_extension(config), extension) << format;
    }
    // Audio isolation gives wav whatever the format says; the mp3 format set next proves it.
    config.generation_type = domain::AudioGenerationType::AudioIsolation;
    config.output_format = "mp3_44100_128";
    EXPECT_EQ(audio_file_extension(config), "wav");

    // A rate that is missing, zero, too large for 32 bits or followed by letters falls back to
    // 44100 rather than being read in part: "pcm_12a" does not become 12.
    const std::vector<std::pair<std::string, std::uint32_t>> rates{
        {"pcm_22050", 22050}, {"pcm_+16000", 16000}, {"pcm_", 44100}, {"pcm_0", 44100},
        {"pcm_+", 44100},     {"pcm_99999999999", 44100}, {"pcm_12a", 44100}};
    for (const auto& [format, rate] : rates) EXPECT_EQ(pcm_format_rate(format), rate) << format;

    config.generation_type = domain::AudioGenerationType::TextToSpeech;
    config.output_format = "pcm_22050";
    const std::string wav = wrap_pcm_as_wav(std::string(100, '\1'), std::nullopt, config);
    // 44 header bytes plus 100 bytes of samples.
    ASSERT_EQ(wav.size(), 144u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // In this header the sample rate stands at byte 24 and the length of the data at byte 40.
    EXPECT_EQ(le32(wav, 24), 22050u);
    EXPECT_EQ(le32(wav, 40), 100u);
    EXPECT_EQ(le32(wrap_pcm_as_wav("ab", 16000, config), 24), 16000u) << "the provider's rate wins";
    config.output_format = "mp3_44100_128";
    // Without a PCM format the bytes pass through unwrapped, as they already are a complete file.
    EXPECT_EQ(wrap_pcm_as_wav("mp3!", std::nullopt, config), "mp3!");
    EXPECT_EQ(mime_sample_rate("audio/L16;rate=24000"), 24000u);
    EXPECT_FALSE(mime_sample_rate("audio/mpeg"));
}

TEST(PreviewSaves, ARetriedSaveWritesOnlyWhatIsMissing) {
    TempDir out;
    const fs::path folder = out.path() / "takes";
    fs::create_directory(folder);
    domain::AudioGenConfig config;
    std::vector<PreviewTake> takes{{(folder / "a.mp3").string(), "a.mp3", "one", 1, std::nullopt},
                                   {(folder / "b.mp3").string(), "b.mp3", "two", 2, std::nullopt}};
    // This file belongs to someone else: its content differs from take 1, so the save must step
    // aside to a_1.mp3 and not overwrite it.
    write_file(folder / "a.mp3", "taken");
    auto first = write_preview_takes(takes, folder, config, {});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (std::vector<std::string>{(folder / "a_1.mp3").string(), (folder / "b.mp3").string()}));
    // The same takes are saved again. Both files now exist with the right content, so their paths
    // are returned and nothing is added to the series.
    auto again = write_preview_takes(takes, folder, config, {});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first) << "the same files, not new copies";
    EXPECT_FALSE(fs::exists(folder / "a_2.mp3"));
}

}  // namespace
}  // namespace qvx::infrastructure::audio_gen
