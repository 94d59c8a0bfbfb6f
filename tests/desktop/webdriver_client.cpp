/*
 * Drives a browser through a WebDriver server on loopback, with one blocking HTTP request per
 * command. The public methods that talk to the driver build a JSON body and a path and hand both
 * to call(), which sends them with libcurl, unwraps the reply's "value" and turns failures into
 * WebDriverError. The session id links them: create_session stores it, session_path puts it into
 * later paths, and delete_session clears it. So the order is wait_ready, create_session, the page
 * commands, then delete_session.
 */
#include "webdriver_client.hpp"

#include <cstdio>
#include <string_view>

#include <curl/curl.h>

#include <thread>

namespace qvx::desktop_test {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Bounds the whole HTTP transfer of a session command, so a script timeout set above 60 s is never
// reached: the transfer ends first.
constexpr auto kCommandTimeout = 60s;

// libcurl may deliver one reply in several pieces, so each is appended. Returning any other count
// than the one received makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

WebDriverClient::WebDriverClient(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {
    // A function-local static is built once, by the first client, so libcurl's global set-up is
    // done before call() can create a handle.
    static CurlGlobal global;
}

WebDriverClient::~WebDriverClient() = default;

// Throws on a transport failure, on a reply that is not a JSON object with "value", and on an
// error status or error value. A null body sends the bare method without a payload.
json WebDriverClient::call(const char* method, const std::string& path, const json* body,
                           std::chrono::milliseconds timeout) {
    CURL* curl = curl_easy_init();
    if (!curl) throw WebDriverError("curl_easy_init failed");
    std::string url = base_ + path;
    std::string payload = body ? body->dump() : std::string();
    std::string response;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Keeps a proxy named in the environment from taking requests meant for loopback.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Lets timeouts work without signals, which matters in a program with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    if (body) {
        // libcurl keeps only the pointer here, so payload has to outlive curl_easy_perform; the
        // same holds for the header list.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Both are freed before rc is examined, so none of the throws below leaks them.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) throw WebDriverError(std::string(method) + " " + path + ": " + curl_easy_strerror(rc));

    // With exceptions turned off, malformed text gives a discarded value, and the throw below can
    // then quote the HTTP status and the raw reply.
    json parsed = json::parse(response, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value")) {
        throw WebDriverError(std::string(method) + " " + path + ": HTTP " + std::to_string(status) + ": " + response);
    }
    const json& value = parsed["value"];
    if (status >= 400 || (value.is_object() && value.contains("error"))) {
        std::string error = value.is_object() ? value.value("error", "") + ": " + value.value("message", "") : response;
        throw WebDriverError(std::string(method) + " " + path + ": " + error);
    }
    return value;
}

// Throws before any request is sent when no session is open, so a command cannot go out with an
// empty id in its path.
std::string WebDriverClient::session_path(const std::string& tail) const {
    if (session_.empty()) throw WebDriverError("no WebDriver session");
    return "/session/" + session_ + tail;
}

// A refused connection or an error reply counts as not ready and is tried again after 100 ms. The
// deadline is looked at between polls only, so the last one can overrun it by its own 2 s limit
// plus the pause.
bool WebDriverClient::wait_ready(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            json status = call("GET", "/status", nullptr, 2s);
            if (status.value("ready", false)) return true;
        } catch (const WebDriverError&) {
            // not listening yet
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The caller chooses the timeout because this request includes the browser's launch. A reply
// without an id throws and leaves has_session() false.
void WebDriverClient::create_session(const json& capabilities, std::chrono::milliseconds timeout) {
    json body = {{"capabilities", capabilities}};
    json value = call("POST", "/session", &body, timeout);
    session_ = value.value("sessionId", "");
    if (session_.empty()) throw WebDriverError("no session id in " + value.dump());
}

void WebDriverClient::delete_session(std::chrono::milliseconds timeout) {
    if (session_.empty()) return;
    std::string path = "/session/" + session_;
    // Cleared before the request, so a DELETE that throws still leaves no session behind and a
    // second call returns at once.
    session_.clear();
    call("DELETE", path, nullptr, timeout);
}

json WebDriverClient::execute(const std::string& script, const json& args) {
    json body = {{"script", script}, {"args", args}};
    try {
        return call("POST", session_path("/execute/sync"), &body, kCommandTimeout);
    } catch (const WebDriverError& error) {
        // The engine fails a script that arrives while it tears a frame down (seen once on a loaded
        // two-core machine); the page that answers next is asked once more, and the test's own
        // checks then see whatever that page holds.
        if (std::string_view(error.what()).find("before the unload event") == std::string_view::npos) throw;
        std::fprintf(stderr, "[webdriver] a script met an unloading frame; asked once more\n");
        return call("POST", session_path("/execute/sync"), &body, kCommandTimeout);
    }
}

// Unlike execute, this sends the script once and passes every error on.
json WebDriverClient::execute_async(const std::string& script, const json& args) {
    json body = {{"script", script}, {"args", args}};
    return call("POST", session_path("/execute/async"), &body, kCommandTimeout);
}

std::string WebDriverClient::current_url() {
    json value = call("GET", session_path("/url"), nullptr, kCommandTimeout);
    return value.is_string() ? value.get<std::string>() : std::string();
}

void WebDriverClient::navigate(const std::string& url) {
    json body = {{"url", url}};
    call("POST", session_path("/url"), &body, kCommandTimeout);
}

// Decodes base64 by shifting 6 bits in per character and taking a byte out once 8 are held. "TWFu"
// starts with 19 and 22: 19 * 64 + 22 = 1238 with 12 bits held, and 1238 >> 4 = 77, the letter M;
// the 4 bits left over begin the next byte.
std::string WebDriverClient::screenshot_png() {
    json value = call("GET", session_path("/screenshot"), nullptr, kCommandTimeout);
    if (!value.is_string()) throw WebDriverError("screenshot answered " + value.dump());
    const std::string text = value.get<std::string>();
    std::string bytes;
    bytes.reserve(text.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else continue;  // padding and line breaks
        // Bits already written out stay in the upper part and fall off the unsigned value; the
        // 0xFF mask below keeps them out of the result.
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // Fewer than 8 bits left at the end are filler and are dropped: "TQ==" gives one byte and
    // leaves 4 bits.
    return bytes;
}

void WebDriverClient::set_script_timeout(std::chrono::milliseconds timeout) {
    json body = {{"script", timeout.count()}};
    call("POST", session_path("/timeouts"), &body, kCommandTimeout);
}

// An answer that is not an array gives an empty list, and entries that are not strings are
// skipped.
std::vector<std::string> WebDriverClient::window_handles() {
    json value = call("GET", session_path("/window/handles"), nullptr, kCommandTimeout);
    std::vector<std::string> handles;
    if (value.is_array())
        for (const auto& h : value)
            if (h.is_string()) handles.push_back(h.get<std::string>());
    return handles;
}

std::string WebDriverClient::window_handle() {
    json value = call("GET", session_path("/window"), nullptr, kCommandTimeout);
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Later scripts, URL reads and screenshots of this session apply to the window chosen here.
void WebDriverClient::switch_to_window(const std::string& handle) {
    json body = {{"handle", handle}};
    call("POST", session_path("/window"), &body, kCommandTimeout);
}

}  // namespace qvx::desktop_test
