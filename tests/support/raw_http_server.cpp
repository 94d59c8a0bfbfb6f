/*
 * Serves scripted HTTP responses on a loopback port from a single thread, one connection at a
 * time. For each connection it reads the request head, records it, asks the handler for the reply
 * and sends that reply, possibly in pieces or with a pause. The mutex guards the recorded requests
 * and the pacing settings, which tests change from their own threads; the condition variable wakes
 * a paused reply.
 */
#include "support/raw_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace qvx::testing {

RawHttpServer::RawHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and getsockname reads it back. Listening
    // starts before the thread does, so clients can connect once the constructor returns.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Wakes a reply held back by hold_after(), which would otherwise keep the join below waiting
    // forever.
    changed_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
}

std::string RawHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> RawHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string RawHttpServer::response(int status, const std::string& body,
                                    const std::vector<std::pair<std::string, std::string>>& headers, long long length) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    // A `length` of 10 with a 4-byte body announces six bytes that never come.
    out += "Content-Length: " + std::to_string(length >= 0 ? length : static_cast<long long>(body.size())) + "\r\n\r\n";
    return out + body;
}

void RawHttpServer::serve() {
    while (true) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            continue;
        }
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(head);
        }
        // Called without the mutex, so a handler may itself call requests() or release().
        const std::string reply = handler_(head);
        std::size_t piece = 0;
        std::chrono::milliseconds delay{0};
        std::size_t hold_at = 0;
        {
            std::lock_guard lock(mutex_);
            piece = trickle_bytes_;
            delay = trickle_delay_;
            hold_at = hold_after_;
        }
        std::size_t sent = 0;
        bool held = false;
        while (sent < reply.size()) {
            if (hold_at && !held && sent >= hold_at) {
                held = true;
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return released_ || stopping_; });
            }
            std::size_t want = piece ? std::min(piece, reply.size() - sent) : reply.size() - sent;
            // Cuts the piece so that the pause falls exactly on hold_at: with pieces of 4 and a
            // hold at 10, the sends are at most 4, 4 and 2 bytes, then the wait.
            if (hold_at && !held) want = std::min(want, hold_at - sent);
            ssize_t n = ::send(fd, reply.data() + sent, want, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
            if (piece) std::this_thread::sleep_for(delay);
        }
        ::shutdown(fd, SHUT_WR);
        // Reads until the client closes, since closing with unread input could reset the
        // connection and lose the reply's tail.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fd);
    }
}

}  // namespace qvx::testing
