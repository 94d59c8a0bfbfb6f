/*
 * Runs the program under test on a private desktop and lets tests drive it through WebDriver.
 * DesktopHarness::start() brings up the X server, the session bus, an optional keyring, the window
 * manager, the driver and then the program, in that order, because each step needs what the
 * earlier ones put into base_environment(). start_driver() freezes that environment in env_, which
 * the tool and window helpers use, so they work only after it. Started process groups are
 * collected in groups_ and logs lie under root_; stop() ends the groups and removes the folder, so
 * the fixtures at the end read their reports before calling it.
 */
#include <algorithm>
#include "desktop_harness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef QVX_DESKTOP_PROGRAM
#error "QVX_DESKTOP_PROGRAM must name the program under test"
#endif

namespace qvx::desktop_test {

namespace {

using json = nlohmann::json;

// A file that cannot be opened reads as empty text, so the log readers below also work before a
// log exists.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Holds at most the wanted number of lines while reading: with a limit of 80, the 81st line pushes
// out the first. Each kept line is indented and ends in a newline, even if the last one had none.
std::string tail(const std::string& text, std::size_t lines) {
    std::deque<std::string> kept;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        kept.push_back(line);
        if (kept.size() > lines) kept.pop_front();
    }
    std::string out;
    for (const auto& l : kept) out += "    " + l + "\n";
    return out;
}

// A pipe whose write end the child sees as fd 3; the parent keeps the read end.
struct ChildPipe {
    int read_end = -1;
    int write_end = -1;  // above the standard descriptors, close-on-exec until dup2'd

    ChildPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read_end = fds[0];
        // Moves the write end to the first free descriptor from 10 up. Had pipe2 returned 3 for
        // it, a dup2 onto 3 in the child would change nothing and leave close-on-exec set, and the
        // descriptor would be gone after exec.
        write_end = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
        ::close(fds[1]);
    }
    ~ChildPipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    // The parent calls this once the child has its copy. While the parent holds a write end too,
    // the read end never reports end of file, even if the child has died. The -1 keeps the
    // destructor from closing the number a second time.
    void close_write_end() {
        ::close(write_end);
        write_end = -1;
    }
};

// The script run in the page to call a command; a rejection comes back as data.
constexpr const char* kInvokeScript = R"JS(
const done = arguments[arguments.length - 1];
const command = arguments[0], args = arguments[1];
if (!window.qvx || typeof window.qvx.invoke !== 'function') {
  done({ ok: false, value: 'window.qvx is not available' });
  return;
}
window.qvx.invoke(command, args).then(
  (value) => done({ ok: true, value: value === undefined ? null : value }),
  (error) => done({ ok: false, value: error instanceof Error ? error.message : error }));
)JS";

// The address is checked as well because a new window can first show a blank document that is also
// 'complete'.
constexpr const char* kBridgeReadyScript =
    "return location.href.startsWith('qvx://localhost/') && document.readyState === 'complete' && "
    "!!(window.qvx && typeof window.qvx.invoke === 'function');";

// Switches the driver back to a window when it goes out of scope.
struct BackToWindow {
    // Both members are references, so the driver and the handle string must outlive this object:
    // declare the string before it, as the callers do.
    WebDriverClient& driver;
    const std::string& handle;
    // Runs during unwinding too, where an exception leaving a destructor would end the whole test
    // process; so a failed switch is swallowed.
    ~BackToWindow() {
        try {
            driver.switch_to_window(handle);
        } catch (const std::exception&) {
            // The main window's context stays whatever the driver has.
        }
    }
};

}  // namespace

// The condition is tried at least once, even with a zero timeout, and the deadline is looked at
// only between tries. A slow predicate can therefore make the call last longer than the timeout.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
}

// The environment variable wins over the path compiled in; set but empty, it counts as not set.
std::string DesktopHarness::program_path() {
    if (const char* override_path = std::getenv("QVX_DESKTOP_PROGRAM")) {
        if (*override_path) return override_path;
    }
    return QVX_DESKTOP_PROGRAM;
}

DesktopHarness::DesktopHarness(HarnessOptions options) : options_(options) {}

// Covers a harness that was never stopped by its fixture; after an explicit stop() the second call
// returns at once.
DesktopHarness::~DesktopHarness() { stop(); }

Environment DesktopHarness::base_environment() const {
    const char* path = std::getenv("PATH");
    std::string asan = "detect_leaks=0";  // GTK and WebKit keep process-lifetime allocations
    // Of two settings of one option the sanitizer takes the later, so detect_leaks=0 is put last
    // and holds even if the caller's options say otherwise.
    if (const char* extra = std::getenv("ASAN_OPTIONS")) asan = std::string(extra) + ":" + asan;
    // Built from nothing rather than copied from the test's own environment, so the user's home,
    // display and session bus do not leak into the children.
    Environment env = {
        "PATH=" + std::string(path && *path ? path : "/usr/local/bin:/usr/bin:/bin"),
        "LANG=C.UTF-8",
        "HOME=" + home_.string(),
        "XDG_RUNTIME_DIR=" + runtime_dir_.string(),
        "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
        "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
        "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
        "ASAN_OPTIONS=" + asan,
        "UBSAN_OPTIONS=print_stacktrace=1",
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",           // no accessibility bus to start and leave behind
        "GSETTINGS_BACKEND=memory",  // no dconf service on the private bus
    };
    // Both are empty until their servers run: the X server itself is started without DISPLAY, and
    // the bus daemon without a bus address.
    if (!display_.empty()) env.push_back("DISPLAY=" + display_);
    if (!bus_address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    // An extra entry replaces a base entry of the same name (LANG, say): the first one is what a
    // program's getenv finds.
    for (const std::string& extra : options_.extra_env) {
        // The name keeps its '=', so "LANG=ar" removes "LANG=C.UTF-8" but would leave a
        // "LANGUAGE=" entry. Without any '=', find gives npos, npos + 1 wraps to 0 and the name is
        // empty; then nothing is removed and the entry is just added.
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return !name.empty() && e.starts_with(name); });
        env.push_back(extra);
    }
    return env;
}

void DesktopHarness::fail_start(const std::string& what) const { throw std::runtime_error(what); }

// Throws when a step fails and leaves what already runs in place, so the caller can read the logs;
// stop() or the destructor cleans up. root_ is set early because stop() does nothing while it is
// empty.
void DesktopHarness::start() {
    become_subreaper();
    char pattern[] = "/tmp/qvx-desktop-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    // A home given by the test lies outside root_ and so survives stop().
    home_ = options_.home.empty() ? root_ / "home" : options_.home;
    runtime_dir_ = root_ / "runtime";
    std::filesystem::create_directories(home_ / ".config");
    std::filesystem::create_directories(runtime_dir_);
    // The XDG rules want the runtime directory open to its owner only.
    std::filesystem::permissions(runtime_dir_, std::filesystem::perms::owner_all);
    // Runs before the first child process, so files it places are there when the program first
    // looks.
    if (options_.prepare_home) options_.prepare_home(home_);

    start_x_server();
    start_session_bus();
    if (options_.keyring && options_.session_bus) start_secret_service();
    start_window_manager();
    start_driver();
    // The driver is up by now but has no session; launch_program() can start the program later.
    if (!options_.launch) return;
    try {
        start_program();
    } catch (const std::runtime_error&) {
        // The driver picks the program's inspector port as a free one and closes it before the
        // program binds it: a test starting beside this one can take it in between, and the
        // session never comes. That start is made again once, with a new driver and port.
        if (read_file(root_ / "driver.log").find("Address already in use") == std::string::npos) throw;
        // The client goes before the driver it talks to. The dead group also leaves groups_, or
        // stop() would later signal a process number that may belong to something else by then.
        driver_client_.reset();
        stop_group(driver_, 3s);
        groups_.erase(std::remove(groups_.begin(), groups_.end(), driver_), groups_.end());
        // Moves the first log aside, so that driver.log, which sanitizer_report() and
        // diagnostics() read, tells of the second start only.
        std::filesystem::rename(root_ / "driver.log", root_ / "driver-first-start.log");
        start_driver();
        start_program();
    }
}

// Starts the program in the running driver, either for the first time after options_.launch was
// false or again after it ended. The old session is closed first to leave the driver free for a
// new one.
void DesktopHarness::launch_program() {
    try {
        driver_client_->delete_session(10s);
    } catch (const std::exception&) {
        // The last session's program has gone; the driver may have ended the session itself.
    }
    start_program();
}

