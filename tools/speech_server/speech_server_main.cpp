// quorvalentix-speech-server: the local speech-to-text server. It speaks the interface the
// program's speech server manager drives: the command line (--model, --port, --host,
// --threads and the fixed tail), GET /health (503 while the model loads, then 200
// {"status":"ok"}) and POST /inference with a multipart "file" part holding a WAV file,
// answering {"text": ...} or plain text. It recognises US English with pocketsphinx,
// decoding each upload as one utterance, and listens on the loopback interface only.
#include <httplib.h>
#include <pocketsphinx.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "speech_request.hpp"

namespace {

namespace sp = qvx::tools::speech_server;

// 67,108,864 bytes. The same limit is applied to the declared length before routing, to the
// library's own payload check and to the bytes counted while the form is read, so change it here
// only; the 413 texts spell out 64 MiB by hand and must follow.
constexpr std::size_t kMaxUploadBytes = 64u * 1024u * 1024u;

struct Options {
    std::string model;
    std::string host = "127.0.0.1";
    int port = 8080;
    // Sizes the HTTP worker pool; the recogniser is not told about it.
    int threads = 4;
};

// Exits with status 2 and does not return, so callers carry on as if the argument were good.
// Failures after parsing exit with 1.
void usage_error(const std::string& message) {
    std::fprintf(stderr, "error: %s\n", message.c_str());
    std::exit(2);
}

// Takes a whole decimal number within low..high and leaves out untouched on failure. "80x" fails
// because end stops at the x, and "" fails because end never moves. A number too big for long is
// clamped by strtol to its limits, which lie outside the ranges used here.
bool parse_int(const char* text, int low, int high, int& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!end || *end || end == text || v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

Options parse_options(int argc, char** argv) {
    Options o;
    o.model = std::string(QVX_POCKETSPHINX_MODELDIR) + "/en-us";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the following argument by advancing i, so the loop's own ++i lands on the next
        // option. Call it once per option that takes a value.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage_error("missing value for " + a);
            return argv[++i];
        };
        if (a == "--model" || a == "-m") o.model = value();
        else if (a == "--host") o.host = value();
        else if (a == "--port") { if (!parse_int(value(), 1, 65535, o.port)) usage_error("bad --port"); }
        else if (a == "--threads" || a == "-t") { if (!parse_int(value(), 1, 256, o.threads)) usage_error("bad --threads"); }
        // Accepted for the whisper.cpp command line; the recogniser has no use for them.
        else if (a == "--language" || a == "-l" || a == "--beam-size" || a == "-bs") (void)value();
        else if (a == "--split-on-word" || a == "-sow") {}
        else usage_error("unknown argument: " + a);
    }
    // Audio sent here is the user's voice: never listen beyond this machine.
    if (o.host != "127.0.0.1" && o.host != "localhost" && o.host != "::1")
        usage_error("refusing to listen on " + o.host + ": only the loopback interface is served");
    return o;
}

// Owns one decoder, which is loaded once and then shared by the HTTP workers. load() does not take
// the mutex: main's ready flag is what keeps decode() away until loading has succeeded.
class Recognizer {
public:
    bool load(const std::string& folder) {
        namespace fs = std::filesystem;
        const std::string hmm = folder + "/en-us", lm = folder + "/en-us.lm.bin", dict = folder + "/cmudict-en-us.dict";
        std::error_code ec;
        // The error_code overloads make an unreadable path count as missing instead of throwing
        // out of the loader thread.
        if (!fs::is_directory(hmm, ec) || !fs::exists(lm, ec) || !fs::exists(dict, ec)) {
            std::fprintf(stderr, "error: no recogniser model in %s\n", folder.c_str());
            return false;
        }
        // The arguments are a variadic list of C strings, so the closing nullptr is required. TRUE
        // asks for strict parsing, where an unknown option fails the call. The library's log goes
        // to /dev/null, leaving stderr to this program's own messages.
        config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                              "-logfn", "/dev/null", nullptr);
        if (!config_) return false;
        decoder_ = ps_init(config_);
        return decoder_ != nullptr;
    }
    // The decoder goes before the configuration it was built from. Either may be null when load()
    // failed or never ran.
    ~Recognizer() {
        if (decoder_) ps_free(decoder_);
        if (config_) cmd_ln_free_r(config_);
    }
    std::string decode(const std::vector<std::int16_t>& pcm) {
        // The decoder holds the state of one utterance, so start, process, end and reading the
        // result must run as one unit. Concurrent uploads therefore wait here and are decoded one
        // after another.
        std::lock_guard lock(mutex_);
        if (pcm.empty()) return "";
        ps_start_utt(decoder_);
        // The last two flags are no_search off and full_utt on: search while processing, and treat
        // this buffer as the whole utterance.
        ps_process_raw(decoder_, pcm.data(), pcm.size(), FALSE, TRUE);
        ps_end_utt(decoder_);
        int32 score = 0;
        const char* hyp = ps_get_hyp(decoder_, &score);
        // The text belongs to the decoder, so it is copied into the returned string while the lock
        // is still held. No hypothesis gives an empty string, not an error.
        return hyp ? hyp : "";
    }

private:
    cmd_ln_t* config_ = nullptr;
    ps_decoder_t* decoder_ = nullptr;
    std::mutex mutex_;
};

