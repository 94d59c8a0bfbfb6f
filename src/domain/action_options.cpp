/*
 * Converts the option records of an action to and from JSON. A read goes from a read_optional
 * function through json::read_into to the Codec at the end, which fills a new record from one of
 * the field tables. Writing does not use the tables: each writer sets its keys by hand, so a new
 * member needs a table row and a writer line. The audio-generation record contains two of the
 * others and reuses their writers. Nothing is kept between calls.
 */
#include "domain/action_options.hpp"

#include <nlohmann/json.hpp>

#include "domain/enum_codec.hpp"
#include "domain/optional_field.hpp"

namespace qvx::domain {

// The member initialisers in the header call these three, so a record read without the key keeps
// this text. The placeholders in braces are passed on as they stand. The header repeats the texts
// in comments; change both together.
std::string default_filename_template() { return "{text}_{name}_{date}_{time}"; }
std::string default_output_format() { return "mp3_44100_128"; }
std::string default_unused_tag() { return "unused"; }

namespace {

using S = SaveFileConfig;
// Only save_mode must be present; the other members keep their initial values when their keys are
// missing.
constexpr std::array<json::Field<S>, 5> kSaveFileFields{
    json::field<&S::save_mode>("save_mode", json::kRequired),
    json::field<&S::folder_path>("folder_path"),
    json::field<&S::filename_template>("filename_template"),
    json::field<&S::filename_text_max_chars>("filename_text_max_chars"),
    json::field<&S::filename_custom_text>("filename_custom_text"),
};

using L = LocalTransformConfig;
// All three are required whatever the type, so a "markdown" transform without "pattern" is still
// refused.
constexpr std::array<json::Field<L>, 3> kLocalTransformFields{
    json::field<&L::type>("type", json::kRequired),
    json::field<&L::pattern>("pattern", json::kRequired),
    json::field<&L::replacement>("replacement", json::kRequired),
};

using V = TtsVoiceSettings;
// Nothing is required: {} gives a record whose five settings are all unset, which differs from
// having no record.
constexpr std::array<json::Field<V>, 5> kVoiceFields{
    json::field<&V::stability>("stability"),
    json::field<&V::similarity_boost>("similarity_boost"),
    json::field<&V::style>("style"),
    json::field<&V::speed>("speed"),
    json::field<&V::use_speaker_boost>("use_speaker_boost"),
};

using AG = AudioGenConfig;
// Rows follow the declaration order of the struct, because the array form of a record is matched
// by position. Nothing is required, so {} reads as text_to_speech with 2 takes, preview on and no
// save_config.
constexpr std::array<json::Field<AG>, 21> kAudioGenFields{
    json::field<&AG::generation_type>("generation_type"),
    json::field<&AG::voice_id>("voice_id"),
    json::field<&AG::language_code>("language_code"),
    json::field<&AG::seed>("seed"),
    json::field<&AG::voice_settings>("voice_settings"),
    json::field<&AG::sfx_duration_seconds>("sfx_duration_seconds"),
    json::field<&AG::sfx_prompt_influence>("sfx_prompt_influence"),
    json::field<&AG::sfx_loop>("sfx_loop"),
    json::field<&AG::vc_remove_background_noise>("vc_remove_background_noise"),
    json::field<&AG::audio_input_mode>("audio_input_mode"),
    json::field<&AG::output_format>("output_format"),
    json::field<&AG::num_takes>("num_takes"),
    json::field<&AG::show_preview>("show_preview"),
    json::field<&AG::keep_unused>("keep_unused"),
    json::field<&AG::unused_tag>("unused_tag"),
    json::field<&AG::unused_tag_position>("unused_tag_position"),
    json::field<&AG::auto_play>("auto_play"),
    json::field<&AG::save_config>("save_config"),
    json::field<&AG::filename_template>("filename_template"),
    json::field<&AG::filename_text_max_chars>("filename_text_max_chars"),
    json::field<&AG::filename_custom_text>("filename_custom_text"),
};

// The optional starts empty and stays so for a JSON null; any other value is read as a T, and its
// error ends the call.
template <typename T>
Result<std::optional<T>> read_optional(const json::Reader& r, const json::Node& n) {
    std::optional<T> out;
    if (auto res = json::read_into(r, n, out); !res) return fail(std::move(res.error()));
    return out;
}

}  // namespace

// This and the next three give the file-local template plain names that the header can declare.
Result<std::optional<SaveFileConfig>> read_optional_save_file_config(const json::Reader& r, const json::Node& n) {
    return read_optional<SaveFileConfig>(r, n);
}
Result<std::optional<LocalTransformConfig>> read_optional_local_transform_config(const json::Reader& r,
                                                                                 const json::Node& n) {
    return read_optional<LocalTransformConfig>(r, n);
}
Result<std::optional<TtsVoiceSettings>> read_optional_tts_voice_settings(const json::Reader& r, const json::Node& n) {
    return read_optional<TtsVoiceSettings>(r, n);
}
Result<std::optional<AudioGenConfig>> read_optional_audio_gen_config(const json::Reader& r, const json::Node& n) {
    return read_optional<AudioGenConfig>(r, n);
}

// A default record gives save_mode "dialog", the default filename_template and
// filename_text_max_chars 20, with no folder_path or filename_custom_text key.
nlohmann::ordered_json save_file_config_to_json(const SaveFileConfig& c) {
    nlohmann::ordered_json j;
    j["save_mode"] = enum_text(c.save_mode);
    put_optional(j, "folder_path", c.folder_path);
    j["filename_template"] = c.filename_template;
    j["filename_text_max_chars"] = c.filename_text_max_chars;
    put_optional(j, "filename_custom_text", c.filename_custom_text);
    return j;
}

// Writes every key without a condition, because the reader requires all three.
nlohmann::ordered_json local_transform_config_to_json(const LocalTransformConfig& c) {
    nlohmann::ordered_json j;
    j["type"] = enum_text(c.type);
    j["pattern"] = c.pattern;
    j["replacement"] = c.replacement;
    return j;
}

nlohmann::ordered_json tts_voice_settings_to_json(const TtsVoiceSettings& v) {
    // Made an object explicitly because every member is optional. With nothing set, a plain
    // ordered_json would stay null, and null reads back as no settings at all instead of empty
    // ones.
    auto j = nlohmann::ordered_json::object();
    put_optional(j, "stability", v.stability);
    put_optional(j, "similarity_boost", v.similarity_boost);
    put_optional(j, "style", v.style);
    put_optional(j, "speed", v.speed);
    put_optional(j, "use_speaker_boost", v.use_speaker_boost);
    return j;
}

// Members that are not optional are written even at their defaults, so a stored record keeps its
// values if a default changes later.
nlohmann::ordered_json audio_gen_config_to_json(const AudioGenConfig& c) {
    nlohmann::ordered_json j;
    j["generation_type"] = enum_text(c.generation_type);
    put_optional(j, "voice_id", c.voice_id);
    put_optional(j, "language_code", c.language_code);
    put_optional(j, "seed", c.seed);
    // Settings that exist but are empty give {}, while missing settings give no key, so the two
    // cases stay apart.
    if (c.voice_settings) j["voice_settings"] = tts_voice_settings_to_json(*c.voice_settings);
    put_optional(j, "sfx_duration_seconds", c.sfx_duration_seconds);
    put_optional(j, "sfx_prompt_influence", c.sfx_prompt_influence);
    j["sfx_loop"] = c.sfx_loop;
    j["vc_remove_background_noise"] = c.vc_remove_background_noise;
    j["audio_input_mode"] = enum_text(c.audio_input_mode);
    j["output_format"] = c.output_format;
    j["num_takes"] = c.num_takes;
    j["show_preview"] = c.show_preview;
    j["keep_unused"] = c.keep_unused;
    j["unused_tag"] = c.unused_tag;
    j["unused_tag_position"] = enum_text(c.unused_tag_position);
    j["auto_play"] = c.auto_play;
    // The nested object has its own filename keys; those written below belong to the outer record.
    if (c.save_config) j["save_config"] = save_file_config_to_json(*c.save_config);
    j["filename_template"] = c.filename_template;
    j["filename_text_max_chars"] = c.filename_text_max_chars;
    put_optional(j, "filename_custom_text", c.filename_custom_text);
    return j;
}

}  // namespace qvx::domain

