/*
 * Answers foreground and window-list questions from snapshots that the shared platform Desktop
 * supplies on each call; nothing is cached between calls. The front window is judged against the
 * monitor rectangles, while the list is reduced to one name per process id. A null Desktop is
 * replaced at construction by a provider that reports nothing, so the real one may use its pointer
 * unchecked.
 */
#include "infrastructure/desktop/desktop_foreground_app.hpp"

#include <algorithm>
#include <map>

namespace qvx::infrastructure::desktop {
namespace {

// The sign of both spans is tested, as two negative ones would multiply to a positive area.
long long overlap(const platform::ScreenRect& a, const platform::ScreenRect& b) {
    const long long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const long long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

class DesktopForegroundApp final : public ForegroundAppProvider {
public:
    DesktopForegroundApp(std::shared_ptr<platform::Desktop> desktop, std::int64_t own_pid)
        : desktop_(std::move(desktop)), own_pid_(own_pid) {}

    std::optional<ForegroundAppInfo> detect_foreground_app() override {
        auto id = desktop_->active_window();
        if (!id) return std::nullopt;
        auto window = desktop_->window(*id);
        if (!window || window->pid == 0) return std::nullopt;
        ForegroundAppInfo info;
        info.app_name = window->executable;
        info.is_fullscreen = window_is_fullscreen(*window, desktop_->monitors());
        info.is_own_process = window->pid == own_pid_;
        return info;
    }

    std::vector<std::string> list_visible_window_apps() override {
        std::map<std::int64_t, std::string> by_pid;
        for (const auto& w : desktop_->windows()) {
            if (!w.mapped || w.title.empty() || w.owned || w.tool || w.desktop || w.pid == 0) continue;
            if (w.executable.empty()) continue;
            by_pid[w.pid] = w.executable;  // a later window of the same process replaces the earlier
        }
        by_pid.erase(own_pid_);
        std::vector<std::string> names;
        names.reserve(by_pid.size());
        for (auto& [pid, name] : by_pid) names.push_back(std::move(name));
        return names;
    }

private:
    std::shared_ptr<platform::Desktop> desktop_;
    std::int64_t own_pid_;
};

}  // namespace

bool window_is_fullscreen(const platform::DesktopWindow& window, const std::vector<platform::ScreenRect>& monitors) {
    if (window.desktop) return false;
    if (window.fullscreen) return true;
    // Checked before the geometry, because a maximised window can cover its monitor too.
    if (window.maximized) return false;
    const platform::ScreenRect* best = nullptr;
    long long best_area = 0;
    for (const auto& m : monitors) {
        const long long area = overlap(window.rect, m);
        // The strict comparison keeps the earlier monitor on a tie and passes over monitors the
        // window does not touch.
        if (area > best_area) best_area = area, best = &m;
    }
    if (!best) return false;
    const auto& r = window.rect;
    // Covering is enough: a 1936x1096 window at -8,-8 reaches 1928 and 1088, past a 1920x1080
    // monitor at 0,0.
    return r.x <= best->x && r.y <= best->y && r.x + r.width >= best->x + best->width &&
           r.y + r.height >= best->y + best->height;
}

std::shared_ptr<ForegroundAppProvider> make_desktop_foreground_app(std::shared_ptr<platform::Desktop> desktop,
                                                                   std::int64_t own_pid) {
    if (!desktop) return std::make_shared<NoForegroundApp>();
    return std::make_shared<DesktopForegroundApp>(std::move(desktop), own_pid);
}

}  // namespace qvx::infrastructure::desktop