std::string json_escape(const std::string& s) {
    std::string out;
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fall into the control
    // character branch; they pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

void error_reply(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content("{\"error\":\"" + json_escape(message) + "\"}", "application/json");
}

}  // namespace

int main(int argc, char** argv) {
    // End with the program that started us. The check after prctl closes the race with a
    // parent that died before it.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return 1;

    const Options options = parse_options(argc, argv);
    Recognizer recognizer;
    std::atomic<bool> ready{false};

    httplib::Server server;
    server.set_payload_max_length(kMaxUploadBytes);
    // At least two workers even with --threads 1, so a single decode does not occupy the whole
    // pool and /health can still be answered. The server takes ownership of the pool.
    server.new_task_queue = [&] { return new httplib::ThreadPool(static_cast<std::size_t>(std::max(2, options.threads))); };

    // A body beyond the limit is refused by its declared length before any of it is read.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        const std::string length = req.get_header_value("Content-Length");
        // A chunked body declares no length; it goes on to the handler, which counts the bytes as
        // they arrive.
        if (length.empty()) return httplib::Server::HandlerResponse::Unhandled;
        char* end = nullptr;
        const unsigned long long declared = std::strtoull(length.c_str(), &end, 10);
        // The whole header must be a number: 67108864 passes, while 67108865 and "12x" get the
        // 413. Eighteen digits always fit in unsigned long long.
        if (end && *end == '\0' && length.size() <= 18 && declared <= kMaxUploadBytes)
            return httplib::Server::HandlerResponse::Unhandled;
        error_reply(res, 413, "the upload is larger than 64 MiB");
        return httplib::Server::HandlerResponse::Handled;
    });

    server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
        if (!ready) {
            res.status = 503;
            res.set_content("{\"status\":\"loading model\"}", "application/json");
            return;
        }
        res.set_content("{\"status\":\"ok\"}", "application/json");
    });

    server.Post("/inference", [&](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
        std::vector<sp::FormPart> parts;
        std::size_t received = 0;
        bool too_large = false, too_many = false;
        auto count = [&](std::size_t length) {
            received += length;
            // Exactly the limit is still accepted. Returning false stops the reader, and the flag
            // tells the handler why.
            too_large = received > kMaxUploadBytes;
            return !too_large;
        };
        if (req.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& header) {
                    // Tested before adding, so the 65th part header stops the reading.
                    too_many = parts.size() >= 64;
                    if (too_many) return false;
                    parts.push_back({header.name, header.filename.empty() ? std::nullopt : std::optional(header.filename),
                                     header.content_type, {}});
                    return true;
                },
                [&](const char* data, std::size_t length) {
                    if (!count(length) || parts.empty()) return false;
                    // Content arrives in pieces after its part's header, so each piece belongs to
                    // the last part added.
                    parts.back().body.append(data, length);
                    return true;
                });
        } else {
            // Another kind of body is read and dropped; parts stays empty and read_inference_form
            // refuses the form for lacking a "file" part.
            reader([&](const char*, std::size_t length) { return count(length); });
        }
        if (too_large) return error_reply(res, 413, "the upload is larger than 64 MiB");
        if (too_many) return error_reply(res, 400, "the form has more than 64 parts");
        // Checked after the body is read, so an upload that began during loading is served if the
        // model is ready by now. Seeing true here also makes the decoder set up by the loader
        // thread visible to this one.
        if (!ready) {
            res.status = 503;
            res.set_content("{\"status\":\"loading model\"}", "application/json");
            return;
        }
        auto form = sp::read_inference_form(parts);
        if (auto* refusal = std::get_if<sp::FormRefusal>(&form)) return error_reply(res, refusal->status, refusal->message);
        // The wav field is a view into a body in parts, so parts must stay alive and unmodified
        // until the audio has been read.
        const auto& fields = std::get<sp::InferenceForm>(form);
        auto audio = sp::read_wav_for_recognizer(fields.wav);
        if (auto* error = std::get_if<sp::WavError>(&audio))
            return error_reply(res, 400, "failed to read audio data: " + error->message);
        std::string text = recognizer.decode(std::get<sp::Pcm16k>(audio).samples);
        if (fields.text_reply) {
            res.set_content(text + "\n", "text/plain; charset=utf-8");
        } else {
            res.set_content("{\"text\":\"" + json_escape(text) + "\"}", "application/json");
        }
    });

    // Binding comes before loading, so a port already in use ends the program without the cost of
    // loading a model.
    if (!server.bind_to_port(options.host, options.port)) {
        std::fprintf(stderr, "error: cannot listen on %s:%d\n", options.host.c_str(), options.port);
        return 1;
    }
    std::thread loader([&] {
        if (!recognizer.load(options.model)) {
            std::fprintf(stderr, "error: failed to load the model from %s\n", options.model.c_str());
            // Ends the whole process from this thread without running destructors, since the main
            // thread may be serving requests by then.
            std::_Exit(1);
        }
        // Set only once load() has returned true; from here on handlers may call decode().
        ready = true;
        std::fprintf(stderr, "model loaded, listening on %s:%d\n", options.host.c_str(), options.port);
    });
    loader.detach();
    // Blocks while serving, alongside the loader, which is how /health can answer 503 before the
    // model is ready.
    server.listen_after_bind();
    return 0;
}
