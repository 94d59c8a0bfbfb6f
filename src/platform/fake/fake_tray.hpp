#pragma once
// An in-memory Tray for tests: the items as they stand, every tooltip set, and
// helpers that play the user's clicks.
#include <mutex>
#include <optional>

#include "platform/tray.hpp"

namespace qvx::platform::fake {

class FakeTray final : public Tray {
public:
    Result<void> create(const TrayIconConfig& config, TrayHandlers handlers) override;
    Result<void> set_item_label(const std::string& id, const std::string& label) override;
    Result<void> set_item_checked(const std::string& id, bool checked) override;
    Result<void> set_tooltip(const std::string& text) override;
    bool host_available() override;

    // ---- the user's side, for tests ----
    void click(const std::string& id);
    void activate();

    bool created();
    std::string icon_id();
    std::vector<TrayMenuItem> items();
    std::optional<TrayMenuItem> item(const std::string& id);
    // The tooltip given at creation and every one set since, in order.
    std::vector<std::string> tooltips();

    // Whether a tray host is running (true until changed).
    void set_host_available(bool available);

    // The next create() fails with this text.
    void fail_create(std::string error);

private:
    std::mutex mutex_;
    std::optional<TrayIconConfig> config_;
    TrayHandlers handlers_;
    std::vector<std::string> tooltips_;
    std::optional<std::string> create_error_;
    bool host_available_ = true;
};

}  // namespace qvx::platform::fake
