#pragma once
// An in-memory WindowSystem for tests: a table of windows with their state,
// every emitted event recorded, and helpers that play the page's part.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/window_system.hpp"

namespace qvx::platform::fake {

using json = nlohmann::ordered_json;

struct FakeWindowState {
    WindowConfig config;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool closed = false;
    bool focusable = true;
    bool skip_taskbar = false;
    bool always_on_top = false;
    bool ignore_cursor_events = false;
    int raises = 0;     // raise_without_focus calls
    int shows = 0;      // show calls
    Position position;
    Size size;
    std::string url;
    bool page_loading = false;  // the page's load has not finished (set by a test)
};

struct EmittedEvent {
    std::string target;  // window label, or "*" for all windows
    std::string event;
    json payload;
};

struct Reply {
    bool ok = false;
    json value;
};

class FakeWindowSystem;

class FakeWebWindow final : public WebWindow {
public:
    FakeWebWindow(FakeWindowSystem& system, std::string label) : system_(system), label_(std::move(label)) {}
    std::string label() const override { return label_; }
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> close() override;
    Result<void> set_focus() override;
    Result<void> minimize() override;
    Result<void> unminimize() override;
    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<void> set_skip_taskbar(bool skip) override;
    Result<void> set_always_on_top(bool on_top) override;
    Result<void> set_focusable(bool focusable) override;
    Result<void> set_position(Position position) override;
    Result<Position> outer_position() override;
    Result<void> set_size(Size size) override;
    Result<Size> outer_size() override;
    Result<void> center() override;
    Result<std::optional<MonitorInfo>> current_monitor() override;
    Result<double> scale_factor() override { return 1.0; }
    Result<bool> is_focused() override;
    Result<void> set_ignore_cursor_events(bool ignore) override;
    Result<void> raise_without_focus() override;
    Result<void> emit(const std::string& event, const json& payload) override;
    Result<void> navigate(const std::string& url) override;
    Result<std::string> current_url() override;
    bool page_loading() const override;

private:
    template <typename F>
    auto with_state(F&& f);
    FakeWindowSystem& system_;
    std::string label_;
};

class FakeWindowSystem final : public WindowSystem {
public:
    Result<std::shared_ptr<WebWindow>> create_window(const WindowConfig& config) override;
    std::shared_ptr<WebWindow> get_window(const std::string& label) override;
    std::vector<std::string> window_labels() override;
    std::vector<MonitorInfo> monitors() override;
    Result<void> emit_all(const std::string& event, const json& payload) override;
    Result<void> emit_to(const std::string& label, const std::string& event, const json& payload) override;
    void set_command_handler(std::function<bool(CommandInvocation)> handler) override;
    void set_page_event_handler(
        std::function<void(const std::string&, const std::string&, const json&)> handler) override;
    void set_navigation_handler(std::function<bool(const std::string&, const std::string&)> handler) override;
    void set_window_event_handler(std::function<void(WindowEvent&)> handler) override;
    void post_to_main(std::function<void()> task) override;
    bool is_main_thread() const override { return true; }
    Result<bool> acquire_single_instance(const std::vector<std::string>& args,
                                         std::function<void(SecondStart)> on_second_start) override;
    void show_message(const std::string& title, const std::string& text) override;
    int run(std::function<void()> on_ready, std::function<void(RunEvent&)> on_run_event) override;
    void request_exit(int code) override;
    void exit(int code) override;

    // ---- the page's side, for tests ----

    // The texts of the message boxes shown so far (closed by the user at once).
    std::vector<std::string> shown_messages();

    // Calls a command as the page of `label` would and waits (up to `timeout`) for its reply.
    // nullopt: no reply came. A name the handler does not know replies
    // ok=false with "command <name> not found".
    std::optional<Reply> invoke(const std::string& label, const std::string& command, json args = json::object(),
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void page_emit(const std::string& label, const std::string& event, json payload);
    // Asks the navigation handler, as the web view would; true when the navigation happened.
    bool page_navigate(const std::string& label, const std::string& url);
    // Sends a window event to the handler; returns it as the handler left it.
    WindowEvent send_window_event(WindowEvent event);
    // Simulates a second start of the program.
    void second_start(SecondStart start);

    // What run() does once the program is ready, while it is still running
    // (a test plays the user here); run() returns after it.
    void set_while_running(std::function<void()> script) { while_running_ = std::move(script); }

    // Runs the tasks posted to the main thread so far.
    void drain_main_queue();

    std::optional<FakeWindowState> window_state(const std::string& label);
    // Plays a page that is still loading, or has finished.
    void set_page_loading(const std::string& label, bool loading);
    // Called after every event sent, to one window or to all (outside the fake's lock), so
    // a test can play a page that answers, e.g. with "overlay-ready".
    void set_emit_observer(std::function<void(const EmittedEvent&)> observer);
    // How many windows with this label were created so far (rebuilds included).
    int created_count(const std::string& label);
    // Fails every later create_window of this label (none: creation works again).
    void fail_creation_of(std::optional<std::string> label);
    // The monitors the program sees (one 1280 x 800 at the origin unless set).
    void set_monitors(std::vector<MonitorInfo> monitors);
    std::vector<EmittedEvent> emitted();
    std::optional<int> exit_code();
    std::vector<int> exit_requests();

private:
    friend class FakeWebWindow;
    std::mutex mutex_;
    std::map<std::string, FakeWindowState> windows_;
    std::vector<MonitorInfo> monitors_{MonitorInfo{{0, 0}, {1280, 800}, {0, 0}, {1280, 800}, 1.0}};
    std::vector<EmittedEvent> emitted_;
    std::vector<std::string> shown_messages_;
    std::deque<std::function<void()>> main_queue_;
    std::function<bool(CommandInvocation)> command_handler_;
    std::function<void(const std::string&, const std::string&, const json&)> page_event_handler_;
    std::function<bool(const std::string&, const std::string&)> navigation_handler_;
    std::function<void(WindowEvent&)> window_event_handler_;
    std::function<void(SecondStart)> on_second_start_;
    std::function<void(RunEvent&)> on_run_event_;
    std::function<void()> while_running_;
    std::function<void(const EmittedEvent&)> emit_observer_;
    std::map<std::string, int> created_;
    std::optional<std::string> failing_label_;
    std::optional<int> exit_code_;
    std::vector<int> exit_requests_;
};

}  // namespace qvx::platform::fake
