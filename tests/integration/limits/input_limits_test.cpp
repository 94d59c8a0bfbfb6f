// Every reader of outside input stops at an explicit limit with its own error text, and
// holds no more memory than that limit allows. Memory is measured (the peak of the
// resident set above what it was before the read) and printed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json/node.hpp"
#include "core/json/outside_json.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"
#include "infrastructure/providers/http_client.hpp"
#include "infrastructure/providers/openai_compatible.hpp"
#include "infrastructure/providers/sse_parser.hpp"
#include "support/locale_test_support.hpp"
#include "support/temp_dir.hpp"

namespace qvx {
namespace {

using infrastructure::providers::EndpointUrl;
using infrastructure::providers::HttpClient;
using infrastructure::providers::HttpRequest;
using infrastructure::providers::SseParser;

// The type is `std::size_t`, so products such as `1024 * kMiB` are computed in that type and not
// in `int`.
constexpr std::size_t kMiB = 1024 * 1024;

// "VmRSS" or "VmHWM" of /proc/self/status, in KiB.
long status_kib(const std::string& field) {
    // The kernel builds this text when it is read, so each call opens the file anew to get current
    // figures.
    std::ifstream status("/proc/self/status");
    std::string line;
    // `rfind` with position 0 matches only at the start of the line. For "VmRSS:     5120 kB" the
    // parse starts behind the colon; `atol` skips the blanks and stops at " kB", giving 5120.
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    // 0 stands for a file that could not be opened or a field that is not there, so a caller
    // cannot tell it from a real zero.
    return 0;
}

// Couples the outcome of one run with its memory cost: tests assert on the text, while the memory
// figure is only printed.
struct Measured {
    std::string result;  // what `run` returned
    // The peak after the run minus the resident size before it. Memory that the run has already
    // freed still counts, because the peak does not fall again.
    long peak_growth_kib = 0;
};

// Runs `run` and measures the peak of the resident memory above what it was at the start
// (the peak is reset first through /proc/self/clear_refs).
Measured measured(const std::function<std::string()>& run) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // The temporary stream above is destroyed at the end of its statement, which flushes the 5, so
    // the reset has happened before this baseline is read. Without it, a higher peak left by an
    // earlier test would be charged to this run.
    const long before = status_kib("VmRSS");
    Measured out;
    out.result = run();
    out.peak_growth_kib = status_kib("VmHWM") - before;
    return out;
}

// `input_bytes` is the amount offered or claimed, which can be far more than was really read. The
// growth is in KiB, hence the division by 1024 alone.
void print_memory(const std::string& what, const Measured& m, std::size_t input_bytes) {
    std::printf("[ InputLimits ] %s: input %.1f MiB, peak memory above the start %.1f MiB\n", what.c_str(),
                static_cast<double>(input_bytes) / kMiB, static_cast<double>(m.peak_growth_kib) / 1024.0);
}

// ---- the strict JSON reader ----

TEST(InputLimits, JsonReaderStopsAtDepthAndValueCount) {
    constexpr std::size_t kSize = 100 * kMiB;
    struct Case {
        std::string name;
        // A function rather than a string, so that a 100 MiB text exists only while its own case
        // runs.
        std::function<std::string()> text;
        std::string error;
    };
    // The 128th opening bracket stands in column 128, so 127 levels are accepted and the next one
    // is refused.
    const std::vector<Case> cases{
        {"100 MiB of nested arrays", [] { return std::string(kSize, '['); },
         "recursion limit exceeded at line 1 column 128"},
        {"100 MiB of empty arrays in one array",
         [] {
             // In this text the k-th inner array opens at column 3k - 1: 2, 5, 8 and so on. Column
             // 2999999 is therefore the opening of inner array 1,000,000, which is value 1,000,001
             // once the outer array is counted.
             std::string s = "[";
             while (s.size() < kSize) s += "[],";
             // A last element without a comma and the closing bracket make the text well-formed,
             // so only the value count can be the reason for refusing it.
             s += "[]]";
             return s;
         },
         "too many values at line 1 column 2999999"},
    };
    for (const auto& c : cases) {
        auto m = measured([&] {
            // Built inside the measured function, so the 100 MiB of the text are part of the
            // printed growth.
            const std::string text = c.text();
            auto doc = json::parse(text);
            return doc ? std::string("parsed") : doc.error();
        });
        EXPECT_EQ(m.result, c.error) << c.name;
        print_memory(c.name + " (the text itself included)", m, kSize);
    }
}

TEST(InputLimits, OutsideJsonIsBoundedInDepthAndValues) {
    struct Case {
        std::string text;
        bool parses;
    };
    // The loop and the last "0]" give 1,000,002 zeros in one array: valid JSON of depth one that
    // can fail only by its number of values.
    std::string flat = "[";
    for (int i = 0; i < 1'000'001; ++i) flat += "0,";
    flat += "0]";
    // 127 and 128 levels sit on both sides of the depth limit. The unclosed 10 MiB case and the
    // one nested below an object key must be refused as well, and the last case shows that an
    // ordinary reply still parses.
    const std::vector<Case> cases{
        {std::string(127, '[') + std::string(127, ']'), true},
        {std::string(128, '[') + std::string(128, ']'), false},
        {std::string(10 * kMiB, '['), false},
        {"{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", false},
        {flat, false},
        {"{\"choices\":[{\"message\":{\"content\":\"x\"}}]}", true},
    };
    for (const auto& c : cases) {
        // A refusal shows as a discarded value, not as an exception. The message quotes just the
        // first 60 characters, since some texts are megabytes long.
        EXPECT_EQ(!json::parse_outside_json(c.text).is_discarded(), c.parses) << c.text.substr(0, 60);
    }
}

// ---- stored files ----

TEST(InputLimits, StoreFilesAreRefusedByTheirSizeBeforeReading) {
    testing::TempDir dir;
    struct Case {
        std::uintmax_t size;
        std::uintmax_t limit;
        bool refused;
    };
    using infrastructure::catalogs::kMaxChatHistoryFileBytes;
    using infrastructure::catalogs::kMaxStoreFileBytes;
    // Each limit is tried at its exact value, which is still read, and at one byte more, which is
    // refused.
    const std::vector<Case> cases{
        {kMaxStoreFileBytes, kMaxStoreFileBytes, false},
        {kMaxStoreFileBytes + 1, kMaxStoreFileBytes, true},
        {kMaxChatHistoryFileBytes, kMaxChatHistoryFileBytes, false},
        {kMaxChatHistoryFileBytes + 1, kMaxChatHistoryFileBytes, true},
        {10ull * 1024 * kMiB, kMaxStoreFileBytes, true},  // 10 GiB, sparse
    };
    const auto path = dir / "store.json";
    for (const auto& c : cases) {
        // `resize_file` needs an existing file, so each case starts from a new, empty one that is
        // closed again before it is resized.
        std::filesystem::remove(path);
        { std::ofstream(path, std::ios::binary); }
        std::filesystem::resize_file(path, c.size);  // sparse: no disk space used
        auto m = measured([&] {
            // Success is turned into "read <bytes>", so the checks below also show that a file at
            // its limit comes back whole.
            auto read = infrastructure::catalogs::read_store_file(path, c.limit);
            return read ? "read " + std::to_string(read->contents.size()) : read.error();
        });
        if (c.refused) {
            EXPECT_EQ(m.result, "file too large (" + std::to_string(c.size) + " bytes, max " +
                                    std::to_string(c.limit) + " bytes)");
            print_memory("a store file above its limit", m, c.size);
        } else {
            EXPECT_EQ(m.result, "read " + std::to_string(c.size));
        }
    }
}

TEST(InputLimits, AnOversizedConnectionsFileIsBackedUpNotRead) {
    testing::TempDir dir;
    const auto path = dir / "connections.json";
    { std::ofstream(path, std::ios::binary); }
    // One byte above the limit is enough: the load then yields an empty catalog, and a backup lies
    // beside the original name.
    std::filesystem::resize_file(path, infrastructure::catalogs::kMaxStoreFileBytes + 1);
    auto load = infrastructure::catalogs::load_connection_catalog(path);
    EXPECT_EQ(load.state, infrastructure::catalogs::FileState::Recovered);
    EXPECT_TRUE(load.catalog.connections.empty());
    EXPECT_TRUE(std::filesystem::exists(dir / "connections.json.bak"));
}

// ---- server-sent events ----

TEST(InputLimits, EndlessSseLineStopsAtTheLineLimit) {
    constexpr std::size_t kGiB = 1024 * kMiB;
    auto m = measured([] {
        // Both callbacks return true, so they never ask for a stop; the loop ends through the
        // parser's own limit or after 1 GiB.
        SseParser parser([](std::string_view) { return true; }, [](const auto&) { return true; });
        const std::string piece(64 * 1024, 'a');
        std::size_t fed = 0;
        while (fed < kGiB && !parser.stopped()) {
            parser.feed(piece);
            fed += piece.size();
        }
        // Sixteen pieces of 64 KiB make exactly 1,048,576 bytes, which is still allowed. The
        // seventeenth goes over, and 17 * 64 = 1088 KiB.
        return parser.error().value_or("no error") + " after " + std::to_string(fed / 1024) + " KiB";
    });
    EXPECT_EQ(m.result, "SSE line exceeds 1048576 bytes after 1088 KiB");
    print_memory("an SSE stream with no line break (1 GiB offered)", m, 1088 * 1024);
}

TEST(InputLimits, EndlessSseEventStopsAtTheEventLimit) {
    SseParser parser([](std::string_view) { return true; }, [](const auto&) { return true; },
                     {.max_line_bytes = 1024, .max_event_bytes = 64 * 1024});
    // A line is 1,006 characters before its break and so stays below the 1,024 set above. No blank
    // line follows to end the event, which therefore keeps growing.
    const std::string line = "data: " + std::string(1000, 'x') + "\n";
    int lines = 0;
    while (!parser.stopped() && lines < 1000) {
        parser.feed(line);
        ++lines;
    }
    EXPECT_EQ(parser.error(), "SSE event exceeds 65536 bytes");
    // With 1,000 characters of data per line, 65 lines hold 65,000 and fit into 65,536; the 66th
    // brings 66,000.
    EXPECT_EQ(lines, 66);
}

// ---- HTTP replies, from a real server on 127.0.0.1 ----

class HttpLimits : public ::testing::Test {
protected:
    void SetUp() override {
        // Binding comes before the thread starts, so the port is known here and `url()` can use
        // it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        // `listen_after_bind` blocks until `stop()` is called, hence a thread of its own.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void TearDown() override {
        // This makes `listen_after_bind` return; joining first would wait forever.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // One chat call of the OpenAI-compatible adapter against the server: the reply or its error text.
    std::string chat_reply() const {
        infrastructure::providers::OpenAiCompatProvider provider;
        domain::ProviderConfig config;
        config.model = "m";
        config.api_key = "k";
        config.endpoint = url("/v1");
        auto reply = provider.chat({{"user", "Hi", "", {}, {}}}, config);
        // The prefix keeps a successful reply from being mistaken for an error text in the
        // comparisons.
        return reply ? "reply: " + reply->text : reply.error().message;
    }

    // Sends at most this much of any endless answer, so the server stops by itself.
    static constexpr std::size_t kServerCap = 64 * kMiB;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    qvx::test::EnglishLocaleGuard english_;
};

TEST_F(HttpLimits, AClaimedGibibyteIsRefusedAtTheHeader) {
    // Written on a server thread and shared by both requests of this test, so the cap applies to
    // their sum.
    std::atomic<std::size_t> sent{0};
    server_.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        // The length given here becomes the Content-Length header, while the provider hands out
        // the body piece by piece.
        res.set_content_provider(1024 * kMiB, "application/json",
                                 [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     const std::string piece(64 * 1024, ' ');
                                     // Returning false aborts the answer, either at the cap or
                                     // when the client has closed the connection.
                                     if (sent >= kServerCap || !sink.write(piece.data(), piece.size())) return false;
                                     sent += piece.size();
                                     return true;
                                 });
    });
    // The HTTP client itself: nothing of the body is kept.
    auto url = EndpointUrl::parse(this->url("/v1/chat/completions"));
    ASSERT_TRUE(url);
    HttpRequest request(*url);
    request.max_body_bytes = 10 * kMiB;
    auto response = HttpClient().send(request);
    ASSERT_TRUE(response) << response.error().describe();
    // Going over the limit is not an error at this level: the response arrives with its status and
    // this flag, and the adapter turns that into the message checked below.
    EXPECT_TRUE(response->over_limit);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body.empty());

    // A provider's reply: its error text, within bounded memory.
    auto m = measured([&] { return chat_reply(); });
    EXPECT_EQ(m.result, "Response exceeded maximum size (10MB)");
    print_memory("a reply claiming a Content-Length of 1 GiB", m, 1024 * kMiB);
}

