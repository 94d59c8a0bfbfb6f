#pragma once
// A WebSocket server over TLS on 127.0.0.1 for the dictation adapter's tests: it takes
// one connection at a time, records the request target and every text frame, and sends
// its scripted replies once the client's last audio frame (status 2) has come, or after
// a set number of frames.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvx::testing {

struct WebSocketScript {
    std::vector<std::string> replies;  // text frames sent in order
    // Reply after this many frames even without a status 2 (0: at once after the handshake).
    std::optional<std::size_t> reply_after_frames;
    bool close_after_replies = false;  // send a close frame after the last reply
};

struct WebSocketSession {
    std::string target;  // path and query of the handshake
    std::optional<std::string> host_header;
    std::vector<std::string> frames;  // text frames from the client
    bool client_closed = false;       // the client sent a close frame
};

class WebSocketServer {
public:
    WebSocketServer();
    ~WebSocketServer();
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    void script(WebSocketScript script);
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string ca_pem() const;
    // Sessions that have ended, in order.
    std::vector<WebSocketSession> sessions() const;
    // Waits (bounded) until `count` sessions have ended.
    bool wait_for_sessions(std::size_t count) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace qvx::testing
