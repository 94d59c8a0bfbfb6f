#pragma once
// The files of generated audio: which extension a take gets, its name from the action's
// template (the "audio_gen_seq.txt" counter beside the other user-file counters), the
// WAV wrapping of raw PCM replies, the free path a take is planned under, and the
// writing of a take under a free name that is created with O_EXCL.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "domain/action_options.hpp"

namespace qvx::infrastructure::audio_gen {

inline constexpr const char* kAudioGenSeqName = "audio_gen_seq.txt";
inline constexpr const char* kAudioFallbackStem = "audio";

// "wav" for audio isolation and for pcm_ / wav_ formats, "mp3" for every other format.
std::string audio_file_extension(const domain::AudioGenConfig& config);

// The stem of take `take` from the config's template; `text` is the run's input text
// (empty for an audio input). Advances the counter in `data_dir`.
std::string audio_file_stem(const domain::AudioGenConfig& config, const std::string& action_name,
                            const std::string& text, std::uint32_t take, const std::filesystem::path& data_dir);

// The rate of a "pcm_<rate>" format: the digits after "pcm_" (one leading "+" allowed);
// 44100 for an empty, signed-only, non-numeric, too large or zero suffix.
std::uint32_t pcm_format_rate(std::string_view output_format);

// The bytes a take stores: for every type but audio isolation whose format begins
// with "pcm_", the samples as a WAV (the provider's rate when it gave one, else the
// format's); everything else unchanged.
std::string wrap_pcm_as_wav(std::string bytes, std::optional<std::uint32_t> provider_rate,
                            const domain::AudioGenConfig& config);

// The rate a reply's MIME type names ("audio/L16;rate=22050"), if any.
std::optional<std::uint32_t> mime_sample_rate(std::string_view mime_type);

// A stem that is safe to join to a folder: separators and control characters become
// "_", and a stem that is empty or only dots becomes "audio".
std::string safe_file_stem(std::string_view stem);

// The first of folder/stem.ext, folder/stem_1.ext, ... that does not exist (no dot
// without an extension). Nothing is created: the path a take is shown under.
// `reserved` are paths already promised to other takes of the same session.
std::filesystem::path next_free_file_path(const std::filesystem::path& folder, const std::string& stem,
                                          const std::string& extension, const std::vector<std::string>& reserved = {});

// Writes the bytes under the first free name of that series, created with O_EXCL, so a
// file is never replaced; the path written.
Result<std::filesystem::path> write_new_audio_file(const std::filesystem::path& folder, const std::string& stem,
                                                   const std::string& extension, std::string_view bytes);

}  // namespace qvx::infrastructure::audio_gen
