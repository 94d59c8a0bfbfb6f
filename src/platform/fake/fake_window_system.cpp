/*
 * Keeps the whole window system in maps and vectors behind one mutex, so tests can drive it and
 * read back what happened. A window handle holds just a label and a reference to the system; its
 * methods look the state up again on each call, so handles with one label share one state. Closing
 * marks the entry and keeps it, which lets a test still read it. The mutex is not recursive: code
 * that holds it must not call a method that locks. Handlers, observers and posted tasks therefore
 * run with it released and may call back in.
 */
#include "platform/fake/fake_window_system.hpp"

#include <future>

namespace qvx::platform::fake {

// Runs f on this window's state under the system's lock, or fails without calling f when the label
// is unknown or closed. f must not call locking methods of the system. The return type is deduced,
// so this definition has to stand before the methods that use it.
template <typename F>
auto FakeWebWindow::with_state(F&& f) {
    std::lock_guard lock(system_.mutex_);
    auto it = system_.windows_.find(label_);
    using R = decltype(f(it->second));
    // The failure is converted to f's own result type, since both returns must deduce the same
    // type.
    if (it == system_.windows_.end() || it->second.closed) return R(fail("window '" + label_ + "' is closed"));
    return f(it->second);
}

// Returns a plain bool, so an unknown or closed window cannot be reported as an error and counts
// as not loading.
bool FakeWebWindow::page_loading() const {
    std::lock_guard lock(system_.mutex_);
    auto it = system_.windows_.find(label_);
    return it != system_.windows_.end() && !it->second.closed && it->second.page_loading;
}

// An unknown label is ignored; no window entry is created for it.
void FakeWindowSystem::set_page_loading(const std::string& label, bool loading) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.page_loading = loading;
}

