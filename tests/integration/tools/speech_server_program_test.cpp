// The speech server program as its own process: readiness, recognition of real speech,
// the refusals of bad uploads, and its end when the process that started it dies.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/speech_server_support.hpp"
#include "support/temp_dir.hpp"

namespace qvx::tools::speech_server {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

// One server process is started for the whole suite and shared by its tests, because loading the
// model takes time. The tests therefore only send requests and leave the process running.
class SpeechServerProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The server closes on a refused upload while the client still sends.
        std::signal(SIGPIPE, SIG_IGN);
        // The port is picked before the start because the program receives it as an argument.
        port_ = testing::free_loopback_port();
        pid_ = testing::spawn_program({QVX_SPEECH_SERVER_PATH, "--model", QVX_POCKETSPHINX_MODELDIR "/en-us", "--port",
                                       std::to_string(port_), "--host", "127.0.0.1", "--split-on-word", "--language",
                                       "auto", "--beam-size", "5", "--threads", "2"});
        // Polling begins right after the start. The answers are kept, since the loading phase is
        // over by the time the first test runs.
        statuses_ = testing::health_until_ok(port_, 60s);
    }
    static void TearDownTestSuite() { testing::stop_program(pid_); }

    // Sends one multipart upload through a client of its own. An empty `format` leaves the
    // `response_format` field out, which gives the server's default answer, read as JSON by
    // `transcribe`.
    static httplib::Result post_file(const std::string& name, const std::string& bytes, const std::string& format = "") {
        httplib::Client client("127.0.0.1", port_);
        // Recognition runs before the answer is sent, so the client waits up to 60 seconds for it.
        client.set_read_timeout(60, 0);
        httplib::MultipartFormDataItems items{{name, bytes, "speech.wav", "audio/wav"}};
        if (!format.empty()) items.push_back({"response_format", format, "", ""});
        return client.Post("/inference", items);
    }
    static std::string transcribe(const std::string& wav) {
        auto res = post_file("file", wav);
        // A failed request becomes a text that matches no spoken words, so the word count of the
        // calling test fails and can show it.
        if (!res || res->status != 200) return "<failed>";
        return nlohmann::json::parse(res->body).at("text").get<std::string>();
    }

    static inline int port_ = 0;
    static inline pid_t pid_ = -1;
    // The result of each health probe in order; 0 marks a probe that got no answer.
    static inline std::vector<int> statuses_;
};

TEST_F(SpeechServerProgram, AnswersLoadingUntilTheModelIsReadyThenOk) {
    ASSERT_FALSE(statuses_.empty());
    // Probes sent before the server listened are skipped, so the check applies to its first real
    // answer.
    auto answered = std::find_if(statuses_.begin(), statuses_.end(), [](int s) { return s != 0; });
    ASSERT_NE(answered, statuses_.end());
    EXPECT_EQ(*answered, 503) << "the first answer comes while the model loads";
    EXPECT_EQ(statuses_.back(), 200);
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(nlohmann::json::parse(res->body), nlohmann::json({{"status", "ok"}}));
}

TEST_F(SpeechServerProgram, TranscribesFliteSpeechWithAtMostOneWordWrong) {
    TempDir dir;
    auto wav = testing::flite_wav("hello world this is a test", dir.path());
    ASSERT_FALSE(wav.empty());
    const std::string heard = transcribe(wav);
    EXPECT_LE(testing::word_errors("hello world this is a test", heard), 1u) << heard;

    // The same speech again as plain text: here the body itself is the transcript, with no JSON
    // around it.
    auto res = post_file("file", wav, "text");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Searched for rather than compared, because the header may carry a charset after the type.
    EXPECT_NE(res->get_header_value("Content-Type").find("text/plain"), std::string::npos);
    EXPECT_LE(testing::word_errors("hello world this is a test", res->body), 1u) << res->body;
}

TEST_F(SpeechServerProgram, TranscribesTheLibrivoxUtterancesWithinThirtyFivePercentWordErrors) {
    auto corpus = testing::librivox_utterances();
    // Without this check a missing corpus would leave zero words to divide by below.
    ASSERT_EQ(corpus.size(), 5u);
    std::size_t errors = 0, words = 0;
    for (const auto& [wav, reference] : corpus) {
        std::string heard = transcribe(read_file(wav));
        errors += testing::word_errors(reference, heard);
        words += testing::split_words(reference).size();
    }
    // Errors and words are summed over all utterances before dividing, so a long one weighs more
    // than a short one. With 100 reference words, 35 errors pass and 36 fail.
    const double wer = static_cast<double>(errors) / static_cast<double>(words);
    std::printf("[ speech ] librivox word error rate %.1f %% (%zu of %zu words)\n", wer * 100, errors, words);
    EXPECT_LE(wer, 0.35);
}

