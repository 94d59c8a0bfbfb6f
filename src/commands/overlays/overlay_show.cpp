/*
 * Turns the settings into an overlay's look and drives an overlay page until it confirms a show
 * event. A page's answer enters through overlay_ready_received, which notes the label and fires
 * its registered cells, while emit_and_wait_ready polls one of them through an OverlayReadyWaiter
 * on another thread. Both sides meet in one process-wide registry; its mutex is taken before a
 * cell's, never after. overlay_window_created has to run for each new window, or the old page's
 * answer would count for the new one.
 */
#include "commands/overlays/overlay_show.hpp"

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/settings/ui_look_json.hpp"
#include "core/log.hpp"
#include "state/app_state.hpp"

namespace qvx::commands::overlays {

using OrderedJson = nlohmann::ordered_json;

namespace {

std::shared_ptr<state::AppState> app_state_of(state::AppHandle& app) { return app.managed.try_get<state::AppState>(); }

OrderedJson appearance_json(const config::AppConfig& a) { return sorted_json(settings::ui_look_json(a)); }

// Pointers to members, so one piece of code reads the settings of whichever kind is asked for. The
// colours are optional and have an app-wide fallback; the scale is a plain number without one.
struct KindKeys {
    double config::SettingsSchema::*scale;
    std::optional<std::string> config::SettingsSchema::*bg;
    std::optional<std::string> config::SettingsSchema::*text;
    std::optional<std::string> config::SettingsSchema::*box;
};

KindKeys kind_keys(OverlayKind kind) {
    using S = config::SettingsSchema;
    switch (kind) {
        case OverlayKind::Recording:
        case OverlayKind::PasteTrigger:
            return {&S::recording_overlay_scale, &S::recording_overlay_bg_color, &S::recording_overlay_text_color,
                    &S::recording_overlay_box_color};
        case OverlayKind::Chat:
            return {&S::chat_overlay_scale, &S::chat_overlay_bg_color, &S::chat_overlay_text_color,
                    &S::chat_overlay_box_color};
        case OverlayKind::PromptLibrary:
            return {&S::prompt_library_overlay_scale, &S::prompt_library_overlay_bg_color,
                    &S::prompt_library_overlay_text_color, &S::prompt_library_overlay_box_color};
        // The audio preview has no settings of its own here and takes the result overlay's; a
        // value outside the enum ends up here too.
        case OverlayKind::Result:
        case OverlayKind::AudioPreview:
        default:
            return {&S::result_overlay_scale, &S::result_overlay_bg_color, &S::result_overlay_text_color,
                    &S::result_overlay_box_color};
    }
}

}  // namespace

OrderedJson finite_or_null(double value) { return std::isfinite(value) ? OrderedJson(value) : OrderedJson(); }

void put_style_members(OrderedJson& p, const OverlayStyle& style, bool with_box) {
    p["opacity"] = finite_or_null(style.opacity);
    p["opacity_mode"] = opacity_mode_to_json(style.opacity_full);
    p["bg_color"] = style.bg_color;
    p["text_color"] = style.text_color;
    // Without the box the key is absent, not null.
    if (with_box) p["box_color"] = style.box_color;
    p["theme"] = style.appearance ? *style.appearance : OrderedJson::object();
}

// Recursive: objects are rebuilt key by key, since ordered_json keeps insertion order, while
// arrays keep their order and only have their items sorted inside. {"b":1,"a":[{"d":2,"c":3}]}
// becomes {"a":[{"c":3,"d":2}],"b":1}.
OrderedJson sorted_json(const OrderedJson& value) {
    if (value.is_array()) {
        OrderedJson out = OrderedJson::array();
        for (const auto& item : value) out.push_back(sorted_json(item));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    OrderedJson out = OrderedJson::object();
    for (const auto& key : keys) out[key] = sorted_json(value.at(key));
    return out;
}

double overlay_scale_for_kind(state::AppHandle& app, OverlayKind kind) {
    auto state = app_state_of(app);
    if (!state) return 1.4;
    auto settings = state::lock_settings(*state);
    if (!settings) return 1.4;
    return (**settings).*(kind_keys(kind).scale);
}

OverlayStyle resolve_overlay_style(state::AppHandle& app, OverlayKind kind) {
    OverlayStyle style;
    // Takes the settings lock itself, so it is called before this function holds that lock.
    style.scale = overlay_scale_for_kind(app, kind);
    config::AppConfig defaults;
    style.bg_color = defaults.ui_color;
    style.text_color = defaults.ui_text_color;
    style.box_color = defaults.ui_box_color;
    OrderedJson appearance = appearance_json(defaults);
    if (auto state = app_state_of(app)) {
        bool colours_read = false;
        if (auto settings = state::lock_settings(*state)) {
            const auto& s = **settings;
            auto keys = kind_keys(kind);
            // The kind's own colour wins, then the app-wide one. Only an unset value falls
            // through: a colour set to an empty string is used as it is. The defaults above remain
            // when the settings cannot be read.
            style.bg_color = (s.*keys.bg).value_or(s.app.ui_color);
            style.text_color = (s.*keys.text).value_or(s.app.ui_text_color);
            style.box_color = (s.*keys.box).value_or(s.app.ui_box_color);
            colours_read = true;
        }
        // The first guard has gone out of scope by now, so this is a fresh lock. If it fails, the
        // theme stays at the defaults while the colours already read are kept.
        if (colours_read) {
            if (auto settings = state::lock_settings(*state)) appearance = appearance_json((**settings).app);
        }
    }
    style.appearance = std::make_shared<const OrderedJson>(std::move(appearance));
    style.opacity = 1.0;
    style.opacity_full = false;
    return style;
}

std::string opacity_mode_to_json(bool full) { return full ? "full" : "background"; }

void show_overlay_topmost(platform::WebWindow& window, std::string_view tag) {
    if (auto shown = window.show(); !shown) log::warn("{}: show() failed: {}", tag, shown.error());
    if (auto above = window.set_always_on_top(true); !above) {
        log::warn("{}: set_always_on_top(true) failed: {}", tag, above.error());
    }
    if (auto raised = window.raise_without_focus(); !raised) {
        log::warn("{}: raise above the other windows failed: {}", tag, raised.error());
    } else {
        log::debug("{}: raised to the top without focus", tag);
    }
}

// ---------------------------------------------------------------- readiness

struct OverlayReadyWaiter::Cell {
    // Written before the cell is registered and not changed afterwards, so it is read without the
    // cell's lock.
    std::string label;
    mutable std::mutex lock;
    // Goes from false to true once and is not reset; each wait makes a new cell.
    bool fired = false;
};

namespace {

struct ReadyRegistry {
    std::mutex lock;
    // Weak, so the registry does not keep a finished wait's cell alive; the waiter owns it.
    std::list<std::weak_ptr<OverlayReadyWaiter::Cell>> cells;
    std::set<std::string> answered;  // labels whose page has answered since its window was made
};

// Never destroyed: a handshake on another thread may still use it while the process exits.
ReadyRegistry& ready_registry() {
    static auto* registry = new ReadyRegistry;
    return *registry;
}

constexpr auto kReadyPollSlice = std::chrono::milliseconds(10);
// How long a show waits for an overlay page that is still loading before rebuilding it.
constexpr auto kPageLoadWait = std::chrono::milliseconds(10000);

}  // namespace

OverlayReadyWaiter::OverlayReadyWaiter(std::string label) : cell_(std::make_shared<Cell>()) {
    cell_->label = std::move(label);
    auto& registry = ready_registry();
    std::lock_guard lock(registry.lock);
    registry.cells.push_back(cell_);
}

OverlayReadyWaiter::~OverlayReadyWaiter() {
    auto& registry = ready_registry();
    std::lock_guard lock(registry.lock);
    // Removes this waiter's cell and sweeps out expired ones on the way.
    registry.cells.remove_if([this](const std::weak_ptr<Cell>& c) {
        auto cell = c.lock();
        return !cell || cell == cell_;
    });
}

bool OverlayReadyWaiter::fired() const {
    std::lock_guard lock(cell_->lock);
    return cell_->fired;
}

// The flag is tested before the deadline, so an answer that came during the last sleep still
// counts, as does one already there with a zero timeout. The last slice is cut to the time left:
// 25 ms is slept as 10, 10 and 5.
bool OverlayReadyWaiter::wait(Clock& clock, std::chrono::milliseconds timeout) {
    const auto deadline = clock.monotonic_now() + timeout;
    while (!fired()) {
        auto now = clock.monotonic_now();
        if (now >= deadline) return false;
        clock.sleep_for(std::min<Clock::Duration>(kReadyPollSlice, deadline - now));
    }
    return true;
}

void overlay_ready_received(const OrderedJson& payload) {
    if (!payload.is_object()) return;
    auto it = payload.find("label");
    if (it == payload.end() || !it->is_string()) return;
    const auto label = it->get<std::string>();
    auto& registry = ready_registry();
    std::lock_guard lock(registry.lock);
    // Noted even when nobody is waiting: an answer that comes too late for its wait still tells
    // emit_and_wait_ready that this page has loaded.
    registry.answered.insert(label);
    for (const auto& c : registry.cells) {
        auto cell = c.lock();
        if (!cell || cell->label != label) continue;
        std::lock_guard cell_lock(cell->lock);
        cell->fired = true;
    }
}

bool overlay_answered_since_created(const std::string& label) {
    auto& registry = ready_registry();
    std::lock_guard lock(registry.lock);
    return registry.answered.contains(label);
}

// Has to run before the new page can answer; run later, it would wipe out that page's own answer.
void overlay_window_created(const std::string& label) {
    auto& registry = ready_registry();
    std::lock_guard lock(registry.lock);
    registry.answered.erase(label);
}

// Sends nothing, and only an answer arriving after the waiter is made counts; an earlier one is
// not looked up.
bool wait_overlay_ready(state::AppHandle& app, const std::string& label, std::chrono::milliseconds timeout) {
    OverlayReadyWaiter waiter(label);
    return waiter.wait(app.clock(), timeout);
}

namespace {

// Sends the event with a listener already in place, then waits.
bool send_and_wait(state::AppHandle& app, const std::string& label, const std::string& event, const OrderedJson& payload,
                   std::chrono::milliseconds timeout, std::string_view log_name, std::string_view failure) {
    OverlayReadyWaiter waiter(label);
    // A failed send is only logged and the wait still runs its full time. Answers are matched by
    // label alone, so a late reply to an earlier send ends this wait as well.
    if (auto sent = app.windows().emit_to(label, event, payload); !sent) {
        log::warn("{}({}): {}: {}", log_name, label, failure, sent.error());
    }
    return waiter.wait(app.clock(), timeout);
}

}  // namespace

bool emit_and_wait_ready(state::AppHandle& app, const std::string& label, const std::string& event,
                         const OrderedJson& payload, const OverlayRebuild& rebuild, std::string_view log_name) {
    using std::chrono::milliseconds;
    if (send_and_wait(app, label, event, payload, milliseconds(800), log_name, "emit failed")) return true;

    log::warn("{}({}): no readiness within {}ms — soft retry", log_name, label, 800);
    if (send_and_wait(app, label, event, payload, milliseconds(1500), log_name, "soft retry emit failed")) {
        log::info("{}({}): soft retry succeeded", log_name, label);
        return true;
    }

    // A page that has not answered since its window was made, or is loading again, is most likely
    // still on its way (a busy start works through every overlay's page in one web process): the
    // events wait in the page until it listens, and destroying it would only start its load over.
    // It is sent the event again while it comes, for a bounded time.
    auto still_coming = [&] {
        // A window that is gone is not coming, which leads straight to the rebuild.
        auto window = app.windows().get_window(label);
        return window && (window->page_loading() || !overlay_answered_since_created(label));
    };
    if (still_coming()) {
        log::warn("{}({}): page not answering yet — waiting for it to load", log_name, label);
        const auto deadline = app.clock().monotonic_now() + kPageLoadWait;
        // The deadline is checked only between rounds, so the last one may run past it: rounds of
        // 1500 ms start at 0, 1500 and so on up to 9000, and the seventh ends at about 10500 ms.
        while (app.clock().monotonic_now() < deadline) {
            if (send_and_wait(app, label, event, payload, milliseconds(1500), log_name, "emit while loading failed")) {
                log::info("{}({}): answered once loaded", log_name, label);
                return true;
            }
            // Stops early once the page has loaded and answered before, or the window has
            // vanished; more waiting would not help then.
            if (!still_coming()) break;
        }
    }

    log::warn("{}({}): soft retry failed — hard retry (destroy + recreate)", log_name, label);
    if (auto window = app.windows().get_window(label)) {
        if (auto closed = window->close(); !closed) {
            log::warn("{}({}): destroy failed: {} — trying close()", log_name, label, closed.error());
            (void)window->hide();
        }
    }
    app.clock().sleep_for(milliseconds(100));
    // The window goes on the main loop: a recreate while the old one is still registered would
    // find it, make nothing, and leave no window once it is gone.
    const auto closing_deadline = app.clock().monotonic_now() + milliseconds(3000);
    while (app.windows().get_window(label) && app.clock().monotonic_now() < closing_deadline) {
        app.clock().sleep_for(kReadyPollSlice);
    }
    // Without a recreate callback this counts as success with nothing created, so the reshow and
    // the third send still take place. Only an error ends the handshake here.
    auto created = rebuild.recreate ? rebuild.recreate() : Result<bool>(false);
    if (!created) {
        log::warn("{}({}): recreate failed: {}", log_name, label, created.error());
        return false;
    }
    // Only a window made just now gets this head start; one that already existed is shown at once.
    if (*created) app.clock().sleep_for(milliseconds(300));
    if (rebuild.reshow) rebuild.reshow();

    if (send_and_wait(app, label, event, payload, milliseconds(1500), log_name, "hard retry emit failed")) {
        log::info("{}({}): hard retry succeeded", log_name, label);
        return true;
    }
    log::warn("{}({}): all retries exhausted — overlay may be broken", log_name, label);
    return false;
}

// The thread is detached, so nobody waits for it or learns its outcome: the task must own or share
// whatever it uses. If the thread cannot be started, the task is dropped with a warning.
void spawn_overlay_task(std::function<void()> task) {
    try {
        std::thread([task = std::move(task)] {
            // An exception leaving a thread's function would end the whole process, so it is
            // caught and logged here.
            try {
                task();
            } catch (const std::exception& e) {
                log::error("[overlay] task failed: {}", e.what());
            }
        }).detach();
    } catch (const std::exception& e) {
        log::warn("[overlay] could not start a task: {}", e.what());
    }
}

}  // namespace qvx::commands::overlays
