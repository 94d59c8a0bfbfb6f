#include "core/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/log.hpp"

namespace qvx {

namespace {
thread_local bool running_runtime_task = false;
}  // namespace

bool AsyncRuntime::on_worker_thread() { return running_runtime_task; }

struct AsyncRuntime::Impl {
    explicit Impl(std::size_t threads) : pool(threads) {}
    boost::asio::thread_pool pool;
};

AsyncRuntime::AsyncRuntime(std::size_t threads) : impl_(std::make_unique<Impl>(threads == 0 ? 1 : threads)) {}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::spawn(std::function<void()> task) {
    boost::asio::post(impl_->pool, [task = std::move(task)] {
        struct TaskMark {
            bool before = running_runtime_task;
            TaskMark() { running_runtime_task = true; }
            ~TaskMark() { running_runtime_task = before; }
        } mark;
        try {
            task();
        } catch (const std::exception& e) {
            log::error("[runtime] task failed: {}", e.what());
        } catch (...) {
            log::error("[runtime] task failed with an unknown error");
        }
    });
}

void AsyncRuntime::shutdown() {
    impl_->pool.join();
}

}  // namespace qvx
