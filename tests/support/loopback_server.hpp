#pragma once
// HTTP and HTTPS servers on 127.0.0.1 for provider tests: each records the requests it gets
// and answers with scripted replies (plain bodies, chunked event streams, stalls).
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvx::testing {

struct RecordedPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // path and query as sent
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::vector<RecordedPart> parts;  // multipart/form-data parts in arrival order

    std::optional<std::string> header(const std::string& lower_name) const;
};

struct ScriptedReply {
    int status = 200;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When not empty the body is sent chunked, one piece after another.
    std::vector<std::string> chunks;
    std::chrono::milliseconds chunk_delay{0};
    // Keep the stream open after the last chunk until the server stops.
    bool hold_open = false;
    // Wait this long before answering (ends early when the server stops).
    std::chrono::milliseconds stall{0};

    static ScriptedReply json(std::string body, int status = 200);
    static ScriptedReply sse(std::vector<std::string> events, bool hold_open = false);
};

class LoopbackServer {
public:
    enum class Scheme { Http, Https };

    // `host` is the loopback address to listen on (127.0.0.2 stands for another origin).
    explicit LoopbackServer(Scheme scheme = Scheme::Http, std::string host = "127.0.0.1");
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Replies are used in order; the last one keeps answering. Without any: 200 "{}".
    void script(ScriptedReply reply);
    void script(std::vector<ScriptedReply> replies);
    // From now on only requests for this path (without the query) get the scripted replies;
    // every other path is answered 404.
    void answer_only_at(std::string path);

    int port() const { return port_; }
    std::string base_url() const;  // "http(s)://127.0.0.1:<port>"
    std::string url(const std::string& path) const { return base_url() + path; }
    // The PEM the client must trust (HTTPS servers only).
    std::string ca_pem() const;

    std::vector<RecordedRequest> requests() const;
    std::optional<RecordedRequest> last_request() const;
    // How many replies the server holds back now: stalling before their answer, or keeping
    // their stream open after its last chunk. A client that returned while this is still
    // above zero did not wait for the server to let go.
    int replies_held() const;
    // Ends every stall now and from now on: held replies are answered at once.
    void release_held();

    // A port on 127.0.0.1 that was bound and closed again: connecting to it is refused.
    static int closed_port();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    Scheme scheme_;
    std::string host_;
};

}  // namespace qvx::testing
