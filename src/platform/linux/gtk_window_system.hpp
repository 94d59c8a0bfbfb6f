#pragma once
// The Linux window system: GTK 3 toplevels with WebKitGTK 4.1 views, the
// qvx:// asset scheme, the page bridge, single instance and the main loop.
#include <memory>
#include <string>
#include <vector>

#include "platform/web_acceleration.hpp"
#include "platform/window_system.hpp"

namespace qvx::platform::linux_gtk {

struct GtkOptions {
    // Lets WebKitWebDriver drive the views. Only when the program was started
    // with --automation (which the driver passes); never on otherwise.
    bool automation = false;
    // GL compositing in the web views (main.cpp decides from the machine).
    WebAcceleration acceleration = WebAcceleration::Gl;
};

class WindowHub;
class SingleInstance;
struct LoopState;

class GtkWindowSystem final : public WindowSystem {
public:
    // On the main thread, after gtk_init. That thread becomes the main thread.
    explicit GtkWindowSystem(const GtkOptions& options);
    ~GtkWindowSystem() override;
    GtkWindowSystem(const GtkWindowSystem&) = delete;
    GtkWindowSystem& operator=(const GtkWindowSystem&) = delete;

    Result<std::shared_ptr<WebWindow>> create_window(const WindowConfig& config) override;
    std::shared_ptr<WebWindow> get_window(const std::string& label) override;
    std::vector<std::string> window_labels() override;
    std::vector<MonitorInfo> monitors() override;

    Result<void> emit_all(const std::string& event, const nlohmann::ordered_json& payload) override;
    Result<void> emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) override;

    void set_command_handler(std::function<bool(CommandInvocation)> handler) override;
    void set_page_event_handler(
        std::function<void(const std::string&, const std::string&, const nlohmann::ordered_json&)> handler) override;
    void set_navigation_handler(std::function<bool(const std::string&, const std::string&)> handler) override;
    void set_window_event_handler(std::function<void(WindowEvent&)> handler) override;

    void post_to_main(std::function<void()> task) override;
    bool is_main_thread() const override;

    Result<bool> acquire_single_instance(const std::vector<std::string>& args,
                                         std::function<void(SecondStart)> on_second_start) override;

    // Runs the GLib main loop on the main thread. Ready goes to on_run_event
    // right after on_ready; Exit once the loop has ended. Closing the last
    // window does not end the loop: only exit and an unvetoed request_exit do.
    int run(std::function<void()> on_ready, std::function<void(RunEvent&)> on_run_event) override;
    void show_message(const std::string& title, const std::string& text) override;
    void request_exit(int code) override;
    void exit(int code) override;

private:
    GtkOptions options_;
    std::shared_ptr<WindowHub> hub_;
    std::unique_ptr<SingleInstance> single_instance_;
    std::shared_ptr<LoopState> loop_;
};

std::shared_ptr<WindowSystem> make_gtk_window_system(const GtkOptions& options);

// Routes GLib, GTK and WebKit log messages into app.log (target "glib"); they
// go to standard error as before until the logger is installed. Once per process.
void install_glib_log_bridge();

}  // namespace qvx::platform::linux_gtk
