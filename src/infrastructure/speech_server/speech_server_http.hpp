#pragma once
// The HTTP the speech server side speaks (libcurl): the /health poll and the warm-up
// upload of the local server, and the streamed downloads of server builds and models.
// Redirects are not followed except for downloads, where each hop must stay on https or
// on the loopback interface.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qvx::infrastructure::speech_server {

// "200 OK", "503 Service Unavailable", "299 <unknown status code>".
std::string http_status_text(long status);

// The status of GET url, or the transport error's text.
Result<long> http_get_status(const std::string& url, std::chrono::milliseconds timeout);

// POSTs one multipart part "file" holding `wav` (file name and type as given); the status.
Result<long> http_post_wav(const std::string& url, const std::string& wav, const std::string& file_name,
                           std::chrono::milliseconds timeout);

struct DownloadHead {
    long status = 0;
    std::optional<std::string> content_range;
    std::optional<std::uint64_t> content_length;
};

struct DownloadCallbacks {
    // Called once, before the first body byte, with the final status and headers; returning
    // an error text stops the download with it.
    std::function<std::optional<std::string>(const DownloadHead&)> on_head;
    // Each piece of the body; returning an error text stops the download with it.
    std::function<std::optional<std::string>(std::string_view)> on_chunk;
    // Asked at least every kStopCheckInterval while the transfer runs, data or not: an
    // error text stops it with that text (a stalled server cannot hold a cancel back).
    std::function<std::optional<std::string>()> should_stop;
};

inline constexpr std::chrono::milliseconds kStopCheckInterval{50};

// GET url (with "Range: bytes=N-" when `range_from` is above 0) without an overall time-out.
// Fails with the transport error's text, or with the first text a callback returned.
Result<void> http_download(const std::string& url, std::uint64_t range_from, const DownloadCallbacks& callbacks);

}  // namespace qvx::infrastructure::speech_server
