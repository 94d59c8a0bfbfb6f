// cpp-httplib as Debian builds it (libcpp-httplib, with TLS, zlib and brotli); the same
// switches as its pkg-config file so the classes match the library's.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <thread>

#include "support/test_certificate.hpp"

namespace qvx::testing {

namespace {
std::string lower(std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 127 may have.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

// The lookup is exact, so the name must be passed in lower case, as handle() stores it. If a
// header was sent more than once, one of its values is returned; read `headers` for all of them.
std::optional<std::string> RecordedRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

ScriptedReply ScriptedReply::json(std::string body, int status) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Each string goes out unchanged as one chunk, so it must carry its own "data:" prefix and blank
// line. With no events, `chunks` stays empty and handle() sends a plain empty body without looking
// at `hold_open`.
ScriptedReply ScriptedReply::sse(std::vector<std::string> events, bool hold_open) {
    ScriptedReply r;
    r.content_type = "text/event-stream";
    r.chunks = std::move(events);
    r.hold_open = hold_open;
    return r;
}

// State shared between the test's thread and the server's handler threads. `mutex` guards the
// flags, the replies, `only_path` and `recorded`; `held` is atomic and is read without it.
struct LoopbackServer::Impl {
    std::shared_ptr<TestCertificate> certificate;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;

    mutable std::mutex mutex;
    // Wakes both kinds of wait below, on stopping and on release; each wait decides by its own
    // predicate whether to end.
    std::condition_variable stopping_cv;
    bool stopping = false;
    bool released = false;  // stalls end at once
    std::deque<ScriptedReply> replies;
    std::optional<std::string> only_path;
    std::vector<RecordedRequest> recorded;
    std::atomic<int> held{0};

    // A wait that counts as a reply held back.
    bool hold(std::chrono::milliseconds d) {
        // Counted before the wait starts and taken back after it ends, so replies_held() covers
        // the whole stall. The result is true when the time ran out or the stall was released, and
        // false only when the server is stopping.
        ++held;
        bool on = true;
        {
            std::unique_lock lock(mutex);
            stopping_cv.wait_for(lock, d, [&] { return stopping || released; });
            on = !stopping;
        }
        --held;
        return on;
    }

    // Waits up to `d`; false when the server is stopping.
    bool wait(std::chrono::milliseconds d) {
        // The predicate looks at `stopping` alone, so release_held() wakes this wait but does not
        // end it: chunk delays and open streams carry on.
        std::unique_lock lock(mutex);
        return !stopping_cv.wait_for(lock, d, [&] { return stopping; });
    }

    ScriptedReply next_reply() {
        std::lock_guard lock(mutex);
        if (replies.empty()) return ScriptedReply::json("{}");
        ScriptedReply r = replies.front();
        // The last reply is never removed, which is why it is copied out above and not moved: with
        // A and B scripted, the requests get A, B, B and so on.
        if (replies.size() > 1) replies.pop_front();
        return r;
    }

    // Reads the body as it arrives; multipart parts are kept in the order they were sent.
    void handle_with_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::string body;
        std::vector<RecordedPart> parts;
        // For a multipart request the content ends up in `parts` and `body` stays empty; for
        // others it is the other way round.
        if (req.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& file) {
                    parts.push_back({file.name, file.filename, file.content_type, {}});
                    return true;
                },
                [&](const char* data, std::size_t length) {
                    // The header callback runs before the content of its part, so the last part is
                    // the current one. Content may arrive in several pieces and is therefore
                    // appended.
                    parts.back().content.append(data, length);
                    return true;
                });
        } else {
            reader([&](const char* data, std::size_t length) {
                body.append(data, length);
                return true;
            });
        }
        handle(req, res, std::move(body), std::move(parts));
    }

    // Records the request, picks its reply, then waits out the stall and fills in the response.
    void handle(const httplib::Request& req, httplib::Response& res, std::string body, std::vector<RecordedPart> parts) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        rec.target = req.target;
        for (const auto& [name, value] : req.headers) rec.headers.emplace(lower(name), value);
        rec.body = std::move(body);
        rec.parts = std::move(parts);
        {
            std::lock_guard lock(mutex);
            // Recorded before the reply is chosen or held back, so a test can already see a
            // request whose answer is still stalled.
            recorded.push_back(std::move(rec));
        }

