#pragma once
// An OpenAI-compatible speech-to-text server on loopback for the desktop tests: every
// POST /v1/audio/transcriptions is answered with transcript(n) (n counts the calls, so a
// stale answer cannot pass for a fresh one), and the uploaded file with its form fields is
// kept. Replies can be held back until the test releases them.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "loopback_http.hpp"

namespace qvx::desktop_test {

inline constexpr const char* kSpeechServerKey = "sk-speech-7c2d90e4a1b3";

struct SpeechUpload {
    std::string file;                           // the uploaded audio, as sent
    std::string file_name;
    std::string content_type;
    std::map<std::string, std::string> fields;  // the other form fields (model, language, prompt ...)
};

class SpeechAnswerServer {
public:
    SpeechAnswerServer() {
        http_.routes().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"object":"list","data":[{"id":"whisper-1"}]})", "application/json");
        });
        http_.routes().Post("/v1/audio/transcriptions", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Authorization") != std::string("Bearer ") + kSpeechServerKey) {
                res.status = 401;
                res.set_content(R"({"error":{"message":"Incorrect API key provided"}})", "application/json");
                return;
            }
            SpeechUpload upload;
            for (const auto& [name, part] : req.files) {
                if (name == "file") {
                    upload.file = part.content;
                    upload.file_name = part.filename;
                    upload.content_type = part.content_type;
                } else {
                    upload.fields[name] = part.content;
                }
            }
            int n = 0;
            {
                std::unique_lock lock(mutex_);
                uploads_.push_back(std::move(upload));
                n = ++calls_;
                changed_.notify_all();
                changed_.wait(lock, [this, n] { return !holding_ && held_call_ != n; });
            }
            res.set_content(nlohmann::json{{"text", transcript(n)}}.dump(), "application/json");
            ++answered_;
        });
        http_.start();
    }
    ~SpeechAnswerServer() {
        release_replies();
        http_.stop();
    }
    SpeechAnswerServer(const SpeechAnswerServer&) = delete;
    SpeechAnswerServer& operator=(const SpeechAnswerServer&) = delete;

    std::string endpoint() const { return http_.endpoint(); }
    // The answer to the n-th call.
    static std::string transcript(int n) { return "Dictated words number " + std::to_string(n) + "."; }

    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int answered() const { return answered_; }
    std::optional<SpeechUpload> upload(int n) const {  // 1-based, as the calls
        std::lock_guard lock(mutex_);
        if (n < 1 || n > static_cast<int>(uploads_.size())) return std::nullopt;
        return uploads_[static_cast<std::size_t>(n - 1)];
    }

    // Requests that arrive from now on wait until release_replies().
    void hold_replies() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    // Only the n-th call waits until release_replies(); the others are answered at once.
    void hold_call(int n) {
        std::lock_guard lock(mutex_);
        held_call_ = n;
    }
    void release_replies() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        held_call_ = 0;
        changed_.notify_all();
    }

private:
    LoopbackHttp http_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SpeechUpload> uploads_;
    int calls_ = 0;
    std::atomic<int> answered_{0};
    bool holding_ = false;
    int held_call_ = 0;
};

}  // namespace qvx::desktop_test