std::string DesktopHarness::output_of(const std::string& log_name) const { return read_file(root_ / log_name); }

void DesktopHarness::start_x_server() {
    ChildPipe pipe;
    // With -displayfd Xvfb picks a free display itself and writes its number to descriptor 3, so
    // tests running side by side do not fight over one number. The number comes only once the
    // server accepts clients.
    pid_t pid = spawn_child({{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                              "-noreset"},
                             base_environment(), root_ / "xvfb.log", pipe.write_end});
    groups_.push_back(pid);
    pipe.close_write_end();
    auto number = read_line(pipe.read_end, kStartupTimeout);
    if (!number || number->empty()) fail_start("Xvfb did not report a display");
    // The server reports the bare number: "99" becomes ":99".
    display_ = ":" + *number;
}

void DesktopHarness::start_session_bus() {
    if (!options_.session_bus) {
        // An address that leads nowhere makes connecting fail. With the variable left out, a
        // client library could go looking for a bus by other means.
        bus_address_ = "unix:path=" + (root_ / "no-bus").string();  // nobody listens there
        return;
    }
    auto bus = start_private_session_bus(root_, base_environment(), kStartupTimeout);
    // Recorded before the address is checked, so a daemon that started without reporting one is
    // still stopped.
    groups_.push_back(bus.pid);
    if (bus.address.empty()) fail_start("dbus-daemon did not report its address");
    bus_address_ = bus.address;
}

void DesktopHarness::start_secret_service() {
    // The daemon reads the keyring password from its standard input, then serves until stopped.
    groups_.push_back(spawn_child({{"sh", "-c",
                                    "printf %s desktop-test-keyring | exec gnome-keyring-daemon --foreground "
                                    "--unlock --components=secrets"},
                                   base_environment(), root_ / "keyring.log", {}}));
    // Asks the bus whether the service's name has an owner. The daemon runs in the foreground and
    // gives no other sign here that it is ready, and a program started too early would find no
    // Secret Service.
    bool serving = wait_until(
        [&] {
            auto r = run_to_end({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                 "string:org.freedesktop.secrets"},
                                base_environment(), 5s, root_);
            return r.exit_code == 0 && r.output.find("boolean true") != std::string::npos;
        },
        kStartupTimeout, 100ms);
    if (!serving) fail_start("gnome-keyring-daemon did not take the Secret Service name");
    if (!options_.lock_keyring) return;
    auto alias = run_to_end({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                             "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "string:default"},
                            base_environment(), 10s, root_);
    // Cuts the path out of a reply such as: object path "/a/b". The search text is 13 characters
    // long, so begin is 13 past the match, and the next quote ends the path, giving /a/b.
    const auto quote = alias.output.find("object path \"");
    if (alias.exit_code != 0 || quote == std::string::npos) fail_start("the keyring has no default collection");
    const auto begin = quote + std::string("object path \"").size();
    const std::string collection = alias.output.substr(begin, alias.output.find('"', begin) - begin);
    auto locked = run_to_end({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                              "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                              "array:objpath:" + collection},
                             base_environment(), 10s, root_);
    // The call can succeed without locking anything; the reply lists what was locked, so the
    // collection has to appear in it.
    if (locked.exit_code != 0 || locked.output.find(collection) == std::string::npos)
        fail_start("the keyring did not lock its default collection: " + locked.output);
}

void DesktopHarness::start_window_manager() {
    groups_.push_back(spawn_child({{"openbox", "--sm-disable"}, base_environment(), root_ / "openbox.log", {}}));
    // A window manager that follows EWMH sets this property on the root window once it is in
    // charge; before that xprop prints no window id. Activating windows depends on it later.
    bool managed = wait_until(
        [&] {
            auto r = run_to_end({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, base_environment(), 5s, root_);
            return r.exit_code == 0 && r.output.find("window id") != std::string::npos;
        },
        kStartupTimeout, 100ms);
    if (!managed) fail_start("openbox did not take over the display");
}

void DesktopHarness::start_driver() {
    // The snapshot is taken here because the display and bus address are now known. The driver
    // passes this environment on to the program, and run_tool(), spawn() and run_second_instance()
    // use the same one.
    env_ = base_environment();
    driver_port_ = free_port();
    driver_ = spawn_child({{"WebKitWebDriver", "--port=" + std::to_string(driver_port_)}, env_,
                           root_ / "driver.log", {}});
    groups_.push_back(driver_);
    driver_client_ = std::make_unique<WebDriverClient>(driver_port_);
    if (!driver_client_->wait_ready(kStartupTimeout)) fail_start("WebKitWebDriver did not become ready");
}

// The driver, not the harness, launches the program, which is why program_pid() searches below
// driver_ and the program's output ends up in driver.log.
void DesktopHarness::start_program() {
    json capabilities = {
        {"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", program_path()}, {"args", json::array({"--automation"})}}}}}};
    try {
        driver_client_->create_session(capabilities, kSessionTimeout);
    } catch (const WebDriverError& e) {
        // Turned into the runtime_error that start() catches to decide on its second attempt.
        fail_start(std::string("no WebDriver session: ") + e.what());
    }
    std::string last_error;
    bool ready = wait_until(
        [&] {
            try {
                // Comparing with true also turns away null or any other answer that is not a
                // boolean.
                return driver_client_->execute(kBridgeReadyScript) == true;
            } catch (const WebDriverError& e) {
                // A script can fail while the page is still loading, so the error is only kept for
                // the final message. It stays empty if the page answered each time but was not
                // ready.
                last_error = e.what();
                return false;
            }
        },
        kStartupTimeout, 100ms);
    if (!ready) fail_start("the main window's page did not get its bridge (" + last_error + ")");
}

