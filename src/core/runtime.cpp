#include "core/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <mutex>
#include <thread>
#include <vector>

#include "core/log.hpp"

namespace qvx {

namespace {
thread_local bool running_runtime_task = false;
}  // namespace

bool AsyncRuntime::on_worker_thread() { return running_runtime_task; }

struct AsyncRuntime::Impl {
    explicit Impl(std::size_t threads) : pool(threads) {}
    boost::asio::thread_pool pool;
    std::mutex threads_mutex;
    std::vector<std::thread> threads;
};

AsyncRuntime::AsyncRuntime(std::size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

namespace {
void run_guarded(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        log::error("[runtime] task failed: {}", e.what());
    } catch (...) {
        log::error("[runtime] task failed with an unknown error");
    }
}
}  // namespace

void AsyncRuntime::spawn_thread(std::function<void()> task) {
    std::lock_guard lock(impl_->threads_mutex);
    impl_->threads.emplace_back([task = std::move(task)] { run_guarded(task); });
}

void AsyncRuntime::spawn(std::function<void()> task) {
    boost::asio::post(impl_->pool, [task = std::move(task)] {
        struct TaskMark {
            bool before = running_runtime_task;
            TaskMark() { running_runtime_task = true; }
            ~TaskMark() { running_runtime_task = before; }
        } mark;
        run_guarded(task);
    });
}

void AsyncRuntime::shutdown() {
    impl_->pool.join();
    for (;;) {
        std::vector<std::thread> due;
        {
            std::lock_guard lock(impl_->threads_mutex);
            if (impl_->threads.empty()) return;
            due.swap(impl_->threads);
        }
        for (auto& thread : due)
            if (thread.joinable()) thread.join();
    }
}

}  // namespace qvx
