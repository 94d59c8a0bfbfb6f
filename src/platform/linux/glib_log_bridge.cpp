// GLib's structured log writer, pointed at the program's logger.
#include <glib.h>

#include <mutex>
#include <string>

#include "core/log.hpp"
#include "platform/linux/gtk_window_system.hpp"

namespace qvx::platform::linux_gtk {

namespace {

constexpr std::string_view kGlibTarget = "glib";

// Flags are tested from the most severe down, so bits such as G_LOG_FLAG_FATAL do not matter: a
// fatal warning still maps to Warn.
log::Level to_level(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
    if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
    return log::Level::Debug;
}

GLogWriterOutput write_glib(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
    const char* domain = nullptr;
    const char* message = nullptr;
    for (gsize i = 0; i < n_fields; ++i) {
        if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0) domain = static_cast<const char*>(fields[i].value);
        if (g_strcmp0(fields[i].key, "MESSAGE") == 0) message = static_cast<const char*>(fields[i].value);
    }
    log::Level level = to_level(flags);
    // Debug lines follow G_MESSAGES_DEBUG as GLib's own writer would; before
    // the logger exists everything goes the usual way.
    bool dropped_by_glib = level == log::Level::Debug && g_log_writer_default_would_drop(flags, domain);
    // The logger is asked before the line is built, so a filtered message costs no string work.
    // The domain is optional: with domain Gtk and message "bad size" the entry reads "[glib] Gtk:
    // bad size".
    if (!dropped_by_glib && log::would_log(level, kGlibTarget)) {
        std::string line = "[glib] ";
        if (domain) {
            line += domain;
            line += ": ";
        }
        // One entry, one line in app.log.
        for (const char* c = message ? message : ""; *c; ++c) line += (*c == '\n' || *c == '\r') ? ' ' : *c;
        log::write(level, kGlibTarget, line);
        return G_LOG_WRITER_HANDLED;
    }
    // Here nothing was logged. If the logger would take an Error, it is running and merely
    // filtered this level, so the message counts as handled; otherwise GLib's default writer
    // prints it.
    if (dropped_by_glib || log::would_log(log::Level::Error, kGlibTarget)) return G_LOG_WRITER_HANDLED;
    return g_log_writer_default(flags, fields, n_fields, nullptr);
}

}  // namespace

void install_glib_log_bridge() {
    // GLib accepts a writer function only once per process, so repeated calls must not reach
    // g_log_set_writer_func again.
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(write_glib, nullptr, nullptr); });
}

}  // namespace qvx::platform::linux_gtk
