/*
 * Runs a scripted TLS WebSocket peer on one background thread with blocking calls. The thread
 * accepts a connection, serves it to its end in serve_one, appends what it recorded to the session
 * list and then accepts the next. The test's thread shares the script and the session list with
 * it, both guarded by one mutex, and a condition variable announces each ended session. A script
 * has to be set before the client connects, because it is copied when the connection starts.
 */
#include "support/websocket_server.hpp"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "support/test_certificate.hpp"

namespace qvx::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

struct WebSocketServer::Impl {
    std::shared_ptr<TestCertificate> certificate = TestCertificate::create();
    net::io_context ioc;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    mutable std::condition_variable ended;
    WebSocketScript script;
    std::vector<WebSocketSession> sessions;

    void serve_one(tcp::socket socket) {
        WebSocketSession session;
        WebSocketScript current;
        {
            std::lock_guard lock(mutex);
            // Working on a copy keeps the mutex free during network calls; a script set meanwhile
            // applies to the next connection.
            current = script;
        }
        // A failed handshake or a dropped connection ends up in the catch below, and the session
        // is still recorded with whatever was gathered, so it counts for wait_for_sessions.
        try {
            websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls);
            ws.next_layer().handshake(ssl::stream_base::server);
            beast::flat_buffer buffer;
            websocket::request_type request;
            // The upgrade request is read by hand so that its target and Host header can be
            // recorded; accept then answers this already parsed request.
            beast::http::read(ws.next_layer(), buffer, request);
            session.target = std::string(request.target());
            if (auto host = request.find(beast::http::field::host); host != request.end())
                session.host_header = std::string(host->value());
            ws.accept(request);
            auto send_replies = [&] {
                for (const auto& reply : current.replies) {
                    ws.text(true);
                    ws.write(net::buffer(reply));
                }
                if (current.close_after_replies) ws.close(websocket::close_code::normal);
            };
            bool replied = false;
            // An unset optional does not equal 0, so this runs for an explicit 0 and sends before
            // the first blocking read.
            if (current.reply_after_frames == std::size_t{0}) {
                send_replies();
                replied = true;
            }
            for (;;) {
                beast::flat_buffer frame;
                beast::error_code ec;
                ws.read(frame, ec);
                // This code means a close frame arrived; another error, such as a lost connection,
                // leaves client_closed false.
                if (ec == websocket::error::closed) {
                    session.client_closed = true;
                    break;
                }
                if (ec) break;
                session.frames.push_back(beast::buffers_to_string(frame.data()));
                // After the replies have gone out, later frames are still recorded but trigger
                // nothing.
                if (replied) continue;
                // With exceptions off, a frame that is not JSON comes back as discarded and does
                // not count as the last one.
                auto parsed = nlohmann::json::parse(session.frames.back(), nullptr, false);
                const bool last = !parsed.is_discarded() && parsed.contains("data") && parsed["data"].is_object() &&
                                  parsed["data"].value("status", -1) == 2;
                // {"data":{"status":2}} triggers the replies, and so does the third frame when
                // reply_after_frames is 3.
                if (last || current.reply_after_frames == session.frames.size()) {
                    send_replies();
                    replied = true;
                    if (current.close_after_replies) break;
                }
            }
        } catch (const std::exception&) {
        }
        {
            std::lock_guard lock(mutex);
            // The stream went out of scope with the try block, so the connection is already closed
            // when the session becomes visible.
            sessions.push_back(std::move(session));
        }
        ended.notify_all();
    }
};

WebSocketServer::WebSocketServer() : impl_(std::make_unique<Impl>()) {
    SSL_CTX_use_certificate(impl_->tls.native_handle(), impl_->certificate->certificate());
    SSL_CTX_use_PrivateKey(impl_->tls.native_handle(), impl_->certificate->private_key());
    // Port 0 lets the system choose a free port, which is read back after the bind.
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // The raw pointer stays valid because the destructor joins the thread before impl_ is
    // released.
    impl_->thread = std::thread([impl = impl_.get()] {
        while (!impl->stopping) {
            beast::error_code ec;
            tcp::socket socket(impl->ioc);
            impl->acceptor.accept(socket, ec);
            if (ec || impl->stopping) break;
            impl->serve_one(std::move(socket));
        }
    });
}

WebSocketServer::~WebSocketServer() {
    // Set before the wake-up connection, so that the loop sees the flag after accept and does not
    // serve that connection as a session.
    impl_->stopping = true;
    // Wakes the blocking accept with a connection of our own.
    try {
        net::io_context ioc;
        tcp::socket wake(ioc);
        wake.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    } catch (const std::exception&) {
    }
    if (impl_->thread.joinable()) impl_->thread.join();
}

void WebSocketServer::script(WebSocketScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->script = std::move(script);
}

std::string WebSocketServer::ca_pem() const { return impl_->certificate->certificate_pem(); }

std::vector<WebSocketSession> WebSocketServer::sessions() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sessions;
}

bool WebSocketServer::wait_for_sessions(std::size_t count) const {
    std::unique_lock lock(impl_->mutex);
    // The count covers sessions since the server started; enough finished ones return at once, and
    // a timeout returns false.
    return impl_->ended.wait_for(lock, std::chrono::seconds(30), [&] { return impl_->sessions.size() >= count; });
}

}  // namespace qvx::testing