TEST_F(HttpLimits, AnEndlessStreamWithoutLineBreaksStopsAtTheBodyLimit) {
    server_.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        // The handler returns before the provider runs, so the counter is owned by the provider
        // itself, one for each request.
        auto sent = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider("text/event-stream", [sent](std::size_t, httplib::DataSink& sink) {
            // Only the first piece starts with "data: "; the rest continue the same line, so no
            // event is ever completed.
            const std::string piece = *sent == 0 ? "data: " + std::string(64 * 1024, 'a') : std::string(64 * 1024, 'a');
            if (*sent >= kServerCap || !sink.write(piece.data(), piece.size())) return false;
            *sent += piece.size();
            return true;
        });
    });
    auto m = measured([&] { return chat_reply(); });
    EXPECT_EQ(m.result, "Response exceeded maximum size (10MB)");
    print_memory("an endless SSE reply with no line break (64 MiB offered)", m, kServerCap);
}

TEST_F(HttpLimits, TooManyHeaderLinesFailWithTheirText) {
    server_.Get("/many", [](const httplib::Request&, httplib::Response& res) {
        // The names differ, so each call adds a header line of its own, 1,500 against a limit of
        // 1,000.
        for (int i = 0; i < 1500; ++i) res.set_header("X-H" + std::to_string(i), "v");
        res.set_content("{}", "application/json");
    });
    auto url = EndpointUrl::parse(this->url("/many"));
    ASSERT_TRUE(url);
    HttpRequest request(*url, "GET");
    auto response = HttpClient().send(request);
    // Unlike a body above its limit, too many header lines make the whole request fail, and no
    // response is returned.
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text, "response has more than 1000 header lines");
}

}  // namespace
}  // namespace qvx