// Leaves the focus as it was; shows counts every call, also when the window is already visible.
Result<void> FakeWebWindow::show() {
    return with_state([](FakeWindowState& s) -> Result<void> {
        s.visible = true;
        ++s.shows;
        return ok();
    });
}
Result<bool> FakeWebWindow::is_focused() {
    return with_state([](FakeWindowState& s) -> Result<bool> { return s.focused; });
}
Result<void> FakeWebWindow::set_ignore_cursor_events(bool ignore) {
    return with_state([ignore](FakeWindowState& s) -> Result<void> {
        s.ignore_cursor_events = ignore;
        return ok();
    });
}
Result<void> FakeWebWindow::raise_without_focus() {
    return with_state([](FakeWindowState& s) -> Result<void> {
        ++s.raises;
        return ok();
    });
}
// A hidden window loses its focus too, and show() does not give it back.
Result<void> FakeWebWindow::hide() {
    return with_state([](FakeWindowState& s) -> Result<void> { s.visible = false; s.focused = false; return ok(); });
}
// The entry stays in the map, so window_state() still answers, while later calls through
// with_state fail and create_window may reuse the label.
Result<void> FakeWebWindow::close() {
    return with_state([](FakeWindowState& s) -> Result<void> {
        s.closed = true;
        s.visible = false;
        return ok();
    });
}
Result<void> FakeWebWindow::set_focus() {
    return with_state([](FakeWindowState& s) -> Result<void> { s.focused = true; return ok(); });
}
Result<void> FakeWebWindow::minimize() {
    return with_state([](FakeWindowState& s) -> Result<void> { s.minimized = true; return ok(); });
}
Result<void> FakeWebWindow::unminimize() {
    return with_state([](FakeWindowState& s) -> Result<void> { s.minimized = false; return ok(); });
}
Result<bool> FakeWebWindow::is_visible() {
    return with_state([](FakeWindowState& s) -> Result<bool> { return s.visible; });
}
Result<bool> FakeWebWindow::is_minimized() {
    return with_state([](FakeWindowState& s) -> Result<bool> { return s.minimized; });
}
Result<void> FakeWebWindow::set_skip_taskbar(bool skip) {
    return with_state([skip](FakeWindowState& s) -> Result<void> { s.skip_taskbar = skip; return ok(); });
}
Result<void> FakeWebWindow::set_always_on_top(bool on_top) {
    return with_state([on_top](FakeWindowState& s) -> Result<void> { s.always_on_top = on_top; return ok(); });
}
Result<void> FakeWebWindow::set_focusable(bool focusable) {
    return with_state([focusable](FakeWindowState& s) -> Result<void> { s.focusable = focusable; return ok(); });
}
Result<void> FakeWebWindow::set_position(Position position) {
    return with_state([position](FakeWindowState& s) -> Result<void> { s.position = position; return ok(); });
}
Result<Position> FakeWebWindow::outer_position() {
    return with_state([](FakeWindowState& s) -> Result<Position> { return s.position; });
}
Result<void> FakeWebWindow::set_size(Size size) {
    return with_state([size](FakeWindowState& s) -> Result<void> { s.size = size; return ok(); });
}
Result<Size> FakeWebWindow::outer_size() {
    return with_state([](FakeWindowState& s) -> Result<Size> { return s.size; });
}
// Centres in a fixed area of 1280 x 800: a 400 x 300 window lands at (440, 250). A window larger
// than the area gets negative coordinates.
Result<void> FakeWebWindow::center() {
    return with_state([](FakeWindowState& s) -> Result<void> {
        s.position = {(1280 - s.size.width) / 2, (800 - s.size.height) / 2};
        return ok();
    });
}
// Picks the monitor that holds the window's centre point. monitors() and window_state() each take
// the lock themselves, so it must not be held here.
Result<std::optional<MonitorInfo>> FakeWebWindow::current_monitor() {
    auto monitors = system_.monitors();
    auto state = system_.window_state(label_);
    if (!state) return fail("window closed");
    int cx = state->position.x + state->size.width / 2;
    int cy = state->position.y + state->size.height / 2;
    for (const auto& m : monitors) {
        const auto& p = m.position;
        // Right and bottom edges are exclusive, so adjoining monitors never both match. With
        // monitors starting at x 0 and 1280, each 1280 wide, a window at x 1000 and 600 wide has
        // its centre at 1300 and belongs to the second.
        if (cx >= p.x && cx < p.x + m.size.width && cy >= p.y && cy < p.y + m.size.height) return std::optional(m);
    }
    if (monitors.empty()) return std::optional<MonitorInfo>();
    // A centre outside every monitor falls back to the first in the list; an empty list gave an
    // empty optional above.
    return std::optional(monitors.front());
}
// Takes the same path as a system-wide send to this label, so the event is recorded and the
// observer called.
Result<void> FakeWebWindow::emit(const std::string& event, const json& payload) {
    return system_.emit_to(label_, event, payload);
}
// Goes through the navigation handler like a navigation begun by the page; a refusal becomes an
// error here.
Result<void> FakeWebWindow::navigate(const std::string& url) {
    if (!system_.page_navigate(label_, url)) return fail("navigation refused");
    return ok();
}
Result<std::string> FakeWebWindow::current_url() {
    return with_state([](FakeWindowState& s) -> Result<std::string> { return s.url; });
}

// Both refusals come before the count and the state change, so a failed creation leaves no trace.
// Success replaces a closed window's entry with fresh state, which resets its counters, while the
// creation count per label goes on.
Result<std::shared_ptr<WebWindow>> FakeWindowSystem::create_window(const WindowConfig& config) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(config.label);
    if (it != windows_.end() && !it->second.closed) return fail("a window labelled '" + config.label + "' exists");
    if (failing_label_ && *failing_label_ == config.label) return fail("window creation refused");
    ++created_[config.label];
    FakeWindowState state;
    state.focusable = config.accept_focus;
    state.ignore_cursor_events = config.click_through;
    state.config = config;
    state.visible = config.visible;
    state.skip_taskbar = config.skip_taskbar;
    state.always_on_top = config.always_on_top;
    state.size = {config.width, config.height};
    state.url = std::string(kAssetScheme) + "://" + kAssetHost + "/" + config.page;
    windows_[config.label] = state;
    return std::make_shared<FakeWebWindow>(*this, config.label);
}

// Gives a new handle on each call, so compare labels or state, not pointers. Null for an unknown
// or closed window.
std::shared_ptr<WebWindow> FakeWindowSystem::get_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second.closed) return nullptr;
    return std::make_shared<FakeWebWindow>(*this, label);
}

