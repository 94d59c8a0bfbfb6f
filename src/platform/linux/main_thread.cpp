/*
 * Remembers one thread as the GTK main thread and passes work to it through the default main
 * context. A posted task lives on the heap: run_posted calls it, and free_posted deletes it when
 * GLib drops the source.
 */
#include "platform/linux/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <exception>
#include <thread>

#include "core/log.hpp"

namespace qvx::platform::linux_gtk {

namespace {

std::atomic<bool> g_marked{false};
std::thread::id g_main_id;

gboolean run_posted(gpointer data) {
    auto* task = static_cast<std::function<void()>*>(data);
    try {
        (*task)();
    } catch (const std::exception& e) {
        log::error("[gtk] task on the main thread failed: {}", e.what());
    } catch (...) {
        log::error("[gtk] task on the main thread failed");
    }
    // Removes the idle source, so each task runs once.
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() {
    g_main_id = std::this_thread::get_id();
    // The release store pairs with the acquire load in on_main_thread: a thread that sees true
    // also sees the id written before it.
    g_marked.store(true, std::memory_order_release);
}

bool on_main_thread() {
    return g_marked.load(std::memory_order_acquire) && std::this_thread::get_id() == g_main_id;
}

void post_to_main_loop(std::function<void()> task) {
    if (!task) return;
    // g_idle_add_full is safe from any thread and always queues; g_main_context_invoke
    // would run the task on the calling thread whenever it can acquire an idle context.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)), free_posted);
}

Result<void> run_on_main(std::function<Result<void>()> fn) {
    if (on_main_thread()) return fn();
    post_to_main_loop([fn = std::move(fn)] {
        // The caller already has ok(), so a failure here can only be logged.
        auto r = fn();
        if (!r) log::warn("[gtk] {}", r.error());
    });
    return ok();
}

}  // namespace qvx::platform::linux_gtk