// Can be called more than once: root_ is cleared at the end, and an empty root_ returns at once.
// All logs under root_ are gone afterwards unless QVX_DESKTOP_KEEP is set, to whatever value.
void DesktopHarness::stop() {
    if (root_.empty()) return;
    driver_client_.reset();
    // Last started, first stopped: the driver's group holds the program it
    // launched; the final sweep takes whatever left its group.
    for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) stop_group(*it, 3s);
    groups_.clear();
    kill_descendants();
    if (!std::getenv("QVX_DESKTOP_KEEP")) {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    root_.clear();
}

// Two kinds of failure are kept apart: a command the program rejects comes back with ok false and
// the reason as value, while an answer that is not an object throws. The driver adds the callback
// the script calls as done behind the two arguments given here.
InvokeResult DesktopHarness::invoke(const std::string& command, const json& args) {
    json answer = execute_async(kInvokeScript, json::array({command, args}));
    if (!answer.is_object()) throw WebDriverError("invoke of " + command + " answered " + answer.dump());
    return InvokeResult{answer.value("ok", false), answer.contains("value") ? answer["value"] : json()};
}

json DesktopHarness::execute(const std::string& script, const json& args) {
    return driver_client_->execute(script, args);
}

json DesktopHarness::execute_async(const std::string& script, const json& args) {
    return driver_client_->execute_async(script, args);
}

std::string DesktopHarness::current_url() { return driver_client_->current_url(); }

// The route is given without '#': "/x" matches a window whose hash is "#/x". The main window is
// skipped, and BackToWindow restores it on return and on a throw alike.
json DesktopHarness::execute_in_page(const std::string& route, const std::string& script) {
    WebDriverClient& driver = *driver_client_;
    const std::string main = driver.window_handle();
    BackToWindow back{driver, main};
    for (const auto& handle : driver.window_handles()) {
        if (handle == main) continue;
        driver.switch_to_window(handle);
        if (driver.execute("return window.location.hash;") == "#" + route) return driver.execute(script);
    }
    throw WebDriverError("no page shows the route " + route);
}

// Pairs each window handle with its route, the leading '#' removed; a page without a hash gives an
// empty route.
std::vector<std::pair<std::string, std::string>> DesktopHarness::other_pages() {
    WebDriverClient& driver = *driver_client_;
    const std::string main = driver.window_handle();
    BackToWindow back{driver, main};
    std::vector<std::pair<std::string, std::string>> pages;
    for (const auto& handle : driver.window_handles()) {
        if (handle == main) continue;
        driver.switch_to_window(handle);
        json hash = driver.execute("return window.location.hash;");
        std::string route = hash.is_string() ? hash.get<std::string>() : std::string();
        if (!route.empty() && route[0] == '#') route.erase(0, 1);
        pages.emplace_back(handle, route);
    }
    return pages;
}