// Open windows only, in the map's sorted label order, not in order of creation.
std::vector<std::string> FakeWindowSystem::window_labels() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, state] : windows_)
        if (!state.closed) out.push_back(label);
    return out;
}

// Records one event with target "*", however many windows are open, even none.
Result<void> FakeWindowSystem::emit_all(const std::string& event, const json& payload) {
    std::function<void(const EmittedEvent&)> observer;
    EmittedEvent sent{"*", event, payload};
    {
        std::lock_guard lock(mutex_);
        emitted_.push_back(sent);
        // The observer is copied under the lock and called after it is released, so it may emit
        // again or replace itself without a deadlock.
        observer = emit_observer_;
    }
    if (observer) observer(sent);
    return ok();
}

// An unknown or closed target fails before anything is recorded, so emitted() holds just the
// events that were accepted.
Result<void> FakeWindowSystem::emit_to(const std::string& label, const std::string& event, const json& payload) {
    std::function<void(const EmittedEvent&)> observer;
    EmittedEvent sent{label, event, payload};
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end() || it->second.closed) return fail("no window labelled '" + label + "'");
        emitted_.push_back(sent);
        observer = emit_observer_;
    }
    if (observer) observer(sent);
    return ok();
}

void FakeWindowSystem::set_emit_observer(std::function<void(const EmittedEvent&)> observer) {
    std::lock_guard lock(mutex_);
    emit_observer_ = std::move(observer);
}

// Looks up with find, because operator[] would add an entry for a label that was never created.
int FakeWindowSystem::created_count(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = created_.find(label);
    return it == created_.end() ? 0 : it->second;
}

void FakeWindowSystem::fail_creation_of(std::optional<std::string> label) {
    std::lock_guard lock(mutex_);
    failing_label_ = std::move(label);
}

void FakeWindowSystem::set_command_handler(std::function<bool(CommandInvocation)> handler) {
    command_handler_ = std::move(handler);
}
void FakeWindowSystem::set_page_event_handler(
    std::function<void(const std::string&, const std::string&, const json&)> handler) {
    page_event_handler_ = std::move(handler);
}
void FakeWindowSystem::set_navigation_handler(std::function<bool(const std::string&, const std::string&)> handler) {
    navigation_handler_ = std::move(handler);
}
void FakeWindowSystem::set_window_event_handler(std::function<void(WindowEvent&)> handler) {
    window_event_handler_ = std::move(handler);
}

// Only queues the task; it runs on the thread that calls drain_main_queue().
void FakeWindowSystem::post_to_main(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    main_queue_.push_back(std::move(task));
}

// Takes one task at a time and runs it unlocked, so a task may post another, which still runs in
// this same drain. It returns once the queue is empty; a task that always posts itself again would
// keep it going forever.
void FakeWindowSystem::drain_main_queue() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (main_queue_.empty()) return;
            task = std::move(main_queue_.front());
            main_queue_.pop_front();
        }
        task();
    }
}

// Always reports that this is the first instance and keeps the callback for second_start().
Result<bool> FakeWindowSystem::acquire_single_instance(const std::vector<std::string>&,
                                                       std::function<void(SecondStart)> on_second_start) {
    on_second_start_ = std::move(on_second_start);
    return true;
}

void FakeWindowSystem::show_message(const std::string&, const std::string& text) {
    std::lock_guard lock(mutex_);
    shown_messages_.push_back(text);
}

std::vector<std::string> FakeWindowSystem::shown_messages() {
    std::lock_guard lock(mutex_);
    return shown_messages_;
}

// Plays a whole program run on the calling thread without waiting for an exit. The run event
// handler is stored first, so an exit asked for in on_ready already reaches it. Tasks are drained
// after on_ready and again after the test's script, so work posted by either is done before the
// return. The result is the recorded exit code, or 0 when there was none.
int FakeWindowSystem::run(std::function<void()> on_ready, std::function<void(RunEvent&)> on_run_event) {
    on_run_event_ = std::move(on_run_event);
    if (on_run_event_) {
        RunEvent ready;
        on_run_event_(ready);
    }
    if (on_ready) on_ready();
    drain_main_queue();
    if (while_running_) {
        while_running_();
        drain_main_queue();
    }
    return exit_code().value_or(0);
}

