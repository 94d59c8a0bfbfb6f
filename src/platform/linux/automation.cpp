/*
 * Lets WebKit automation sessions drive the program's existing windows. enable_automation allows
 * sessions on a context and listens for their start; each started session is given the program's
 * name and version and a handler that picks a view when the session asks for one. The window hub
 * is held weakly throughout, so these handlers never keep it alive.
 */
#include "platform/linux/automation.hpp"

#include <cstdio>

#include "core/log.hpp"
#include "platform/linux/gtk_web_window.hpp"
#include "platform/linux/window_hub.hpp"

#ifndef QVX_VERSION
#define QVX_VERSION "0.0.0"
#endif

namespace qvx::platform::linux_gtk {

namespace {

using WeakHub = std::weak_ptr<WindowHub>;

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto hub = static_cast<WeakHub*>(data)->lock();
    if (!hub) return nullptr;
    // The automation window is preferred. Without a view there, the first window that has one is
    // used, and no new window is opened.
    if (auto main = hub->find(kAutomationWindowLabel)) {
        if (WebKitWebView* view = main->web_view()) return view;
    }
    for (const auto& window : hub->all()) {
        if (WebKitWebView* view = window->web_view()) return view;
    }
    log::warn("[automation] a session asked for a view but no window is open");
    return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* hub = static_cast<WeakHub*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Quorvalentix");
    unsigned major = 0, minor = 0, micro = 0;
    // Parts that don't parse stay 0, so "1.4" gives 1.4.0.
    std::sscanf(QVX_VERSION, "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // Each session gets its own heap copy of the weak pointer, freed when the handler is
    // disconnected, so it doesn't depend on the copy held by the context.
    g_signal_connect_data(session, "create-web-view", G_CALLBACK(on_create_web_view), new WeakHub(*hub),
                          [](gpointer d, GClosure*) { delete static_cast<WeakHub*>(d); }, GConnectFlags(0));
    log::info("[automation] session {} started", webkit_automation_session_get_id(session));
}

}  // namespace

void enable_automation(WebKitWebContext* context, std::weak_ptr<WindowHub> hub) {
    // Done before connecting, though no session can be handled until the signal below has its
    // handler.
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect_data(context, "automation-started", G_CALLBACK(on_automation_started),
                          new WeakHub(std::move(hub)),
                          [](gpointer d, GClosure*) { delete static_cast<WeakHub*>(d); }, GConnectFlags(0));
}

}  // namespace qvx::platform::linux_gtk