TEST_F(SpeechServerProgram, ConvertsOtherRatesAndChannelCounts) {
    TempDir dir;
    // The speech is made at 44,100 Hz with two channels and must be recognised as well as the
    // default form, with at most one wrong word.
    auto wav = testing::flite_wav("hello world this is a test", dir.path(), {"-r", "44100", "-c", "2"});
    ASSERT_FALSE(wav.empty());
    EXPECT_LE(testing::word_errors("hello world this is a test", transcribe(wav)), 1u);
}

TEST_F(SpeechServerProgram, RefusesUploadsItCannotRead) {
    {
        httplib::Client client("127.0.0.1", port_);
        // The upload is complete, but its field is called "audio", so the server finds no "file".
        httplib::MultipartFormDataItems items{{"audio", "RIFF", "a.wav", "audio/wav"}};
        auto res = client.Post("/inference", items);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(nlohmann::json::parse(res->body), nlohmann::json({{"error", "no 'file' field in the request"}}));
    }
    {
        // The field name and the declared type are right here; the refusal comes from the bytes,
        // which lack the WAVE header.
        auto res = post_file("file", "just some words in a text file\n");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(nlohmann::json::parse(res->body).at("error"),
                  "failed to read audio data: the file is not a WAV file (no RIFF/WAVE header)");
    }
    {
        TempDir dir;
        // The audio is valid, so the 400 can only come from the unsupported "srt" format.
        auto res = post_file("file", testing::flite_wav("hello", dir.path()), "srt");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
    }
    {
        // An upload that declares more than the limit is answered before its body is read.
        const std::string head =
            "POST /inference HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
            "Content-Length: " + std::to_string(65u * 1024u * 1024u) + "\r\n\r\n";
        // Only the header block is sent. A server waiting for the 65 MiB would not reply, so an
        // answer shows that the declared length decided. Twelve characters cover the protocol
        // version and the status code.
        EXPECT_EQ(testing::raw_exchange(port_, head).substr(0, 12), "HTTP/1.1 413");
    }
}

TEST(SpeechServerProgramLife, RefusesToListenBeyondLoopback) {
    auto result = testing::run_program({QVX_SPEECH_SERVER_PATH, "--host", "0.0.0.0", "--port", "18177"}, 10s);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.output.find("only the loopback interface"), std::string::npos) << result.output;
}

TEST(SpeechServerProgramLife, EndsWhenTheProcessThatStartedItIsKilled) {
    const int port = testing::free_loopback_port();
    // A shell starts the server and stays as its parent; killing the shell must end the server.
    const std::string script = "\"$0\" --port " + std::to_string(port) + " & echo $! >&3; wait";
    // Carries the server's process id from the shell to this test.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // With `sh -c`, the argument after the script becomes `$0`, here the server's path, and the
    // quotes keep it one word. The script reports the id in `$!` on descriptor 3, then `wait`
    // keeps the shell alive as the parent.
    pid_t shell = testing::spawn_program({"/bin/sh", "-c", script, QVX_SPEECH_SERVER_PATH}, pipe_fds[1]);
    ::close(pipe_fds[1]);
    // This process has closed its write end, so the read below meets end of file, and does not
    // hang, if the shell dies without writing.
    std::string line;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe_fds[0]);
    // `stol` throws on an empty line, so a missing id fails the test here.
    const pid_t server = static_cast<pid_t>(std::stol(line));
    // The shell is killed only after the server has answered, so that a running server is tested
    // and not one still starting.
    ASSERT_FALSE(testing::health_until_ok(port, 60s).empty());
    ASSERT_EQ(::kill(shell, SIGKILL), 0);
    ::waitpid(shell, nullptr, 0);
    // The server is a grandchild of this process, so `waitpid` cannot be used on it; its
    // disappearance has to be polled for.
    EXPECT_TRUE(testing::wait_until_gone(server, 60s)) << "the server outlived its parent";
}

}  // namespace
}  // namespace qvx::tools::speech_server