// The handler sees the request first and can set prevent_exit. The code is recorded either way, so
// exit_requests() also lists requests that were held back.
void FakeWindowSystem::request_exit(int code) {
    RunEvent event;
    event.kind = RunEvent::Kind::ExitRequested;
    event.exit_code = code;
    if (on_run_event_) on_run_event_(event);
    {
        std::lock_guard lock(mutex_);
        exit_requests_.push_back(code);
    }
    if (!event.prevent_exit) exit(code);
}

// The first call wins: after exit(3), a later exit(0) returns early, the code stays 3 and no
// second Exit event is sent. The event goes out after the lock is released, so the handler can
// read exit_code().
void FakeWindowSystem::exit(int code) {
    {
        std::lock_guard lock(mutex_);
        if (exit_code_) return;
        exit_code_ = code;
    }
    RunEvent event;
    event.kind = RunEvent::Kind::Exit;
    event.exit_code = code;
    if (on_run_event_) on_run_event_(event);
}

std::optional<Reply> FakeWindowSystem::invoke(const std::string& label, const std::string& command, json args,
                                              std::chrono::milliseconds timeout) {
    // Promise and flag are shared with the respond callback, which may be kept and called on
    // another thread after this method has timed out and returned.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto settled = std::make_shared<std::atomic<bool>>(false);
    auto future = promise->get_future();
    CommandInvocation invocation;
    invocation.command = command;
    invocation.args = std::make_shared<const json>(std::move(args));
    invocation.window_label = label;
    invocation.respond = [promise, settled](bool ok, const json& value) {
        // Only the first answer counts; setting a promise twice would throw.
        if (settled->exchange(true)) return;
        promise->set_value(Reply{ok, value});
    };
    bool handled = command_handler_ && command_handler_(std::move(invocation));
    // A handler that returns false did not know the command, so the reply is made here at once
    // instead of waiting for the timeout.
    if (!handled) return Reply{false, json("command " + command + " not found")};
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
}

void FakeWindowSystem::page_emit(const std::string& label, const std::string& event, json payload) {
    if (page_event_handler_) page_event_handler_(label, event, payload);
}

// No handler means every navigation is allowed. The handler runs before the lock is taken, and the
// URL changes only when it agrees.
bool FakeWindowSystem::page_navigate(const std::string& label, const std::string& url) {
    bool allowed = !navigation_handler_ || navigation_handler_(label, url);
    if (allowed) {
        std::lock_guard lock(mutex_);
        if (auto it = windows_.find(label); it != windows_.end()) it->second.url = url;
    }
    return allowed;
}

// The handler gets the event by reference and may set prevent_close, so the close is applied only
// after it returns. Other kinds of event change no window state here.
WindowEvent FakeWindowSystem::send_window_event(WindowEvent event) {
    if (window_event_handler_) window_event_handler_(event);
    if (event.kind == WindowEventKind::CloseRequested && !event.prevent_close) {
        std::lock_guard lock(mutex_);
        if (auto it = windows_.find(event.label); it != windows_.end()) {
            it->second.closed = true;
            it->second.visible = false;
        }
    }
    return event;
}

void FakeWindowSystem::second_start(SecondStart start) {
    if (on_second_start_) on_second_start_(std::move(start));
}

// Returns a copy, so later changes do not show in it. Closed windows are still found; only a label
// never created gives nullopt.
std::optional<FakeWindowState> FakeWindowSystem::window_state(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::vector<EmittedEvent> FakeWindowSystem::emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
}

std::optional<int> FakeWindowSystem::exit_code() {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

std::vector<int> FakeWindowSystem::exit_requests() {
    std::lock_guard lock(mutex_);
    return exit_requests_;
}

}  // namespace qvx::platform::fake

namespace qvx::platform::fake {

std::vector<MonitorInfo> FakeWindowSystem::monitors() {
    std::lock_guard lock(mutex_);
    return monitors_;
}

// Replaces the whole list; an empty one makes current_monitor() answer with no monitor.
void FakeWindowSystem::set_monitors(std::vector<MonitorInfo> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

}  // namespace qvx::platform::fake
