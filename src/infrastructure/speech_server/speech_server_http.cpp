/*
 * Wraps libcurl in blocking calls: two short requests with an overall time-out that return the
 * HTTP status, and a streamed download that can be stopped. For a download, the header and body
 * callbacks share one DownloadState, while run_stoppable drives the transfer on the calling
 * thread. A text returned by a caller's callback ends up in stopped_with and takes precedence over
 * curl's own error. Each call creates its own handle, so no connection or option carries over to
 * the next.
 */
#include "infrastructure/speech_server/speech_server_http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "infrastructure/providers/http_client.hpp"

namespace qvx::infrastructure::speech_server {

namespace {

// Frees the handle on every return path, early failures included.
struct CurlEasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// Claims every byte as handled: a smaller count would make curl abort, and without a write
// callback curl prints the body to standard output.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// Lives on http_download's stack and is handed to curl as a raw pointer, which holds because the
// transfer ends before that function returns.
struct DownloadState {
    CURL* handle = nullptr;
    const DownloadCallbacks* callbacks = nullptr;
    DownloadHead head;
    bool head_sent = false;
    std::optional<std::string> stopped_with;
};

// Only the line is lower-cased, so `name` must already be lower case. The size check also keeps
// the look at the colon in range.
bool header_name_is(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    return true;
}

std::string header_value(std::string_view line, std::size_t name_length) {
    // Skips the name and its colon: with length 13, "Content-Range: bytes 100-199/200\r\n" gives
    // "bytes 100-199/200" once the blanks and the line end are trimmed.
    std::string_view v = line.substr(name_length + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return std::string(v);
}

size_t on_download_header(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<DownloadState*>(user);
    // curl passes one header line per call, without a terminating null, so the length has to come
    // from size * count.
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) state->head = DownloadHead{};  // a new response (after a redirect)
    if (header_name_is(line, "content-range")) state->head.content_range = header_value(line, 13);
    return size * count;
}

// Needs the final response's headers to be in, hence the calls from the first body piece or after
// the transfer. For a resumed download the length covers only the part being sent: 100 for the
// second half of 200 bytes.
void fill_status(DownloadState& state) {
    curl_easy_getinfo(state.handle, CURLINFO_RESPONSE_CODE, &state.head.status);
    // curl reports -1 for an unknown length; content_length then stays empty.
    curl_off_t length = -1;
    if (curl_easy_getinfo(state.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        state.head.content_length = static_cast<std::uint64_t>(length);
}

size_t on_download_body(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<DownloadState*>(user);
    if (!state->head_sent) {
        // Set before the callback runs, so on_head is not called again by a later piece or by
        // http_download's end.
        state->head_sent = true;
        fill_status(*state);
        if (state->callbacks->on_head) {
            if (auto stop = state->callbacks->on_head(state->head)) {
                state->stopped_with = std::move(stop);
                // Taking 0 bytes of a piece makes curl end the transfer with a write error;
                // http_download reports the stored text instead.
                return 0;
            }
        }
    }
    if (state->callbacks->on_chunk) {
        if (auto stop = state->callbacks->on_chunk(std::string_view(data, size * count))) {
            state->stopped_with = std::move(stop);
            return 0;
        }
    }
    return size * count;
}

struct CurlMultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs the transfer on a multi handle whose waits for data are short, so a stop request
// ends a stalled transfer at once (it would otherwise last until the low-speed limit).
CURLcode run_stoppable(CURL* easy, const DownloadCallbacks& callbacks, std::optional<std::string>& stopped_with) {
    std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLM* raw = multi.get();
    CURLcode result = CURLE_OK;
    for (;;) {
        // Asked before the first perform too, so a stop that is already requested ends the call
        // before any data moves. A text that a body callback has stored is kept, not overwritten.
        if (callbacks.should_stop && !stopped_with) {
            if (auto stop = callbacks.should_stop()) {
                stopped_with = std::move(stop);
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
        }
        int running = 0;
        if (curl_multi_perform(raw, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (!running) {
            int left = 0;
            // A failed transfer also just stops running; its real result is found only in this
            // message. Without reading it, result would stay CURLE_OK.
            while (CURLMsg* msg = curl_multi_info_read(raw, &left))
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            break;
        }
        // Returns early when there is socket activity and otherwise after 50 ms, so the loop
        // neither spins nor delays the next should_stop by more than that wait.
        if (curl_multi_poll(raw, nullptr, 0, static_cast<int>(kStopCheckInterval.count()), nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    // Every way out of the loop comes through here: the easy handle must leave the multi handle
    // before that is cleaned up, and the caller goes on using it.
    curl_multi_remove_handle(raw, easy);
    return result;
}

}  // namespace

std::string http_status_text(long status) {
    auto reason = providers::http_reason_phrase(status);
    return std::to_string(status) + " " + std::string(reason.empty() ? "<unknown status code>" : reason);
}

Result<long> http_get_status(const std::string& url, std::chrono::milliseconds timeout) {
    CurlEasy h(curl_easy_init());
    if (!h) return fail("cannot create an HTTP handle");
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    // Bypasses any proxy, including one set in the environment, which could not reach this
    // machine's loopback address.
    curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Keeps curl from using signals for time-outs, which is unsafe in a program with several
    // threads.
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard_body);
    CURLcode rc = curl_easy_perform(h.get());
    // Only transport errors fail here; an answer such as 503 is a successful call whose status the
    // caller judges.
    if (rc != CURLE_OK) return fail(std::string(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

Result<long> http_post_wav(const std::string& url, const std::string& wav, const std::string& file_name,
                           std::chrono::milliseconds timeout) {
    CurlEasy h(curl_easy_init());
    if (!h) return fail("cannot create an HTTP handle");
    curl_mime* mime = curl_mime_init(h.get());
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    curl_mime_filename(part, file_name.c_str());
    // curl copies the bytes, so the recording is in memory twice until the mime is freed.
    curl_mime_data(part, wav.data(), wav.size());
    // Also catches a failed mime or part allocation, since curl returns an error for a null part.
    // The handle does not own the mime, so this return has to free it.
    if (curl_mime_type(part, "audio/wav") != CURLE_OK) {
        curl_mime_free(mime);
        return fail("cannot set the part's content type");
    }
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h.get(), CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard_body);
    CURLcode rc = curl_easy_perform(h.get());
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    // Freed only after the transfer, which reads from it, and before either return below.
    curl_mime_free(mime);
    if (rc != CURLE_OK) return fail(std::string(curl_easy_strerror(rc)));
    return status;
}

Result<void> http_download(const std::string& url, std::uint64_t range_from, const DownloadCallbacks& callbacks) {
    CurlEasy h(curl_easy_init());
    if (!h) return fail("cannot create an HTTP handle");
    DownloadState state;
    state.handle = h.get();
    state.callbacks = &callbacks;
    // An open-ended range: 100 gives "100-", from byte 100 to the end. A server may ignore it and
    // send everything with status 200, so on_head has to check the status and content_range.
    const std::string range = std::to_string(range_from) + "-";
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    if (range_from > 0) curl_easy_setopt(h.get(), CURLOPT_RANGE, range.c_str());
    // Release hosts answer with a redirect to their storage; every hop stays on https
    // (plain http only for the loopback hosts the tests serve from).
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L);
    const bool loopback = url.rfind("http://127.0.0.1:", 0) == 0 || url.rfind("http://localhost:", 0) == 0;
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, loopback ? "http,https" : "https");
    // Applies to loopback downloads as well: they may start on http, but a redirect from there to
    // http is refused.
    curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    // Stands in for an overall time-out, which would cut off large downloads: the transfer ends
    // once it stays below 1 byte per second for 60 seconds.
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, on_download_header);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_download_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &state);
    // An error status such as 404 is not a failure to curl, and its body would reach on_chunk
    // unless on_head turns it down.
    curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 0L);
    // The status and length are known once the headers are in; a body-less answer still
    // reaches on_head below.
    CURLcode rc = run_stoppable(h.get(), callbacks, state.stopped_with);
    // Checked before rc, because a stop also leaves a curl error whose general text would hide the
    // callback's own.
    if (state.stopped_with) return fail(*state.stopped_with);
    if (rc != CURLE_OK) return fail(std::string(curl_easy_strerror(rc)));
    if (!state.head_sent) {
        fill_status(state);
        if (callbacks.on_head)
            if (auto stop = callbacks.on_head(state.head)) return fail(*stop);
    }
    return ok();
}

}  // namespace qvx::infrastructure::speech_server