void DesktopHarness::save_screenshot(const std::filesystem::path& path) {
    std::ofstream(path, std::ios::binary) << driver_client_->screenshot_png();
}

// Returns once the address is assigned, not once the new page has loaded, so the next script may
// still run in the old page. Callers need to wait for something only the new page has.
void DesktopHarness::navigate(const std::string& url) {
    execute("window.location.href = arguments[0]; return true;", json::array({url}));
}

std::string DesktopHarness::page_visibility() {
    json state = execute("return document.visibilityState;");
    return state.is_string() ? state.get<std::string>() : std::string();
}

pid_t DesktopHarness::program_pid() const {
    std::error_code ec;
    // The /proc exe link shows the path with symlinks resolved, so the program's own path is
    // resolved before comparing.
    auto program = std::filesystem::canonical(program_path(), ec);
    if (ec || driver_ <= 0) return 0;
    for (pid_t pid : descendants_of(driver_)) {
        // A process may end between the listing and this read; the error then just skips it. 0
        // means that no running match was found.
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (!ec && exe == program && process_alive(pid)) return pid;
    }
    return 0;
}

std::string DesktopHarness::log_text() const { return read_file(home_ / ".quorvalentix" / "app.log"); }

// Starts the program directly, without the driver, but with the same home, display and bus as the
// first one, so the two can find each other.
std::optional<int> DesktopHarness::run_second_instance(const std::vector<std::string>& args,
                                                       std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{program_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_to_end(std::move(argv), env_, timeout, root_);
    if (!result.output.empty()) std::cerr << "second start output:\n" << tail(result.output, 40);
    return result.exit_code;
}

RunResult DesktopHarness::run_tool(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
    return run_to_end(std::move(argv), env_, timeout, root_);
}

// The new group joins groups_, so stop() ends it before the driver, as the last started goes
// first. Its log can be read with output_of() under the same name.
pid_t DesktopHarness::spawn(std::vector<std::string> argv, const std::string& log_name, std::optional<int> pass_fd) {
    pid_t pid = spawn_child({std::move(argv), env_, root_ / log_name, pass_fd});
    groups_.push_back(pid);
    return pid;
}

std::optional<std::string> DesktopHarness::wait_for_window(const std::string& name_pattern,
                                                          std::chrono::milliseconds timeout) {
    std::optional<std::string> found;
    // The result of the wait is not needed: found stays empty on a timeout. With several matches
    // the first one listed is taken.
    wait_until(
        [&] {
            auto ids = visible_windows(name_pattern);
            if (!ids.empty()) found = ids.front();
            return found.has_value();
        },
        timeout);
    return found;
}

std::string DesktopHarness::active_window() {
    std::string out = run_tool({"xdotool", "getactivewindow"}).output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The id is compared as text, so it must be in the decimal form xdotool prints. A single try is
// cut off after 5 s because --sync waits for the window to become active, and the try is then
// repeated within the 20 s.
bool DesktopHarness::activate_window(const std::string& id) {
    return wait_until(
        [&] {
            run_tool({"xdotool", "windowactivate", "--sync", id}, 5s);
            return active_window() == id;
        },
        20s);
}

// Lists the program's visible windows by process and leaves out the one with the main window's
// title.
std::vector<std::string> DesktopHarness::overlay_windows() {
    auto r = run_tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(program_pid())});
    std::vector<std::string> out;
    std::istringstream in(r.output);
    std::string id;
    while (std::getline(in, id)) {
        if (id.empty()) continue;
        std::string name = run_tool({"xdotool", "getwindowname", id}).output;
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        if (name != "Quorvalentix") out.push_back(id);
    }
    return out;
}

std::string DesktopHarness::bus_name_of(pid_t pid) {
    auto names = run_tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"});
    // Matches only unique connection names, which start with a colon; names like
    // 'org.freedesktop.DBus' are passed over. The quotes are part of the match and cut off next:
    // ':1.7' with its quotes has 6 characters, and substr(1, 4) leaves :1.7.
    std::regex unique("':[0-9]+\\.[0-9]+'");
    for (std::sregex_iterator it(names.output.begin(), names.output.end(), unique), end; it != end; ++it) {
        std::string name = it->str().substr(1, it->str().size() - 2);
        auto owner = run_tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                               "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                               name});
        // The brackets and comma around the number make it match whole: process 42 is not taken
        // for 4242.
        if (owner.output.find("(uint32 " + std::to_string(pid) + ",)") != std::string::npos) return name;
    }
    return {};
}

