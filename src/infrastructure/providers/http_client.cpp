/*
 * Sends one HTTP request at a time through libcurl and helps callers fill in its headers and body.
 * The add and set helpers don't fail at once: they note the first problem in build_error, and send
 * returns it before connecting. During a transfer, on_header, on_body and on_progress share a
 * Transfer that lives on send's stack; they store the response and can end the transfer early.
 * Afterwards send reads the flags in that Transfer to tell a deliberate stop, which is a success,
 * from a refusal, a cancellation or a network error.
 */
#include "infrastructure/providers/http_client.hpp"
#include "infrastructure/providers/provider_network.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/exit_cancel.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::infrastructure::providers {

namespace {

void global_init_once() {
    static std::once_flag once;
    // libcurl's global setup must come before its handles are used, and call_once keeps threads
    // that build clients at the same moment from running it twice.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Leaves out blanks, ":" and control characters, which would end a header name early or break its
// line.
bool is_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Created for each send and passed to the callbacks as their user pointer, so concurrent sends do
// not share it.
struct Transfer {
    HttpRequest* request = nullptr;
    HttpResponse response;
    bool stopped_by_reader = false;
    bool cancelled = false;
    std::size_t header_lines = 0;
    std::optional<std::string> refused;  // the response broke a limit of the client
};

// The value of a "Content-Length" header line, when it is one (too large a number: the largest).
std::optional<unsigned long long> content_length_of(std::string_view name, std::string_view value) {
    if (!iequals(name, "Content-Length")) return std::nullopt;
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    constexpr unsigned long long kMax = ~0ull;
    unsigned long long n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        // Once another digit could overflow, n becomes kMax. That is above the threshold too, so
        // it stays there for the remaining digits, and an absurdly long number still compares as
        // larger than the limit.
        n = n > (kMax - 9) / 10 ? kMax : n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // The counter is not reset when a new response starts, so lines of interim 1xx responses,
    // status lines and the closing blank line count toward the same limit.
    if (++transfer->header_lines > kMaxResponseHeaderLines) {
        transfer->refused = "response has more than " + std::to_string(kMaxResponseHeaderLines) + " header lines";
        // A return value other than the size received makes libcurl stop with CURLE_WRITE_ERROR;
        // send looks at refused to learn why.
        return 0;
    }
    if (line.substr(0, 5) == "HTTP/") {
        transfer->response.headers.clear();  // a new response (after 1xx) starts
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Split at the first colon, so a value may contain colons itself.
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        const std::string_view name = line.substr(0, colon);
        const std::size_t limit = transfer->request->max_body_bytes;
        // A limit of 0 means no limit. With a limit of 1000, a claim of 1000 passes and 1001 is
        // refused.
        if (auto claimed = content_length_of(name, value); claimed && limit != 0 && *claimed > limit) {
            transfer->response.over_limit = true;  // refused before a byte of the body is read
            return 0;
        }
        transfer->response.headers.push_back({std::string(name), std::string(value)});
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view chunk(data, n);
    const std::size_t limit = transfer->request->max_body_bytes;
    auto& body = transfer->response.body;
    // With a limit of 10 and 8 bytes stored, a chunk of 5 adds 2 bytes and stops the transfer.
    // That chunk does not reach on_data, although its first bytes are in the body.
    if (limit != 0 && body.size() + chunk.size() > limit) {
        body.append(chunk.substr(0, limit - body.size()));
        transfer->response.over_limit = true;
        return 0;  // ends the transfer
    }
    // Stored before on_data runs, so the body includes the bytes that made the reader stop.
    body.append(chunk);
    if (transfer->request->on_data && !transfer->request->on_data(chunk)) {
        transfer->stopped_by_reader = true;
        return 0;
    }
    return n;
}

// libcurl also calls this while no data moves, so a stalled request can be cancelled. A non-zero
// return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    const auto& cancel = transfer->request->cancel;
    // The program's end cancels every request still waiting (a download, a stalled provider).
    if ((cancel && cancel->load()) || exit_cancel::program_ending()) {
        transfer->cancelled = true;
        return 1;
    }
    return 0;
}

// Groups libcurl's codes by the stage that failed. Failed name lookups, for the host or the proxy,
// count as Connect.
TransportErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return TransportErrorKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return TransportErrorKind::Connect;
        case CURLE_SEND_ERROR:
        case CURLE_SEND_FAIL_REWIND:
        case CURLE_UPLOAD_FAILED: return TransportErrorKind::Send;
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING: return TransportErrorKind::Receive;
        default: return TransportErrorKind::Other;
    }
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

// Names are compared without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::string TransportError::describe() const {
    if (!url) return text;
    return text + " for url (" + *url + ")";
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { global_init_once(); }

tl::expected<HttpResponse, TransportError> HttpClient::send(HttpRequest& request) const {
    const std::string url_text = request.url.text();
    auto failure = [&](TransportErrorKind kind, std::string text) {
        return tl::unexpected(TransportError{kind, std::move(text), url_text});
    };
    // Problems noted while the request was being built surface here, before a connection is
    // opened.
    if (request.build_error) return failure(TransportErrorKind::Other, *request.build_error);

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return failure(TransportErrorKind::Other, "failed to initialise the HTTP client");
    CURL* h = easy.get();
    char error_buffer[CURL_ERROR_SIZE] = {0};
    Transfer transfer;
    transfer.request = &request;

    // Hands over the parsed handle itself, not its text, so libcurl does not parse the URL a
    // second time. The handle stays the property of request.url, which must outlive the transfer.
    curl_easy_setopt(h, CURLOPT_CURLU, static_cast<CURLU*>(request.url.native_handle()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A redirect comes back as an ordinary 3xx response. Following it would take the request to a
    // host that the endpoint rules have not judged.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Covers the whole transfer, so a reply that streams for longer than this is cut off as well.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // on_progress is called only when this is 0, so cancelling depends on it.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    if (options_.trusted_ca_pem) {
        // The data is copied by libcurl, so blob may go out of scope right after the call.
        curl_blob blob{const_cast<char*>(options_.trusted_ca_pem->data()), options_.trusted_ca_pem->size(),
                       CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    auto append_header = [&](const std::string& line) {
        // curl_slist_append returns the head of the list, which is the same pointer once the list
        // has an entry. It is released before the reset, because reset would otherwise free the
        // list just extended. On null the old list stays owned.
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (next) {
            (void)header_list.release();
            header_list.reset(next);
        }
    };
    for (const auto& header : request.headers) append_header(header.name + ": " + header.value);
    append_header("Expect:");  // no 100-continue round trip for uploads

    // header_list and mime must live until curl_easy_perform returns, as the handle only points to
    // them. Being declared after easy, they are freed before it.
    std::unique_ptr<curl_mime, MimeDeleter> mime;
    // Multipart takes precedence: when there are parts, request.body is not used.
    if (!request.multipart.empty()) {
        mime.reset(curl_mime_init(h));
        for (const auto& part : request.multipart) {
            curl_mimepart* p = curl_mime_addpart(mime.get());
            curl_mime_name(p, part.name.c_str());
            // The size is passed along, so a part may hold binary data with zero bytes.
            curl_mime_data(p, part.data.data(), part.data.size());
            if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
            if (part.content_type) curl_mime_type(p, part.content_type->c_str());
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    } else if (request.body) {
        // libcurl keeps this pointer without copying, so request.body must not change until the
        // transfer is over.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    if (request.method == "GET") {
        // Set after the body options, so a GET request stays a GET even when a body was supplied.
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method != "POST") {
        // Replaces just the method word; a body set above still goes out with it.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (!request.body && request.multipart.empty()) {
        // Without this, a POST with neither body nor parts would go out as a GET, libcurl's
        // default.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    const CURLcode code = curl_easy_perform(h);
    // Returning 0 from a callback gives CURLE_WRITE_ERROR, so the flags decide whether it was
    // intended. A refusal for too many header lines gives the same code and is handled first.
    const bool ended_by_us =
        code == CURLE_WRITE_ERROR && (transfer.stopped_by_reader || transfer.response.over_limit);
    if (transfer.refused) return failure(TransportErrorKind::Receive, *transfer.refused);
    if (code != CURLE_OK && !ended_by_us) {
        if (transfer.cancelled) return failure(TransportErrorKind::Cancelled, "request cancelled");
        // The buffer holds the more detailed message, but libcurl may leave it empty, in which
        // case the general text for the code is used.
        std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
        return failure(kind_of(code), std::move(text));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    // An error status such as 404 is still a response here, not a TransportError. Callers must
    // check status, and over_limit too, since the body may be cut short or empty.
    return std::move(transfer.response);
}

domain::ProviderResult<HttpClient> build_provider_http_client(HttpClientOptions options) {
    global_init_once();
    // A trial handle shows now whether libcurl can work at all, so the caller gets a translated
    // message before a request is made.
    CURL* probe = curl_easy_init();
    if (!probe) {
        using locale::fill_placeholder;
        using locale::translate_key;
        return domain::provider_failure(fill_placeholder(translate_key("error.provider.http_client_failed"),
                                                         "{error}", "libcurl could not create a handle"));
    }
    curl_easy_cleanup(probe);
    // Certificates given by the caller win; the network default fills in only when there are none.
    if (!options.trusted_ca_pem) options.trusted_ca_pem = default_provider_network().trusted_ca_pem;
    return HttpClient(std::move(options));
}

HttpRequest& add_request_header(HttpRequest& request, std::string_view name, std::string_view value) {
    return add_header_owned(request, name, std::string(value));
}

HttpRequest& add_header_owned(HttpRequest& request, std::string_view name, std::string value) {
    bool name_ok = !name.empty();
    for (unsigned char c : name) name_ok = name_ok && is_token_char(c);
    // CR or LF would start a new header line. The length 3 is spelled out because the zero byte
    // would otherwise end the literal.
    bool value_ok = value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    if (!name_ok || !value_ok) {
        // The first problem is kept and later ones do not overwrite it. The request is returned
        // either way, so chained calls carry on and send reports the error.
        if (!request.build_error) {
            request.build_error = name_ok ? "invalid HTTP header value" : "invalid HTTP header name";
        }
        return request;
    }
    request.headers.push_back({std::string(name), std::move(value)});
    return request;
}

HttpRequest& apply_extra_headers(HttpRequest& request, const std::vector<domain::CustomRequestField>& fields) {
    for (const auto& field : fields) {
        if (field.transport != domain::FieldTransport::Header) continue;
        // A half-filled field is skipped quietly, while a filled one with forbidden characters
        // makes the request fail through build_error.
        if (!is_non_blank(field.name) || !is_non_blank(field.value)) continue;
        add_request_header(request, field.name, field.value);
    }
    return request;
}

HttpRequest& set_json_body(HttpRequest& request, const nlohmann::json& body) {
    try {
        // dump throws when a string is not valid UTF-8; the exception becomes a build_error, so it
        // does not escape to the caller.
        request.body = body.dump();
    } catch (const nlohmann::json::exception& e) {
        if (!request.build_error) request.build_error = std::string("request body could not be serialised: ") + e.what();
        return request;
    }
    // Call this after adding headers: a Content-Type already present is kept, but one added later
    // would be sent as a second header.
    bool has_type = false;
    for (const auto& h : request.headers) has_type = has_type || iequals(h.name, "Content-Type");
    if (!has_type) request.headers.push_back({"Content-Type", "application/json"});
    return request;
}

// The views point to string literals, so callers may keep them for as long as they like.
std::string_view http_reason_phrase(long status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

}  // namespace qvx::infrastructure::providers
