/*
 * Models one tray icon as a stored copy of its config, which the setters edit and the getters read
 * back. The optional config marks whether the icon exists: before a successful create, setters
 * fail and getters return empty values. User actions are played by click and activate, which copy
 * the handler under the mutex and call it after release, so a handler may update the tray in turn.
 */
#include "platform/fake/fake_tray.hpp"

namespace qvx::platform::fake {

Result<void> FakeTray::create(const TrayIconConfig& config, TrayHandlers handlers) {
    std::lock_guard lock(mutex_);
    // The exchange clears the error as it is read, so only one create fails; nothing is stored,
    // and a retry can succeed.
    if (create_error_) return fail(*std::exchange(create_error_, std::nullopt));
    // A second create is refused and leaves the first config and handlers in place.
    if (config_) return fail("the tray icon exists");
    config_ = config;
    handlers_ = std::move(handlers);
    // The history starts with the tooltip from the config, so one later set_tooltip makes two
    // entries.
    tooltips_.push_back(config.tooltip);
    return ok();
}

Result<void> FakeTray::set_item_label(const std::string& id, const std::string& label) {
    std::lock_guard lock(mutex_);
    if (!config_) return fail("no tray icon");
    // Edits the stored items, so items() and item() show the new label; the first item with the id
    // is the one changed.
    for (auto& item : config_->items)
        if (item.id == id) {
            item.label = label;
            return ok();
        }
    return fail("no tray item '" + id + "'");
}

Result<void> FakeTray::set_item_checked(const std::string& id, bool checked) {
    std::lock_guard lock(mutex_);
    if (!config_) return fail("no tray icon");
    for (auto& item : config_->items)
        if (item.id == id) {
            item.checked = checked;
            return ok();
        }
    return fail("no tray item '" + id + "'");
}

Result<void> FakeTray::set_tooltip(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!config_) return fail("no tray icon");
    config_->tooltip = text;
    // Appended even when the text is unchanged, so the history shows each successful update.
    tooltips_.push_back(text);
    return ok();
}

// The id goes to the handler unchecked, even if no item has it; without a handler, as before
// create, nothing happens.
void FakeTray::click(const std::string& id) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handlers_.on_menu;
    }
    if (handler) handler(id);
}

void FakeTray::activate() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handlers_.on_activate;
    }
    if (handler) handler();
}

bool FakeTray::created() {
    std::lock_guard lock(mutex_);
    return config_.has_value();
}

std::string FakeTray::icon_id() {
    std::lock_guard lock(mutex_);
    return config_ ? config_->id : std::string();
}

std::vector<TrayMenuItem> FakeTray::items() {
    std::lock_guard lock(mutex_);
    return config_ ? config_->items : std::vector<TrayMenuItem>{};
}

// Returns a copy, so a test must ask again to see later changes.
std::optional<TrayMenuItem> FakeTray::item(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (!config_) return std::nullopt;
    for (const auto& item : config_->items)
        if (item.id == id) return item;
    return std::nullopt;
}

std::vector<std::string> FakeTray::tooltips() {
    std::lock_guard lock(mutex_);
    return tooltips_;
}

// A plain scripted flag: create and the setters do not look at it.
bool FakeTray::host_available() {
    std::lock_guard lock(mutex_);
    return host_available_;
}

void FakeTray::set_host_available(bool available) {
    std::lock_guard lock(mutex_);
    host_available_ = available;
}

// Takes effect on the next create, even when an icon already exists, because the error is checked
// first.
void FakeTray::fail_create(std::string error) {
    std::lock_guard lock(mutex_);
    create_error_ = std::move(error);
}

}  // namespace qvx::platform::fake
