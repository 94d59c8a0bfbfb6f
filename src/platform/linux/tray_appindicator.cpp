/*
 * Shows a tray icon with a menu through libayatana-appindicator and turns clicks into calls of
 * TrayHandlers. AppIndicatorTray hands its GTK work to the main thread, where it shares an
 * IndicatorState with the GTK callbacks; these hold it weakly and do nothing once it is gone. A
 * left click reaches on_activate in one of two ways: through a filter on the session connection
 * that answers the item's Activate call, or through a GtkStatusIcon supplied by a subclass of
 * AppIndicator. create has to succeed before the setters have anything to act on.
 */
#include "platform/linux/tray_appindicator.hpp"

#include <gio/gio.h>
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
    // Set at the end of a successful create; null means there is no icon, which create and
    // set_tooltip test.
    AppIndicator* indicator = nullptr;
    // Borrowed: the indicator holds the reference once app_indicator_set_menu has taken the menu.
    GtkWidget* menu = nullptr;
    GtkStatusIcon* status_icon = nullptr;  // the embedded icon, while the indicator falls back to it
    TrayHandlers handlers;
    struct Item {
        GtkWidget* widget = nullptr;
        // Lets set_item_checked silence this one connection while it changes the check mark.
        gulong handler_id = 0;
    };
    std::map<std::string, Item> items;
};

// User data of one menu item's signal. The closure owns it and frees it through free_item_signal
// when the handler is disconnected, at the latest with the widget.
struct ItemSignal {
    std::weak_ptr<IndicatorState> state;
    std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* signal = static_cast<ItemSignal*>(data);
    // The locked pointer keeps the state, and the handler in it, alive during the call even if the
    // handler drops the tray.
    auto state = signal->state.lock();
    if (!state) return;
    // This id belongs to the hidden item made in create; other ids go to on_menu unchanged.
    if (signal->id == "__activate__") {
        if (state->handlers.on_activate) state->handlers.on_activate();
    } else if (state->handlers.on_menu) {
        state->handlers.on_menu(signal->id);
    }
}

void free_item_signal(gpointer data, GClosure*) { delete static_cast<ItemSignal*>(data); }

void activate_icon(const std::weak_ptr<IndicatorState>& weak) {
    auto state = weak.lock();
    if (state && state->handlers.on_activate) state->handlers.on_activate();
}

// ---- The embedded icon (XEmbed trays) ----------------------------------------
// Where no StatusNotifier watcher runs, the indicator falls back to an embedded
// status icon. The library's own one opens the menu on a left click; ours shows
// the window, as a StatusNotifier host's left click does, and keeps the menu
// for the right click.

struct QvxIndicator {
    // Must be the first member: GObject treats a pointer to the instance as a pointer to its
    // parent type.
    AppIndicator parent;
};
struct QvxIndicatorClass {
    AppIndicatorClass parent_class;
};

// The library passes the class functions only the indicator, so the weak pointer to the state is
// attached to that object under this key.
constexpr const char* kStateKey = "qvx-indicator-state";

// Gives an empty pointer when nothing is attached, so callers need only the one test that lock()
// gives them.
std::weak_ptr<IndicatorState> state_of(AppIndicator* indicator) {
    auto* weak = static_cast<std::weak_ptr<IndicatorState>*>(g_object_get_data(G_OBJECT(indicator), kStateKey));
    return weak ? *weak : std::weak_ptr<IndicatorState>();
}

void on_status_icon_activate(GtkStatusIcon*, gpointer data) {
    activate_icon(*static_cast<std::weak_ptr<IndicatorState>*>(data));
}

