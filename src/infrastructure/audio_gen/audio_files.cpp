/*
 * Decides how generated audio is named and encoded on its way to disk. A reply's sample rate is
 * read from its MIME type, or failing that from the configured format, and goes into the WAV
 * header put around raw PCM. A stem rendered from the user's template may hold any character, so
 * both the path planning and the writing pass it through safe_file_stem first. Planning only looks
 * for a free name, while writing creates the file, so the two can end at different names.
 */
#include "infrastructure/audio_gen/audio_files.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "infrastructure/audio/wav.hpp"
#include "infrastructure/user_files/file_naming.hpp"

namespace qvx::infrastructure::audio_gen {
namespace {

namespace fs = std::filesystem;

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// from_chars takes no leading "+", so one is stripped first. The whole text must be digits that
// fit 32 bits: "+8000" gives 8000, while "22050x" and "4294967296" give nothing.
std::optional<std::uint32_t> decimal_u32(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string audio_file_extension(const domain::AudioGenConfig& config) {
    // Isolation is tested before the format, as in wrap_pcm_as_wav, which leaves isolation bytes
    // unwrapped even under a "pcm_" format.
    if (config.generation_type == domain::AudioGenerationType::AudioIsolation) return "wav";
    const std::string_view format = config.output_format;
    return starts_with(format, "pcm_") || starts_with(format, "wav_") ? "wav" : "mp3";
}

std::string audio_file_stem(const domain::AudioGenConfig& config, const std::string& action_name,
                            const std::string& text, std::uint32_t take, const fs::path& data_dir) {
    user_files::FileNameTemplate request;
    request.template_text = config.filename_template;
    request.default_template = domain::default_filename_template();
    request.fallback_name = kAudioFallbackStem;
    request.name = action_name;
    request.text = text;
    request.text_max_chars = config.filename_text_max_chars;
    request.custom_text = config.filename_custom_text;
    request.counter_file = data_dir / kAudioGenSeqName;
    request.take = take;
    return user_files::render_file_name_template(request);
}

std::uint32_t pcm_format_rate(std::string_view output_format) {
    if (!starts_with(output_format, "pcm_")) return 44100;
    const std::optional<std::uint32_t> rate = decimal_u32(output_format.substr(4));
    return rate && *rate != 0 ? *rate : 44100;
}

std::string wrap_pcm_as_wav(std::string bytes, std::optional<std::uint32_t> provider_rate,
                            const domain::AudioGenConfig& config) {
    if (config.generation_type == domain::AudioGenerationType::AudioIsolation ||
        !starts_with(config.output_format, "pcm_"))
        return bytes;
    // A provider rate of 0 counts as none given: with "pcm_16000" the header then says 16000.
    const std::uint32_t rate = provider_rate && *provider_rate ? *provider_rate : pcm_format_rate(config.output_format);
    return audio::encode_wav_pcm16_mono(bytes, rate);
}

std::optional<std::uint32_t> mime_sample_rate(std::string_view mime_type) {
    const std::size_t at = mime_type.find("rate=");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = mime_type.substr(at + 5);
    // Later parameters are cut off: "audio/L16;rate=22050;channels=1" leaves "22050". Without a
    // ";" find gives npos and the rest stays whole.
    rest = rest.substr(0, rest.find(';'));
    const std::optional<std::uint32_t> rate = decimal_u32(rest);
    if (!rate || *rate == 0) return std::nullopt;
    return rate;
}

std::string safe_file_stem(std::string_view stem) {
    std::string out;
    out.reserve(stem.size());
    for (const char c : stem) {
        // Compared as unsigned, since a signed char would make the bytes of non-ASCII UTF-8
        // letters negative and so "below 32".
        const auto u = static_cast<unsigned char>(c);
        out += (c == '/' || c == '\\' || u < 32 || u == 127) ? '_' : c;
    }
    // Also true for an empty stem; "." and ".." would otherwise name folders.
    if (out.find_first_not_of('.') == std::string::npos) return kAudioFallbackStem;
    return out;
}

fs::path next_free_file_path(const fs::path& folder, const std::string& stem, const std::string& extension,
                             const std::vector<std::string>& reserved) {
    const std::string safe = safe_file_stem(stem);
    for (std::uint64_t n = 0;; ++n) {
        std::string name = n == 0 ? safe : safe + "_" + std::to_string(n);
        if (!extension.empty()) name += "." + extension;
        fs::path path = folder / name;
        std::error_code ec;
        (void)fs::symlink_status(path, ec);
        // symlink_status does not follow links, so a dangling link still counts as taken. With
        // clip.wav on disk and clip_1.wav reserved, the result is clip_2.wav. Reserved paths are
        // compared as text, so they must be spelled as built here.
        if (ec && std::find(reserved.begin(), reserved.end(), path.string()) == reserved.end()) return path;
        // Bounds the search: the path with this last suffix is returned even when it is taken.
        if (n == std::numeric_limits<std::uint32_t>::max()) return path;
    }
}

Result<fs::path> write_new_audio_file(const fs::path& folder, const std::string& stem, const std::string& extension,
                                      std::string_view bytes) {
    return user_files::create_numbered_file(folder, safe_file_stem(stem), extension, bytes);
}

}  // namespace qvx::infrastructure::audio_gen
