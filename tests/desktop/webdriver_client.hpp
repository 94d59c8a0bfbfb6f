#pragma once
// A small W3C WebDriver client over libcurl, enough to drive WebKitWebDriver:
// sessions, script execution, the current URL and navigation.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvx::desktop_test {

// A failed request: transport error, HTTP error or a WebDriver error value.
class WebDriverError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WebDriverClient {
public:
    explicit WebDriverClient(int port);
    ~WebDriverClient();
    WebDriverClient(const WebDriverClient&) = delete;
    WebDriverClient& operator=(const WebDriverClient&) = delete;

    // Polls /status until the driver answers ready, at most `timeout`.
    bool wait_ready(std::chrono::milliseconds timeout);

    // Starts a session (the driver launches the browser binary) and keeps its id.
    void create_session(const nlohmann::json& capabilities, std::chrono::milliseconds timeout);
    void delete_session(std::chrono::milliseconds timeout);
    bool has_session() const { return !session_.empty(); }

    // Runs a script body in the page; its `return` value comes back.
    nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    // Runs a script body that calls arguments[arguments.length - 1](result) when done.
    nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());

    std::string current_url();
    void navigate(const std::string& url);
    // A PNG of the session's top-level browsing context, as the driver's base64 decoded to bytes.
    std::string screenshot_png();
    void set_script_timeout(std::chrono::milliseconds timeout);

    // The session's browsing contexts (one per web view of the program) and the current one.
    std::vector<std::string> window_handles();
    std::string window_handle();
    void switch_to_window(const std::string& handle);

private:
    nlohmann::json call(const char* method, const std::string& path, const nlohmann::json* body,
                        std::chrono::milliseconds timeout);
    std::string session_path(const std::string& tail) const;

    std::string base_;
    std::string session_;
};

}  // namespace qvx::desktop_test
