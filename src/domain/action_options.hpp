/*
 * Declares plain value records together with the names and functions that tie them to JSON. Enums
 * are stored as text, matched to their names by position. The member initialisers do double duty:
 * they set up records made in code and supply the values for keys missing from JSON. The Codec
 * specialisations connect each record to the generic reader, while the optional readers and the
 * writers are what other code calls.
 */
#pragma once
// Option records of an action: saving to a file, the local text transform and the
// audio-generation options with their voice settings.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json/reader.hpp"
#include "domain/enum_names.hpp"

namespace qvx::domain {

// The values of these five enums are numbered from 0 and index the name lists below: AutoFolder is
// 1, so its text is names[1], "auto_folder". Add or move a value in both places at once.
enum class SaveMode { Dialog, AutoFolder };
enum class LocalTransformType { Regex, Markdown, Json };
enum class AudioGenerationType { TextToSpeech, SoundEffects, VoiceChanger, AudioIsolation };
enum class AudioInputMode { Record, FilePicker };
enum class UnusedTagPosition { Prefix, Suffix };

template <>
struct EnumNames<SaveMode> {
    // These texts are the stored form, so changing one makes JSON written earlier unreadable under
    // the new name. A size larger than the list would leave empty names at its end.
    static constexpr std::array<std::string_view, 2> names{"dialog", "auto_folder"};
};
template <>
struct EnumNames<LocalTransformType> {
    static constexpr std::array<std::string_view, 3> names{"regex", "markdown", "json"};
};
template <>
struct EnumNames<AudioGenerationType> {
    static constexpr std::array<std::string_view, 4> names{"text_to_speech", "sound_effects", "voice_changer",
                                                           "audio_isolation"};
};
template <>
struct EnumNames<AudioInputMode> {
    static constexpr std::array<std::string_view, 2> names{"record", "file_picker"};
};
template <>
struct EnumNames<UnusedTagPosition> {
    static constexpr std::array<std::string_view, 2> names{"prefix", "suffix"};
};

std::string default_filename_template();  // "{text}_{name}_{date}_{time}"
std::string default_output_format();      // "mp3_44100_128"
std::string default_unused_tag();         // "unused"

// Used on its own by an action and also nested in AudioGenConfig, so a change here affects both.
struct SaveFileConfig {
    SaveMode save_mode = SaveMode::Dialog;  // required when read
    // Not tied to save_mode by the type: AutoFolder can occur with no folder, and users of the
    // record must allow for that.
    std::optional<std::string> folder_path;
    std::string filename_template = default_filename_template();
    std::uint64_t filename_text_max_chars = 20;
    std::optional<std::string> filename_custom_text;
    // Compares member by member, so a new member takes part without further work.
    bool operator==(const SaveFileConfig&) const = default;
};

struct LocalTransformConfig {
    // This initial value matters only for records made in code, since reading requires the key.
    LocalTransformType type = LocalTransformType::Regex;
    std::string pattern;
    std::string replacement;
    bool operator==(const LocalTransformConfig&) const = default;
};

// An unset member means no value was chosen and is left out of the JSON. For use_speaker_boost
// that makes three states: unset, true and false.
struct TtsVoiceSettings {
    std::optional<double> stability;
    std::optional<double> similarity_boost;
    std::optional<double> style;
    std::optional<double> speed;
    std::optional<bool> use_speaker_boost;
    // The doubles are compared exactly, and a record holding a NaN is unequal even to itself.
    bool operator==(const TtsVoiceSettings&) const = default;
};

// One record serves all four generation types. Nothing here checks that the members set suit
// generation_type.
struct AudioGenConfig {
    AudioGenerationType generation_type = AudioGenerationType::TextToSpeech;
    std::optional<std::string> voice_id;
    std::optional<std::string> language_code;
    std::optional<std::uint32_t> seed;
    // None and a record with nothing set are different values, both in comparison and in JSON.
    std::optional<TtsVoiceSettings> voice_settings;
    std::optional<double> sfx_duration_seconds;
    std::optional<double> sfx_prompt_influence;
    bool sfx_loop = false;
    bool vc_remove_background_noise = false;
    AudioInputMode audio_input_mode = AudioInputMode::Record;
    std::string output_format = default_output_format();
    std::uint32_t num_takes = 2;
    bool show_preview = true;
    bool keep_unused = false;
    std::string unused_tag = default_unused_tag();
    UnusedTagPosition unused_tag_position = UnusedTagPosition::Prefix;
    bool auto_play = false;
    std::optional<SaveFileConfig> save_config;
    // Separate from the three filename members inside save_config: both sets start from the same
    // defaults, and neither follows changes in the other.
    std::string filename_template = default_filename_template();
    std::uint64_t filename_text_max_chars = 20;
    std::optional<std::string> filename_custom_text;
    bool operator==(const AudioGenConfig&) const = default;
};

// Readers: null gives none; an object or an array of the values in declaration order
// gives the record; `r` decides the text or value form.
Result<std::optional<SaveFileConfig>> read_optional_save_file_config(const json::Reader& r, const json::Node& n);
Result<std::optional<LocalTransformConfig>> read_optional_local_transform_config(const json::Reader& r,
                                                                                 const json::Node& n);
Result<std::optional<TtsVoiceSettings>> read_optional_tts_voice_settings(const json::Reader& r, const json::Node& n);
Result<std::optional<AudioGenConfig>> read_optional_audio_gen_config(const json::Reader& r, const json::Node& n);

// Writers: members in declaration order; optional members only when present.
nlohmann::ordered_json save_file_config_to_json(const SaveFileConfig& config);
nlohmann::ordered_json local_transform_config_to_json(const LocalTransformConfig& config);
nlohmann::ordered_json tts_voice_settings_to_json(const TtsVoiceSettings& settings);
nlohmann::ordered_json audio_gen_config_to_json(const AudioGenConfig& config);

}  // namespace qvx::domain

namespace qvx::json {

// Any source file that reads one of these records must see its specialisation before first use, so
// include this header there instead of declaring the record alone.
template <>
struct Codec<domain::SaveFileConfig> {
    static Result<void> read(const Reader& r, const Node& n, domain::SaveFileConfig& out);
};
template <>
struct Codec<domain::LocalTransformConfig> {
    static Result<void> read(const Reader& r, const Node& n, domain::LocalTransformConfig& out);
};
template <>
struct Codec<domain::TtsVoiceSettings> {
    static Result<void> read(const Reader& r, const Node& n, domain::TtsVoiceSettings& out);
};
template <>
struct Codec<domain::AudioGenConfig> {
    static Result<void> read(const Reader& r, const Node& n, domain::AudioGenConfig& out);
};

}  // namespace qvx::json
