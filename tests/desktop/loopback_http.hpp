#pragma once
// An httplib server for the desktop tests' fake providers: a free port on 127.0.0.1,
// served on a thread of its own from start() until stop() or its end.
#include <chrono>
#include <string>
#include <thread>

#include <httplib.h>

namespace qvx::desktop_test {

class LoopbackHttp {
public:
    LoopbackHttp() = default;
    ~LoopbackHttp() { stop(); }
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    // Where the routes are added, before start().
    httplib::Server& routes() { return server_; }
    // Binds and serves; returns once the server takes connections (or did not come up in 30 s).
    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    // The OpenAI-style base address of the server: http://127.0.0.1:<port>/v1.
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace qvx::desktop_test
