/*
 * Fetches a model file over HTTP into a .partial file, gives it its final name and checks its
 * SHA-256 digest. model_download_entry() supplies the address, size and digest that
 * download_model_file() works from. The callbacks handed to http_download() decide between
 * appending and starting over, write the chunks and stop on a cancel. The rename needs the exact
 * byte count, and the .verified marker needs a matching digest. Progress goes to an optional
 * InstallProgressSlot, whose cancel flag is polled here too.
 */
#include "infrastructure/speech_server/model_download.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>

#include "core/log.hpp"
#include "infrastructure/speech_server/speech_server_http.hpp"

namespace qvx::infrastructure::speech_server {

namespace fs = std::filesystem;

namespace {

// The level is tested before formatting, so a silenced message costs no string building.
template <typename... Args>
void model_log(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (!log::would_log(level, kWhisperLogTarget)) return;
    log::write(level, kWhisperLogTarget, fmt::format(f, std::forward<Args>(args)...));
}

constexpr std::string_view kModelHub = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";

// Adds to the whole file name instead of replacing its extension: "a.bin" with ".partial" becomes
// "a.bin.partial". The result stays in the same folder, so the later renames do not cross folders.
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    return path.parent_path() / (path.filename().string() + std::string(suffix));
}

// The whole text must be a number: "+12" gives 12, while "", "+", "-1", "12a" and a value above 64
// bits give nothing. The plus sign is removed by hand because from_chars does not accept one.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The first byte of a 206's Content-Range "bytes START-END/TOTAL".
std::optional<std::uint64_t> range_start(const std::optional<std::string>& content_range) {
    if (!content_range) return std::nullopt;
    std::string_view v = *content_range;
    if (v.rfind("bytes ", 0) != 0) return std::nullopt;
    v.remove_prefix(6);
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return read_unsigned(v.substr(0, dash));
}

// Lets a unique_ptr own the C stream, so that it is closed on every way out of
// download_model_file().
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

}  // namespace

// Size and digest describe one exact file and must change together: the size decides when a
// download is complete, the digest whether it is kept.
std::optional<ModelDownload> model_download_entry(WhisperModelVariant model) {
    // Exact sizes and SHA-256 digests of the published files.
    const auto& info = whisper_model_info(model);
    std::uint64_t size = 0;
    std::string_view digest;
    switch (model) {
        case WhisperModelVariant::Small:
            size = 487'601'967;
            digest = "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b";
            break;
        case WhisperModelVariant::Medium:
            size = 1'533'763'059;
            digest = "6c14d5adee5f86394037b4e4e8b59f1673b6cee10e3cf0b11bbdbee79c156208";
            break;
        case WhisperModelVariant::Turbo:
            size = 1'624'555'275;
            digest = "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69";
            break;
        case WhisperModelVariant::LargeV3:
            size = 3'095'033'483;
            digest = "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2";
            break;
    }
    // The hub prefix already ends in a slash, so the file name follows directly.
    return ModelDownload{std::string(kModelHub) + std::string(info.file_name), size, std::string(digest)};
}

fs::path model_file_path(const fs::path& data_dir, WhisperModelVariant model) {
    return data_dir / kWhisperModelFolder / whisper_model_info(model).file_name;
}

bool model_file_complete(const fs::path& data_dir, WhisperModelVariant model, const ModelDownload& entry) {
    // A file the user copied in has no marker: its size is the test, as for a finished download.
    std::error_code ec;
    auto size = fs::file_size(model_file_path(data_dir, model), ec);
    // The error code has to be tested first: for a missing file file_size() returns the largest
    // possible value, which would pass the size comparison.
    return !ec && size >= entry.size;
}

std::uint64_t announced_total(const std::optional<std::string>& content_range,
                              std::optional<std::uint64_t> content_length, std::uint64_t resume_point,
                              std::uint64_t fallback) {
    if (content_range) {
        bool visible = true;
        for (unsigned char c : *content_range) visible = visible && ((c >= 0x20 && c < 0x7F) || c == '\t');
        if (!visible) return fallback;
        std::string_view v = *content_range;
        auto slash = v.rfind('/');
        if (slash != std::string_view::npos) v = v.substr(slash + 1);
        return read_unsigned(v).value_or(fallback);
    }
    // The body of a resumed answer holds only the rest: resume point 100 and length 50 make 150.
    if (content_length) return resume_point + *content_length;
    return fallback;
}

