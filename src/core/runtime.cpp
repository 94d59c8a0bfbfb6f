#include "core/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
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
    // Tasks spawned and not yet ended (queued or running), on the pool and own threads.
    std::mutex active_mutex;
    std::condition_variable idle;
    std::size_t active = 0;

    void begin_task() {
        std::lock_guard lock(active_mutex);
        ++active;
    }
    void end_task() {
        std::lock_guard lock(active_mutex);
        if (--active == 0) idle.notify_all();
    }
};

namespace {
// Runtimes whose threads were left running at the end: kept reachable, never destroyed.
std::vector<void*>& abandoned_runtimes() {
    static auto* kept = new std::vector<void*>;
    return *kept;
}
std::mutex& abandoned_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
}  // namespace

AsyncRuntime::AsyncRuntime(std::size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

AsyncRuntime::~AsyncRuntime() {
    if (impl_) shutdown();
}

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
    if (!impl_) return;  // left to the process's end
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
        Impl* impl = impl_.get();
        impl->begin_task();
        threads.push_back({std::thread([task = std::move(task), done, impl] {
                               run_guarded(task);
                               done->store(true);
                               impl->end_task();
                           }),
                           done});
    }
    for (auto& thread : finished) thread.join();
}

void AsyncRuntime::spawn(std::function<void()> task) {
    if (!impl_) return;  // left to the process's end
    Impl* impl = impl_.get();
    impl->begin_task();
    boost::asio::post(impl->pool, [task = std::move(task), impl] {
        struct TaskMark {
            bool before = running_runtime_task;
            TaskMark() { running_runtime_task = true; }
            ~TaskMark() { running_runtime_task = before; }
        } mark;
        run_guarded(task);
        impl->end_task();
    });
}

bool AsyncRuntime::shutdown_within(std::chrono::milliseconds bound) {
    if (!impl_) return false;
    {
        std::unique_lock lock(impl_->active_mutex);
        if (!impl_->idle.wait_for(lock, bound, [&] { return impl_->active == 0; })) {
            std::lock_guard keep(abandoned_mutex());
            abandoned_runtimes().push_back(impl_.release());
            return false;
        }
    }
    shutdown();
    return true;
}

void AsyncRuntime::shutdown() {
    if (!impl_) return;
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
