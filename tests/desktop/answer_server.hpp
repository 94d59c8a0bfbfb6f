#pragma once
// An OpenAI-compatible chat server on loopback for the desktop tests: it accepts one
// key, answers every chat completion with reply(n) (n counts the calls, so a stale
// answer cannot pass for a fresh one) after an optional delay, keeps the request bodies
// it was sent, and can hold its replies back until the test releases them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "loopback_http.hpp"

namespace qvx::desktop_test {

inline constexpr const char* kLoopbackKey = "sk-road-4e1b77c0d9a2";

class AnswerServer {
public:
    using Reply = std::function<std::string(int n)>;

    // Accepts kLoopbackKey and answers with answer(n) unless given another reply.
    explicit AnswerServer(std::chrono::milliseconds delay = std::chrono::milliseconds(0), Reply reply = {})
        : AnswerServer(kLoopbackKey, delay, reply ? std::move(reply) : Reply(&AnswerServer::answer)) {}

    AnswerServer(std::string key, std::chrono::milliseconds delay, Reply reply)
        : key_(std::move(key)), reply_(std::move(reply)) {
        http_.routes().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"object":"list","data":[{"id":"loop-model"}]})", "application/json");
        });
        http_.routes().Post("/v1/chat/completions", [this, delay](const httplib::Request& req, httplib::Response& res) {
            std::this_thread::sleep_for(delay);
            {
                std::lock_guard lock(mutex_);
                bodies_.push_back(req.body);
            }
            if (req.get_header_value("Authorization") != "Bearer " + key_) {
                res.status = 401;
                res.set_content(R"({"error":{"message":"Incorrect API key provided"}})", "application/json");
                return;
            }
            const int n = ++calls_;
            {
                std::unique_lock lock(mutex_);
                released_.wait(lock, [this] { return !holding_; });
            }
            nlohmann::json body = {
                {"choices", nlohmann::json::array({{{"index", 0},
                                                    {"message", {{"role", "assistant"}, {"content", reply_(n)}}},
                                                    {"finish_reason", "stop"}}})},
                {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 4}, {"total_tokens", 9}}}};
            res.set_content(body.dump(), "application/json");
            ++answered_;
        });
        http_.start();
    }
    ~AnswerServer() {
        release_replies();
        http_.stop();
    }
    AnswerServer(const AnswerServer&) = delete;
    AnswerServer& operator=(const AnswerServer&) = delete;

    std::string endpoint() const { return http_.endpoint(); }
    // Requests that arrived (counted before a held reply goes out) and replies sent.
    int calls() const { return calls_; }
    int answered() const { return answered_; }
    // What the n-th call is answered with.
    std::string reply(int n) const { return reply_(n); }
    // The default answer: "Corrected text #n".
    static std::string answer(int n) { return "Corrected text #" + std::to_string(n); }

    // Requests that arrive from now on wait until release_replies().
    void hold_replies() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release_replies() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        released_.notify_all();
    }
    // The bodies of every chat request so far, oldest first.
    std::vector<std::string> bodies() const {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

private:
    std::string key_;
    Reply reply_;
    LoopbackHttp http_;
    std::atomic<int> calls_{0};
    std::atomic<int> answered_{0};
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool holding_ = false;
    std::vector<std::string> bodies_;
};

}  // namespace qvx::desktop_test
