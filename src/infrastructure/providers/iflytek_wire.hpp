#pragma once
// What travels between the dictation adapter and iFlytek's streaming dictation service:
// the signed WebSocket URL, the JSON audio frames, the language table and the replies.
// Pure functions of their inputs and the given time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace qvx::infrastructure::providers {

inline constexpr std::string_view kIFlytekHost = "iat-api.xfyun.cn";
inline constexpr std::string_view kIFlytekPath = "/v2/iat";
inline constexpr std::size_t kIFlytekChunkBytes = 1280;  // 40 ms of 16 kHz 16-bit mono
inline constexpr std::chrono::milliseconds kIFlytekFramePause{40};
// Largest reply message read, and largest transcript the replies may add up to.
inline constexpr std::size_t kIFlytekMaxReplyBytes = 1024 * 1024;
inline constexpr std::size_t kIFlytekMaxTranscriptBytes = 4 * 1024 * 1024;

// "%a, %d %b %Y %H:%M:%S GMT" of the time, in UTC with English names.
std::string iflytek_date(std::chrono::system_clock::time_point time);

// The three lines the signature covers, joined by "\n".
std::string iflytek_signature_origin(std::string_view host, std::string_view date);

// "wss://host/v2/iat?authorization=…&date=…&host=…", every query value percent-encoded.
std::string build_iflytek_auth_url(std::string_view api_key, std::string_view api_secret,
                                   std::chrono::system_clock::time_point now, std::string_view host = kIFlytekHost);

struct IFlytekLanguage {
    std::string language;
    std::string accent;
    bool operator==(const IFlytekLanguage&) const = default;
};
IFlytekLanguage map_iflytek_language(const std::optional<std::string>& language);

// The JSON text of frame `index` of `count`.
std::string build_iflytek_frame(std::size_t index, std::size_t count, std::string_view chunk, std::string_view app_id,
                                const IFlytekLanguage& language);

struct IFlytekResponse {
    std::int32_t code = 0;
    std::string message;
    bool has_data = false;
    std::optional<std::uint8_t> status;  // set when has_data
    std::string words;                   // every w of every cw of every ws, joined
};

// A reply text as a response, or the reader's message (also for a reply over
// kIFlytekMaxReplyBytes).
Result<IFlytekResponse> read_iflytek_response(std::string_view text);

enum class IFlytekStep { Continue, Finished };

// Appends the reply's words; Finished at status 2; a non-zero code is the failure
// detail "code={code}, msg={message}". Words that would take the transcript past
// kIFlytekMaxTranscriptBytes fail instead.
Result<IFlytekStep> append_iflytek_words(const IFlytekResponse& response, std::string& transcript);

}  // namespace qvx::infrastructure::providers