std::vector<std::string> DesktopHarness::visible_windows(const std::string& name_pattern) {
    auto r = run_tool({"xdotool", "search", "--onlyvisible", "--name", name_pattern});
    std::vector<std::string> ids;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        // Keeps only lines made of digits, so a message in the tool's output is not taken for a
        // window id.
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) ids.push_back(line);
    }
    return ids;
}

std::optional<WindowGeometry> DesktopHarness::window_geometry(const std::string& window_id) {
    auto r = run_tool({"xdotool", "getwindowgeometry", "--shell", window_id});
    if (r.exit_code != 0) return std::nullopt;
    WindowGeometry g;
    int found = 0;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        // For "WIDTH=640" eq is 5, and the number is read from position 6.
        int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") g.x = value, ++found;
        if (key == "Y") g.y = value, ++found;
        if (key == "WIDTH") g.width = value, ++found;
        if (key == "HEIGHT") g.height = value, ++found;
    }
    // All four values must have been seen, so a partial answer never passes as a geometry with
    // default numbers in it.
    if (found != 4) return std::nullopt;
    return g;
}

// Looks for an AddressSanitizer error first and for undefined behaviour second. The excerpt starts
// at the beginning of the marker's line, or of the log if no newline comes before it, and is at
// most 3000 characters long. An empty string means no marker was found.
std::string DesktopHarness::sanitizer_report() const {
    std::string output = read_file(root_ / "driver.log");
    for (const char* marker : {"ERROR: AddressSanitizer", "runtime error:"}) {
        auto at = output.find(marker);
        if (at == std::string::npos) continue;
        auto line_start = output.rfind('\n', at);
        return output.substr(line_start == std::string::npos ? 0 : line_start + 1, 3000);
    }
    return {};
}

std::string DesktopHarness::diagnostics() const {
    std::string out = "--- driver and program output (" + (root_ / "driver.log").string() + ")\n";
    out += tail(read_file(root_ / "driver.log"), 80);
    out += "--- app.log\n";
    out += tail(log_text(), 60);
    return out;
}

void DesktopTest::SetUp() {
    try {
        harness_.start();
    } catch (const std::exception& e) {
        // The test body is skipped after this, but googletest still calls TearDown(), which stops
        // whatever had started.
        FAIL() << e.what();
    }
}

void DesktopTest::TearDown() {
    // Checked before HasFailure(), so a sanitizer report alone also gets the diagnostics printed.
    EXPECT_EQ(harness_.sanitizer_report(), "") << "the program's output has a sanitizer report";
    if (HasFailure()) {
        std::cerr << harness_.diagnostics();
        if (std::getenv("QVX_DESKTOP_KEEP")) std::cerr << "(files kept: QVX_DESKTOP_KEEP is set)\n";
    }
    harness_.stop();
}

// harness_ is set before its start() runs, so TearDown() can stop a start that broke off halfway.
// A failure here returns only from this method; code in the caller after it still runs.
void SelfStartedDesktopTest::start(HarnessOptions options) {
    harness_ = std::make_unique<DesktopHarness>(std::move(options));
    try {
        harness_->start();
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << harness_->diagnostics();
    }
    ASSERT_TRUE(wait_until([&] { return page_ready(); }, 30s)) << harness_->diagnostics();
}

void SelfStartedDesktopTest::TearDown() {
    // Empty when the test never got as far as start().
    if (!harness_) return;
    if (HasFailure()) std::cerr << harness_->diagnostics() << "\n";
    std::string report = harness_->sanitizer_report();
    EXPECT_TRUE(report.empty()) << report;
    harness_->stop();
}

// Errors count as not ready, since the caller polls this while the page may still be loading. The
// page itself reports readiness through data-ready on its .window element.
bool SelfStartedDesktopTest::page_ready() {
    try {
        return harness_->execute("var w = document.querySelector('.window');"
                                 "return !!w && w.dataset.ready === 'true';") == true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace qvx::desktop_test
