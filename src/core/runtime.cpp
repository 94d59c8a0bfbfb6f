#include "core/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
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
    // A task's own thread and whether its task has returned; finished ones are joined
    // by the next spawn_thread, so a program that runs many short waits keeps few threads.
    struct OwnThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex threads_mutex;
    std::vector<OwnThread> threads;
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
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(impl_->threads_mutex);
        auto& threads = impl_->threads;
        for (auto it = threads.begin(); it != threads.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(it->thread));
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads.push_back({std::thread([task = std::move(task), done] {
                               run_guarded(task);
                               done->store(true);
                           }),
                           done});
    }
    for (auto& thread : finished) thread.join();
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
        std::vector<Impl::OwnThread> due;
        {
            std::lock_guard lock(impl_->threads_mutex);
            if (impl_->threads.empty()) return;
            due.swap(impl_->threads);
        }
        for (auto& own : due)
            if (own.thread.joinable()) own.thread.join();
    }
}

}  // namespace qvx