        bool elsewhere = false;
        {
            std::lock_guard lock(mutex);
            elsewhere = only_path && req.path != *only_path;
        }
        // next_reply() is not called for another path, so a 404 uses up none of the scripted
        // replies.
        ScriptedReply reply = elsewhere ? ScriptedReply::json(R"({"error":"not found"})", 404) : next_reply();
        // On stopping, the handler returns without filling in the reply. A reply without a stall
        // skips hold() and is not counted as held.
        if (reply.stall.count() > 0 && !hold(reply.stall)) return;
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        if (reply.chunks.empty()) {
            res.set_content(reply.body, reply.content_type);
            return;
        }
        // The provider is called again for each chunk after handle() has returned, so its state
        // lives on the heap and is shared by the copies of the lambda.
        auto index = std::make_shared<std::size_t>(0);
        // A stream held open counts as held from just before its last chunk goes out (the
        // client may be done with it at once) until the provider is let go.
        struct HeldStream {
            std::atomic<int>& held;
            bool on = false;
            ~HeldStream() {
                if (on) --held;
            }
        };
        // The count goes down when the last copy of the provider is destroyed, however the stream
        // ended. The temporary it is copied from has `on` false, so its destructor leaves the
        // count alone.
        auto held_stream = std::make_shared<HeldStream>(HeldStream{held});
        res.set_chunked_content_provider(reply.content_type, [this, reply, index, held_stream](std::size_t,
                                                                                              httplib::DataSink& sink) {
            if (*index < reply.chunks.size()) {
                // The delay falls between chunks, not before the first one. Returning false breaks
                // off the stream.
                if (*index > 0 && reply.chunk_delay.count() > 0 && !wait(reply.chunk_delay)) return false;
                // With three chunks this is true at index 2, before that chunk is written.
                if (reply.hold_open && *index + 1 == reply.chunks.size() && !held_stream->on) {
                    held_stream->on = true;
                    ++held;
                }
                const std::string& chunk = reply.chunks[(*index)++];
                return sink.write(chunk.data(), chunk.size());
            }
            if (reply.hold_open) {
                // Keeps the stream open for at most 30 seconds, less if the server stops.
                // Returning false then ends it without the closing chunk, so the client sees a
                // broken stream and not a complete one.
                wait(std::chrono::milliseconds(30'000));
                return false;
            }
            // Sends the closing chunk that tells the client the body is complete.
            sink.done();
            return true;
        });
    }
};

LoopbackServer::LoopbackServer(Scheme scheme, std::string host)
    : impl_(std::make_unique<Impl>()), scheme_(scheme), host_(std::move(host)) {
    // Loopback traffic never goes through a proxy the environment may name.
    ::setenv("NO_PROXY", "127.0.0.1,127.0.0.2,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,127.0.0.2,localhost", 1);
    if (scheme == Scheme::Https) {
        impl_->certificate = TestCertificate::create();
        impl_->server = std::make_unique<httplib::SSLServer>(impl_->certificate->certificate(),
                                                             impl_->certificate->private_key());
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    // GET and DELETE pass on the body the library has already read. The handlers for POST, PUT and
    // PATCH get a reader instead, which lets handle_with_body() keep the multipart parts in order.
    auto plain = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res, req.body, {}); };
    auto with_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        impl_->handle_with_body(req, res, reader);
    };
    impl_->server->Get(".*", plain);
    impl_->server->Delete(".*", plain);
    impl_->server->Post(".*", with_body);
    impl_->server->Put(".*", with_body);
    impl_->server->Patch(".*", with_body);
    // Binding comes before the thread starts, so the port is known when the constructor returns,
    // and a failed bind throws while there is no thread to join.
    port_ = impl_->server->bind_to_any_port(host_);
    if (port_ <= 0) throw std::runtime_error("loopback server: bind failed");
    // The loop after this waits until the server is listening, so neither a request nor the
    // destructor's stop() can come too early.
    impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
    while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the mutex so that a handler about to wait cannot miss the notification.
        // Stalled handlers have to be woken before the join, because the listening thread ends
        // only after they have returned.
        impl_->stopping = true;
    }
    impl_->stopping_cv.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Drops whatever is left of an earlier script; a path set with answer_only_at() stays in force.
void LoopbackServer::script(ScriptedReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->replies.clear();
    impl_->replies.push_back(std::move(reply));
}

// An empty list brings back the default answer, 200 with "{}".
void LoopbackServer::script(std::vector<ScriptedReply> replies) {
    std::lock_guard lock(impl_->mutex);
    impl_->replies.assign(replies.begin(), replies.end());
}

void LoopbackServer::answer_only_at(std::string path) {
    std::lock_guard lock(impl_->mutex);
    impl_->only_path = std::move(path);
}

std::string LoopbackServer::base_url() const {
    return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_);
}

// Empty for a plain HTTP server, which has no certificate.
std::string LoopbackServer::ca_pem() const {
    return impl_->certificate ? impl_->certificate->certificate_pem() : std::string();
}

// Returns a copy made under the lock, so the caller can go through it while more requests arrive.
std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::optional<RecordedRequest> LoopbackServer::last_request() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->recorded.empty()) return std::nullopt;
    return impl_->recorded.back();
}

int LoopbackServer::replies_held() const { return impl_->held.load(); }

void LoopbackServer::release_held() {
    {
        std::lock_guard lock(impl_->mutex);
        // Never set back, so later stalls end at once as well; script() does not change that.
        impl_->released = true;
    }
    impl_->stopping_cv.notify_all();
}

int LoopbackServer::closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname() then writes the chosen number into
    // `addr`, in network byte order.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace qvx::testing