// gtk_status_icon_position_menu expects the icon as its user data, and the button and time of the
// click let GTK tie the menu to that event.
void on_status_icon_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
    auto state = static_cast<std::weak_ptr<IndicatorState>*>(data)->lock();
    if (!state || !state->menu) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(state->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void free_weak_state(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<IndicatorState>*>(data); }

// Called by the library when it needs an embedded icon. The new reference goes to the library,
// which hands it back to qvx_indicator_unfallback for release. The icon is also noted in the
// state, without a reference, so that set_tooltip can reach it.
GtkStatusIcon* qvx_indicator_fallback(AppIndicator* indicator) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = gtk_status_icon_new_from_icon_name(app_indicator_get_icon(indicator));
    const char* title = app_indicator_get_title(indicator);
    gtk_status_icon_set_title(icon, title ? title : "");
    gtk_status_icon_set_tooltip_text(icon, title ? title : "");
    gtk_status_icon_set_name(icon, app_indicator_get_id(indicator));
    const auto weak = state_of(indicator);
    // Each connection gets a heap copy of its own, because each closure deletes its data
    // separately; a shared one would be freed twice.
    g_signal_connect_data(icon, "activate", G_CALLBACK(on_status_icon_activate),
                          new std::weak_ptr<IndicatorState>(weak), free_weak_state, GConnectFlags(0));
    g_signal_connect_data(icon, "popup-menu", G_CALLBACK(on_status_icon_popup),
                          new std::weak_ptr<IndicatorState>(weak), free_weak_state, GConnectFlags(0));
    // A passive indicator must stay unseen in this form too.
    gtk_status_icon_set_visible(icon, app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (auto state = weak.lock()) state->status_icon = icon;
    return icon;
}

void qvx_indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
    // Cleared only if it is the icon on record, so giving up an older icon does not lose a newer
    // one.
    if (auto state = state_of(indicator).lock(); state && state->status_icon == icon) state->status_icon = nullptr;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(icon);
}

// Generates qvx_indicator_get_type, which create uses, and has GObject call the init functions
// below.
G_DEFINE_TYPE(QvxIndicator, qvx_indicator, APP_INDICATOR_TYPE)

void qvx_indicator_init(QvxIndicator*) {}

void qvx_indicator_class_init(QvxIndicatorClass* klass) {
    auto* indicator_class = reinterpret_cast<AppIndicatorClass*>(klass);
    // Replacing these two entries of the class table is what makes the library use our icon; both
    // are needed, as the second releases what the first makes.
    indicator_class->fallback = qvx_indicator_fallback;
    indicator_class->unfallback = qvx_indicator_unfallback;
}

// ---- The StatusNotifier item's Activate ---------------------------------------
// A host's left click calls Activate on the item, which the library does not
// answer: a filter on the session connection answers it and shows the window.

constexpr const char* kItemPathPrefix = "/org/ayatana/NotificationItem/";

// Read on GDBus's thread, while IndicatorState belongs to the main thread. The filter therefore
// only copies the weak pointer and compares a path fixed at creation.
struct ActivateFilter {
    std::weak_ptr<IndicatorState> state;
    std::string path;
};

// A message that is returned goes on to its usual handling; null means it was consumed, and the
// filter must then release it. Outgoing messages and anything but a method call pass through.
GDBusMessage* filter_activate(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const auto* filter = static_cast<const ActivateFilter*>(data);
    // The connection is shared by the process, so interface, member and path must all match. A
    // missing path becomes "", since a std::string cannot be compared with null.
    if (g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), "Activate") != 0 ||
        filter->path != (g_dbus_message_get_path(message) ? g_dbus_message_get_path(message) : "")) {
        return message;
    }
    // An empty reply is enough, and it goes out at once, without waiting for the window; the
    // call's arguments are not used.
    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
    g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    g_object_unref(message);
    post_to_main_loop([weak = filter->state] { activate_icon(weak); });  // this runs on GDBus's thread
    return nullptr;
}

std::string item_path_for(const std::string& id) {
    // The library names its object by the id with every character other than a
    // letter, digit or underscore replaced by an underscore.
    std::string path = kItemPathPrefix;
    // For the id "quorvalentix-main" the path ends in quorvalentix_main. A path that differs from
    // the library's would make filter_activate pass every click by.
    for (char c : id) path += g_ascii_isalnum(c) || c == '_' ? c : '_';
    return path;
}