bool verify_sha256_file(const fs::path& path, const std::string& expected) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        model_log(log::Level::Warn, "Cannot open file for SHA-256 check: {}", std::strerror(errno));
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> block(65536);
    // The last read comes up short and ends the loop, but gcount() still tells how many bytes it
    // got, so the tail is hashed. A file of 70000 bytes is read as 65536 and then 4464.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(in.gcount()));
    }
    // The normal end of the file sets only the eof and fail bits; bad() singles out a real read
    // error, after which the digest would cover just part of the file.
    if (in.bad()) {
        model_log(log::Level::Warn, "Read error during SHA-256: {}", std::strerror(errno));
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex == expected;
}

// Makes one pass, or a second one from byte zero when the server rejects the kept part. `progress`
// may be null; the download then reports nothing and cannot be cancelled.
Result<ModelCheck> download_model_file(const fs::path& data_dir, WhisperModelVariant model, const ModelDownload& entry,
                                       InstallProgressSlot* progress) {
    const auto& info = whisper_model_info(model);
    const fs::path file = model_file_path(data_dir, model);
    const fs::path partial = with_suffix(file, ".partial");
    std::error_code ec;
    // The old marker goes first, so it cannot vouch for a file that this download puts in its
    // place.
    fs::remove(with_suffix(file, ".verified"), ec);

    for (int attempt = 0;; ++attempt) {
        std::uint64_t resume = 0;
        if (auto size = fs::file_size(partial, ec); !ec) resume = size;
        // Kept bytes are reported before the request, so a resumed download does not appear to
        // start at zero.
        if (progress) progress->report_model(resume, entry.size);
        if (resume > 0) model_log(log::Level::Info, "Resuming download from byte {}", resume);

        std::unique_ptr<std::FILE, FileCloser> out;
        std::uint64_t written = resume, total = entry.size;
        bool restart = false, cut_off = false, head_seen = false;
        DownloadCallbacks callbacks;
        callbacks.on_head = [&](const DownloadHead& head) -> std::optional<std::string> {
            head_seen = true;
            // This also happens when the partial file is already full size: the requested range
            // then starts at the end of the file. Deleting the part and asking again from zero
            // gets out of that state.
            if (head.status == 416 && resume > 0) {
                restart = true;  // the kept part does not fit the file on the server
                return std::string("restart");
            }
            if (head.status < 200 || head.status > 299) return "Download failed with HTTP " + http_status_text(head.status);
            bool append = false;
            if (resume > 0 && head.status == 206) {
                auto start = range_start(head.content_range);
                // A missing or unreadable start compares unequal as well. Appending at another
                // offset would leave a gap or repeated bytes in the file.
                if (start != resume)
                    return fmt::format("Download failed: the server resumed at byte {} instead of {}",
                                       start ? std::to_string(*start) : std::string("?"), resume);
                append = true;
            }
            if (!append) written = 0;  // a 200 is the whole file: start the partial file over
            total = announced_total(head.content_range, head.content_length, append ? resume : 0, entry.size);
            // The file is opened only once the status is accepted, because "wb" empties it: an
            // HTTP error leaves the kept part as it was for a later resume.
            out.reset(std::fopen(partial.c_str(), append ? "ab" : "wb"));
            if (!out) return "Failed to open partial file: " + std::string(std::strerror(errno));
            return std::nullopt;
        };
        callbacks.on_chunk = [&](std::string_view chunk) -> std::optional<std::string> {
            if (progress && progress->cancel_requested()) {
                model_log(log::Level::Info, "Whisper model download cancelled");
                return std::string("Download cancelled");
            }
            std::string_view keep = chunk;
            // With 90 of 100 bytes written, a chunk of 20 is cut to its first 10; those are still
            // written before cut_off ends the transfer with an error.
            if (written + keep.size() > entry.size) {
                keep = keep.substr(0, entry.size - written);
                cut_off = true;
            }
            if (!keep.empty() && std::fwrite(keep.data(), 1, keep.size(), out.get()) != keep.size())
                return "Failed to write chunk: " + std::string(std::strerror(errno));
            written += keep.size();
            if (progress) progress->report_model(written, total);
            if (cut_off)
                return fmt::format("Download failed: the server sent more than the model's {} bytes", entry.size);
            return std::nullopt;
        };
        if (progress) {
            // Returns the same text as the cancel test in on_chunk, since the error handling below
            // recognises a cancel by that exact string.
            callbacks.should_stop = [&]() -> std::optional<std::string> {
                if (!progress->cancel_requested()) return std::nullopt;
                model_log(log::Level::Info, "Whisper model download cancelled");
                return std::string("Download cancelled");
            };
        }
        auto fetched = http_download(entry.url, resume, callbacks);
        // Closing flushes the buffered bytes, so it must come before the partial file is removed,
        // resized or renamed.
        out.reset();
        // The attempt test limits the restart to one, so a server that keeps answering 416 cannot
        // hold the loop.
        if (restart && attempt == 0) {
            fs::remove(partial, ec);
            continue;
        }
        if (cut_off) fs::resize_file(partial, entry.size, ec);  // keep no byte beyond the model's size
        if (!fetched) {
            const std::string& e = fetched.error();
            // The callbacks' own messages pass through unchanged and are recognised by how they
            // start, so rewording one of them means changing this test. Other errors get a prefix
            // that tells whether a response head had arrived.
            if (e == "Download cancelled" || e.rfind("Download failed", 0) == 0 || e.rfind("Failed to", 0) == 0)
                return fail(e);
            return fail(std::string(head_seen ? "Download stream error: " : "Download request failed: ") + e);
        }
        // A body can end early without a transport error. The partial file stays, and the next
        // call resumes from it.
        if (written != entry.size)
            return fail(fmt::format("Download stream error: the body ended at byte {} of {}", written, entry.size));
        break;
    }

    fs::rename(partial, file, ec);
    if (ec) return fail("Failed to rename partial file: " + ec.message());
    model_log(log::Level::Info, "Whisper model download complete: {}", info.file_name);
    if (!verify_sha256_file(file, entry.sha256)) {
        const fs::path aside = with_suffix(file, ".corrupt");
        fs::remove(aside, ec);
        fs::rename(file, aside, ec);
        // If the file cannot be moved aside it is deleted, because under its final name
        // model_file_complete() would accept it by size alone.
        if (ec) fs::remove(file, ec);
        model_log(log::Level::Warn, "Model {} SHA-256 verification FAILED — file set aside, not used", info.file_name);
        return ModelCheck::DigestMismatch;
    }
    model_log(log::Level::Info, "Model {} SHA-256 verified", info.file_name);
    std::ofstream marker(with_suffix(file, ".verified"), std::ios::trunc);
    marker << entry.sha256 << "\n";
    // Closing before the test brings out errors that appear only when the buffer is flushed.
    marker.close();
    if (!marker) return fail("Failed to write the verified marker: " + std::string(std::strerror(errno)));
    return ModelCheck::Verified;
}

Result<void> delete_model_files(const fs::path& data_dir, WhisperModelVariant model) {
    const fs::path file = model_file_path(data_dir, model);
    std::error_code ec;
    // A model that is not there counts as deleted. If removing it fails, the function returns
    // early and leaves the partial file and the marker alone.
    if (fs::exists(file, ec)) {
        fs::remove(file, ec);
        if (ec) return fail("Failed to delete model file: " + ec.message());
        model_log(log::Level::Info, "Deleted Whisper model: {}", whisper_model_info(model).file_name);
    }
    fs::remove(with_suffix(file, ".partial"), ec);
    fs::remove(with_suffix(file, ".verified"), ec);
    return ok();
}

}  // namespace qvx::infrastructure::speech_server
