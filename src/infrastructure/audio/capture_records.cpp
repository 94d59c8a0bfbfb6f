/*
 * Puts capture open errors into words and runs worker threads whose end can be awaited with a time
 * limit. The thread made by spawn raises a flag under a mutex once its body is done, and join_for
 * and the destructor look at that flag before they join, so neither waits on a body that is still
 * running.
 */
#include "infrastructure/audio/capture_records.hpp"

#include <condition_variable>
#include <thread>

#include <pthread.h>

#include <fmt/format.h>

namespace qvx::infrastructure::audio {

std::string CaptureOpenError::debug() const {
    switch (kind) {
        case Kind::NoDevice: return "NoDevice";
        case Kind::AccessDenied: return "AccessDenied";
        case Kind::Unavailable: return fmt::format("Unavailable(\"{}\")", text);
        case Kind::Failed: return fmt::format("Failed(\"{}\")", text);
    }
    return "Failed";
}

// Shared by handle and thread, so a detached worker can still raise the flag after its handle is
// gone.
struct WorkerThread::Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
};

Result<std::shared_ptr<WorkerThread>> WorkerThread::spawn(std::string name, std::function<void()> body) {
    std::shared_ptr<WorkerThread> handle(new WorkerThread());
    handle->done_ = std::make_shared<Done>();
    auto done = handle->done_;
    try {
        handle->thread_ = std::thread([name = std::move(name), body = std::move(body), done]() mutable {
            // Linux allows 15 characters and a terminator; a longer name would be refused.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            body();
            // Destroys what the body captured before the end is announced, so a waiter finds it
            // released.
            body = nullptr;
            {
                std::lock_guard lock(done->mutex);
                done->finished = true;
            }
            done->cv.notify_all();
        });
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return handle;
}

WorkerThread::~WorkerThread() {
    if (!thread_.joinable()) return;
    // Never block on a worker that has not ended, nor join from the thread itself.
    if (finished() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
    else
        thread_.detach();
}

bool WorkerThread::join_for(std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(done_->mutex);
        if (!done_->cv.wait_for(lock, limit, [&] { return done_->finished; })) return false;
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return true;
}

bool WorkerThread::finished() const {
    std::lock_guard lock(done_->mutex);
    return done_->finished;
}

}  // namespace qvx::infrastructure::audio
