#pragma once
// The shared asynchronous runtime: a pool of threads that runs waiting commands
// and background tasks. Boost.Asio stays behind this header.
#include <chrono>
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
    // Waits for the running ones (pool and own threads) and the tasks they queue.
    void shutdown();
    // The same, for at most `bound`: true when every task ended. Otherwise the tasks still
    // running are left to the process's end (the runtime's threads are never joined) and
    // later calls do nothing.
    bool shutdown_within(std::chrono::milliseconds bound);

    // Whether the calling thread is running a task of some runtime right now.
    static bool on_worker_thread();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvx
