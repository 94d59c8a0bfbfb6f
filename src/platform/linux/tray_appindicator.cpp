#include "platform/linux/tray_appindicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <mutex>

#include "core/log.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/linux/tray_host.hpp"

namespace qvx::platform::linux_gtk {

namespace {

constexpr const char* kFallbackIcon = "application-x-executable";

// Main thread only.
struct IndicatorState {
    AppIndicatorOptions options;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    TrayHandlers handlers;
    struct Item {
        GtkWidget* widget = nullptr;
        gulong handler_id = 0;
    };
    std::map<std::string, Item> items;
};

struct ItemSignal {
    std::weak_ptr<IndicatorState> state;
    std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* signal = static_cast<ItemSignal*>(data);
    auto state = signal->state.lock();
    if (!state) return;
    if (signal->id == "__activate__") {
        if (state->handlers.on_activate) state->handlers.on_activate();
    } else if (state->handlers.on_menu) {
        state->handlers.on_menu(signal->id);
    }
}

void free_item_signal(gpointer data, GClosure*) { delete static_cast<ItemSignal*>(data); }

std::string icon_for(const AppIndicatorOptions& options) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!options.icon_theme_path.empty()) gtk_icon_theme_append_search_path(theme, options.icon_theme_path.c_str());
    if (!options.icon_name.empty() && gtk_icon_theme_has_icon(theme, options.icon_name.c_str())) {
        return options.icon_name;
    }
    log::warn("[tray] icon '{}' not in the icon theme; using '{}'", options.icon_name, kFallbackIcon);
    return kFallbackIcon;
}

class AppIndicatorTray final : public Tray {
public:
    explicit AppIndicatorTray(const AppIndicatorOptions& options) : state_(std::make_shared<IndicatorState>()) {
        state_->options = options;
    }

    ~AppIndicatorTray() override {
        auto state = state_;
        (void)run_on_main([state]() -> Result<void> {
            if (state->indicator) {
                app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_PASSIVE);
                g_object_unref(state->indicator);
                state->indicator = nullptr;
            }
            return ok();
        });
    }

    Result<void> create(const TrayIconConfig& config, TrayHandlers handlers) override {
        auto state = state_;
        return call_on_main<void>([state, config, handlers = std::move(handlers)]() mutable -> Result<void> {
            if (state->indicator) return fail("the tray icon exists");
            std::string icon = icon_for(state->options);
            std::string id = "quorvalentix-" + config.id;
            AppIndicator* indicator =
                app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
            if (!indicator) return fail("cannot create the tray indicator");
            if (!state->options.icon_theme_path.empty()) {
                app_indicator_set_icon_theme_path(indicator, state->options.icon_theme_path.c_str());
            }
            app_indicator_set_title(indicator, config.tooltip.c_str());

            GtkWidget* menu = gtk_menu_new();
            for (const auto& item : config.items) {
                GtkWidget* widget = item.checkable ? gtk_check_menu_item_new_with_label(item.label.c_str())
                                                   : gtk_menu_item_new_with_label(item.label.c_str());
                if (!widget) {
                    g_object_unref(indicator);
                    return fail("cannot create the tray menu item '" + item.id + "'");
                }
                if (item.checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                gtk_widget_set_sensitive(widget, item.enabled);
                gulong handler = g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                                                       new ItemSignal{state, item.id}, free_item_signal,
                                                       GConnectFlags(0));
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
                state->items[item.id] = {widget, handler};
            }
            gtk_widget_show_all(menu);
            app_indicator_set_menu(indicator, GTK_MENU(menu));

            // The middle click on the icon plays the icon's own click: a hidden
            // item that activates the icon handler.
            GtkWidget* activate = gtk_menu_item_new_with_label("");
            g_signal_connect_data(activate, "activate", G_CALLBACK(on_item_activate),
                                  new ItemSignal{state, "__activate__"}, free_item_signal, GConnectFlags(0));
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), activate);
            gtk_widget_set_no_show_all(activate, TRUE);
            gtk_widget_hide(activate);
            app_indicator_set_secondary_activate_target(indicator, activate);

            app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
            state->indicator = indicator;
            state->menu = menu;
            state->handlers = std::move(handlers);
            return ok();
        });
    }

    Result<void> set_item_label(const std::string& id, const std::string& label) override {
        auto state = state_;
        return run_on_main([state, id, label]() -> Result<void> {
            auto it = state->items.find(id);
            if (it == state->items.end()) return fail("no tray item '" + id + "'");
            gtk_menu_item_set_label(GTK_MENU_ITEM(it->second.widget), label.c_str());
            return ok();
        });
    }

    Result<void> set_item_checked(const std::string& id, bool checked) override {
        auto state = state_;
        return run_on_main([state, id, checked]() -> Result<void> {
            auto it = state->items.find(id);
            if (it == state->items.end() || !GTK_IS_CHECK_MENU_ITEM(it->second.widget)) {
                return fail("no tray check item '" + id + "'");
            }
            // Setting the state activates the item; that is not a user's choice.
            g_signal_handler_block(it->second.widget, it->second.handler_id);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second.widget), checked);
            g_signal_handler_unblock(it->second.widget, it->second.handler_id);
            return ok();
        });
    }

    Result<void> set_tooltip(const std::string& text) override {
        auto state = state_;
        return run_on_main([state, text]() -> Result<void> {
            if (!state->indicator) return fail("no tray icon");
            app_indicator_set_title(state->indicator, text.c_str());
            return ok();
        });
    }

    bool host_available() override { return tray_host_present(); }

private:
    std::shared_ptr<IndicatorState> state_;
};

}  // namespace

std::shared_ptr<Tray> make_appindicator_tray(const AppIndicatorOptions& options) {
    return std::make_shared<AppIndicatorTray>(options);
}

}  // namespace qvx::platform::linux_gtk
