#pragma once
// The shared asynchronous runtime: a pool of threads that runs waiting commands
// and background tasks. Boost.Asio stays behind this header.
#include <cstddef>
#include <functional>
#include <memory>

namespace qvx {

class AsyncRuntime {
public:
    explicit AsyncRuntime(std::size_t threads);
    ~AsyncRuntime();  // waits for running tasks
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    void spawn(std::function<void()> task);
    // Runs a task that may wait for minutes on a thread of its own, so it never holds one of
    // the pool's few workers. shutdown() waits for it too: such a task ends its wait when
    // the program ends.
    void spawn_thread(std::function<void()> task);
    // Stops taking tasks and waits for the running ones (pool and own threads).
    void shutdown();

    // Whether the calling thread is running a task of some runtime right now.
    static bool on_worker_thread();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvx
