#pragma once
// A loopback HTTP server that answers with exactly the bytes a test gives it (status line,
// headers and body as written), so download tests control Range answers, lengths and
// short or long bodies. It records each request's head.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvx::testing {

class RawHttpServer {
public:
    // Given the request head (request line and headers), returns the whole response.
    using Handler = std::function<std::string(const std::string& request_head)>;
    explicit RawHttpServer(Handler handler);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    std::string url(const std::string& path) const;
    // Sends each response in pieces of `bytes` with `delay` between them (0: all at once).
    void trickle(std::size_t bytes, std::chrono::milliseconds delay) {
        std::lock_guard lock(mutex_);
        trickle_bytes_ = bytes;
        trickle_delay_ = delay;
    }
    // Sends the first `bytes` of each response, then holds the rest back until release()
    // (or the server's end), so a test acts while a transfer is surely under way.
    void hold_after(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        hold_after_ = bytes;
        released_ = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    std::vector<std::string> requests() const;

    // "HTTP/1.1 <status>" with the headers and the body; Content-Length is the body's size
    // unless `length` says otherwise.
    static std::string response(int status, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers = {},
                                long long length = -1);

private:
    void serve();
    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    bool stopping_ = false;
    std::condition_variable changed_;
    std::size_t hold_after_ = 0;  // 0: nothing held
    bool released_ = false;
    std::size_t trickle_bytes_ = 0;
    std::chrono::milliseconds trickle_delay_{0};
};

}  // namespace qvx::testing
