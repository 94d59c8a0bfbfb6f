#pragma once
// Runs the real program under a private X server, window manager and session
// bus, driven by WebKitWebDriver, with a temporary HOME. One harness per test.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "webdriver_client.hpp"

namespace qvx::desktop_test {

using namespace std::chrono_literals;

// Bound for each start-up step (X server, bus, driver, program, page).
inline constexpr std::chrono::milliseconds kStartupTimeout = 30s;
// The driver's new session launches the program (a sanitizer build, on a machine that may be
// running many tests at once): the longest single step of a start.
inline constexpr std::chrono::milliseconds kSessionTimeout = 120s;

struct HarnessOptions {
    // false: DBUS_SESSION_BUS_ADDRESS points at a socket nobody listens on.
    bool session_bus = true;
    // true: an unlocked gnome-keyring Secret Service runs on the session bus.
    bool keyring = false;
    // With `keyring`: its default collection is locked before the program starts, as a
    // session does when it locks the keyring (no prompt can open it again here).
    bool lock_keyring = false;
    // Called with the temporary HOME before anything starts (to lay files into it).
    std::function<void(const std::filesystem::path& home)> prepare_home = {};
    // More "NAME=value" entries for the program's environment.
    std::vector<std::string> extra_env = {};
    // Set: this folder is HOME (made if missing, left in place at the end), so two harnesses
    // (two sessions of one user) share one home folder.
    std::filesystem::path home = {};
    // false: start() brings up the session (X server, bus, window manager, driver) but not
    // the program; launch_program() starts it.
    bool launch = true;
};

struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const WindowGeometry&) const = default;
};

struct InvokeResult {
    bool ok = false;
    nlohmann::json value;
};

class DesktopHarness {
public:
    explicit DesktopHarness(HarnessOptions options = {});
    ~DesktopHarness();
    DesktopHarness(const DesktopHarness&) = delete;
    DesktopHarness& operator=(const DesktopHarness&) = delete;

    // Starts everything and waits until the main window's page has its bridge.
    // Throws std::runtime_error when a step does not come up (see diagnostics()).
    void start();
    // Ends every process this harness started and removes the temporary folder.
    void stop();
    // Starts the program through the driver (a new session; the last one's program has ended)
    // and waits until the main window's page has its bridge.
    void launch_program();
    // What a program started by spawn() wrote to its log_name.
    std::string output_of(const std::string& log_name) const;

    // window.qvx.invoke(command, args) in the main window; a rejection is data.
    InvokeResult invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
    nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
    std::string current_url();
    // Runs a script in the page of another of the program's windows (an overlay), found by the
    // route in its address ("result-overlay" for index.html#result-overlay); the driver is back
    // on the main window afterwards. Throws WebDriverError when no such page exists.
    nlohmann::json execute_in_page(const std::string& route, const std::string& script);
    // The driver's handle and the route (the address's fragment, without '#') of each web view of
    // the program other than the main window's, in the driver's order.
    std::vector<std::pair<std::string, std::string>> other_pages();
    // Writes a PNG of the main window's page to path.
    void save_screenshot(const std::filesystem::path& path);
    // Sends the main window's page to url the way a page would (location change).
    void navigate(const std::string& url);
    // document.visibilityState of the main window's page.
    std::string page_visibility();

    // HOME/.quorvalentix/app.log, or "" when it does not exist yet.
    std::string log_text() const;
    // Starts the program again with the same environment; its exit code
    // (nullopt when it was still running at the timeout and had to be killed).
    std::optional<int> run_second_instance(const std::vector<std::string>& args,
                                           std::chrono::milliseconds timeout = kStartupTimeout);
    // Runs a tool (xdotool, xprop, xwininfo ...) on the harness's display and bus.
    RunResult run_tool(std::vector<std::string> argv, std::chrono::milliseconds timeout = 10s);
    // Starts a program on the harness's display and bus (ended with the harness); its
    // output goes to <root>/<log_name>; pass_fd is seen by the program as fd 3.
    pid_t spawn(std::vector<std::string> argv, const std::string& log_name, std::optional<int> pass_fd = {});
    // Window ids xdotool finds viewable with a name matching the pattern.
    std::vector<std::string> visible_windows(const std::string& name_pattern);
    // The first of them, waiting for it; none at the timeout.
    std::optional<std::string> wait_for_window(const std::string& name_pattern, std::chrono::milliseconds timeout = 20s);
    // The window _NET_ACTIVE_WINDOW names, as a decimal id like xdotool prints.
    std::string active_window();
    // Makes the window active and waits until the window manager says so.
    bool activate_window(const std::string& id);
    // The program's visible windows other than its main window (its overlays).
    std::vector<std::string> overlay_windows();

    // Where xdotool sees a window (root coordinates); nullopt when it cannot tell.
    std::optional<WindowGeometry> window_geometry(const std::string& window_id);

    // The program the driver launched; 0 when it is not (or no longer) running.
    pid_t program_pid() const;
    // A process's unique name on the session bus (found by its process id); "" when it has none.
    std::string bus_name_of(pid_t pid);

    const std::filesystem::path& home() const { return home_; }
    // The private X server's display name (":N").
    const std::string& display() const { return display_; }
    // The first AddressSanitizer or UndefinedBehaviorSanitizer report in the
    // program's output (with the lines after it), or "" when there is none.
    std::string sanitizer_report() const;
    // The tails of the driver's (and so the program's) output and of app.log.
    std::string diagnostics() const;

    // The program under test: $QVX_DESKTOP_PROGRAM, else the one this build made.
    static std::string program_path();

private:
    void start_x_server();
    void start_session_bus();
    void start_secret_service();
    void start_window_manager();
    void start_driver();
    void start_program();
    Environment base_environment() const;
    [[noreturn]] void fail_start(const std::string& what) const;

    HarnessOptions options_;
    std::filesystem::path root_;
    std::filesystem::path home_;
    std::filesystem::path runtime_dir_;
    std::string display_;
    std::string bus_address_;
    Environment env_;  // what the driver, and so the program, runs with
    std::vector<pid_t> groups_;  // in start order
    pid_t driver_ = 0;
    int driver_port_ = 0;
    std::unique_ptr<WebDriverClient> driver_client_;
};

// Polls pred every `every` until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every = 100ms);

// A fixture with a started harness; failures print the program's logs.
class DesktopTest : public ::testing::Test {
protected:
    explicit DesktopTest(HarnessOptions options = {}) : harness_(options) {}
    void SetUp() override;
    void TearDown() override;

    DesktopHarness harness_;
};

// A fixture whose tests start the program themselves, each with options of its own;
// failures print the program's logs.
class SelfStartedDesktopTest : public ::testing::Test {
protected:
    // Starts a harness and waits until the main window's page has run its start-up sequence.
    void start(HarnessOptions options = {});
    void TearDown() override;
    // The main window's page has run its start-up sequence; false while it cannot be reached.
    bool page_ready();

    std::unique_ptr<DesktopHarness> harness_;
};

}  // namespace qvx::desktop_test