// The search path has to be added before the lookup, or an icon found only there would be taken
// for missing. An empty or unknown name gives the fallback icon with a warning.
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
        // The lambda holds its own reference, so the state outlives this object until the main
        // thread is done with it.
        auto state = state_;
        // The filter goes first, so that no further Activate call is answered for an icon about to
        // vanish. bus_ is the reference g_bus_get_sync gave to create.
        if (bus_ && filter_id_) {
            g_dbus_connection_remove_filter(bus_, filter_id_);
            g_object_unref(bus_);
        }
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
        auto created = call_on_main<void>([state, config, handlers = std::move(handlers)]() mutable -> Result<void> {
            if (state->indicator) return fail("the tray icon exists");
            std::string icon = icon_for(state->options);
            std::string id = "quorvalentix-" + config.id;
            // Made through g_object_new because app_indicator_new would build the library's own
            // type, without our fallback functions.
            auto* indicator = reinterpret_cast<AppIndicator*>(g_object_new(
                qvx_indicator_get_type(), "id", id.c_str(), "category", "ApplicationStatus", "icon-name", icon.c_str(),
                nullptr));
            if (!indicator) return fail("cannot create the tray indicator");
            // Attached before the indicator is made active, so that a fallback icon created from
            // then on finds the state.
            g_object_set_data_full(G_OBJECT(indicator), kStateKey, new std::weak_ptr<IndicatorState>(state),
                                   [](gpointer data) { delete static_cast<std::weak_ptr<IndicatorState>*>(data); });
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
                // Done before the handler is connected: setting the mark emits "activate", which
                // would otherwise reach on_menu as if the user had chosen the item.
                if (item.checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                gtk_widget_set_sensitive(widget, item.enabled);
                gulong handler = g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                                                       new ItemSignal{state, item.id}, free_item_signal,
                                                       GConnectFlags(0));
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
                // If two items share an id, both appear in the menu, but the setters reach only
                // the later one.
                state->items[item.id] = {widget, handler};
            }
            gtk_widget_show_all(menu);
            app_indicator_set_menu(indicator, GTK_MENU(menu));

            // The middle click on the icon shows the window too (the library's
            // secondary activation): a hidden item that activates the icon handler.
            GtkWidget* activate = gtk_menu_item_new_with_label("");
            g_signal_connect_data(activate, "activate", G_CALLBACK(on_item_activate),
                                  new ItemSignal{state, "__activate__"}, free_item_signal, GConnectFlags(0));
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), activate);
            // The item is added after gtk_widget_show_all; this also keeps any later show_all on
            // the menu from revealing it.
            gtk_widget_set_no_show_all(activate, TRUE);
            gtk_widget_hide(activate);
            app_indicator_set_secondary_activate_target(indicator, activate);

            // Activated last, when menu, title and middle-click target are in place.
            app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
            // Recorded only now, so an earlier failure leaves the pointer null and does not count
            // as an existing icon.
            state->indicator = indicator;
            state->menu = menu;
            state->handlers = std::move(handlers);
            return ok();
        });
        if (!created) return created;
        // The shared session connection the indicator exports its item on.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            bus_ = bus;
            // The id must be built just as in the lambda above, because the path is derived from
            // it. The filter's data is freed by the given function when the filter is removed.
            // Without a session connection create still succeeds, only with no filter.
            filter_id_ = g_dbus_connection_add_filter(
                bus, filter_activate, new ActivateFilter{state_, item_path_for("quorvalentix-" + config.id)},
                [](gpointer data) { delete static_cast<ActivateFilter*>(data); });
        }
        return created;
    }

    Result<void> set_item_label(const std::string& id, const std::string& label) override {
        auto state = state_;
        // The strings are captured by copy, so the lambda does not depend on the caller's
        // arguments.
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
            // A plain item is refused as well, since the cast below is valid only for a check
            // item.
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

    // The embedded icon took its text once, when it was made, so it has to be updated beside the
    // indicator's title.
    Result<void> set_tooltip(const std::string& text) override {
        auto state = state_;
        return run_on_main([state, text]() -> Result<void> {
            if (!state->indicator) return fail("no tray icon");
            app_indicator_set_title(state->indicator, text.c_str());
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            if (state->status_icon) gtk_status_icon_set_tooltip_text(state->status_icon, text.c_str());
            G_GNUC_END_IGNORE_DEPRECATIONS
            return ok();
        });
    }

    bool host_available() override { return tray_host_present(); }

private:
    // The callbacks hold only weak pointers, so this reference is what keeps them working between
    // calls.
    std::shared_ptr<IndicatorState> state_;
    // Set together with filter_id_ in create; both stay empty when the session bus cannot be
    // reached.
    GDBusConnection* bus_ = nullptr;
    guint filter_id_ = 0;
};

}  // namespace

std::shared_ptr<Tray> make_appindicator_tray(const AppIndicatorOptions& options) {
    return std::make_shared<AppIndicatorTray>(options);
}

}  // namespace qvx::platform::linux_gtk