namespace qvx::json {

namespace {
// Starts from a default record, not from the old content of `out`: if `out` had num_takes 5 and
// the JSON lacks the key, the result is 2. On failure `out` is untouched. T must be
// default-constructible, and N comes from the table.
template <typename T, std::size_t N>
Result<void> read_fresh(const Reader& r, const Node& n, std::string_view name, const std::array<Field<T>, N>& fields,
                        T& out) {
    T fresh;
    if (auto res = read_struct(r, n, name, std::span<const Field<T>>(fields), fresh); !res) return res;
    out = std::move(fresh);
    return ok();
}
}  // namespace

Result<void> Codec<domain::SaveFileConfig>::read(const Reader& r, const Node& n, domain::SaveFileConfig& out) {
    return read_fresh(r, n, "SaveFileConfig", domain::kSaveFileFields, out);
}
Result<void> Codec<domain::LocalTransformConfig>::read(const Reader& r, const Node& n,
                                                       domain::LocalTransformConfig& out) {
    return read_fresh(r, n, "LocalTransformConfig", domain::kLocalTransformFields, out);
}
Result<void> Codec<domain::TtsVoiceSettings>::read(const Reader& r, const Node& n, domain::TtsVoiceSettings& out) {
    return read_fresh(r, n, "TtsVoiceSettings", domain::kVoiceFields, out);
}
// The voice_settings and save_config rows lead back into the codecs above, so an error inside
// either of them fails the whole record.
Result<void> Codec<domain::AudioGenConfig>::read(const Reader& r, const Node& n, domain::AudioGenConfig& out) {
    return read_fresh(r, n, "AudioGenConfig", domain::kAudioGenFields, out);
}

}  // namespace qvx::json
