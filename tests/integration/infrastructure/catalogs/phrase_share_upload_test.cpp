// The opt-in sharing of retry phrases: only https hosts, a background task that never
// runs inside the command, and log lines that carry counts and status, never phrases.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::catalogs {
namespace {

using testing::LoopbackServer;
using testing::ScriptedReply;

// Each row pairs a configured address with the upload address made from it. The host and a given
// port are kept and the host comes out in lower case, while path, query and fragment give way to
// the sharing path; a user name and password in the address rule it out altogether.
TEST(PhraseShareUrl, OnlyAnHttpsHostGetsTheSharingPath) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::nullopt},
        {"http://example.com", std::nullopt},
        {"ftp://example.com", std::nullopt},
        {"https://", std::nullopt},
        {"not a url", std::nullopt},
        {"https://user:pw@example.com", std::nullopt},
        {"https://example.com", "https://example.com/api/stt-phrases"},
        {"https://Example.com/product/page?x=1#top", "https://example.com/api/stt-phrases"},
        {"https://example.com:8443/", "https://example.com:8443/api/stt-phrases"},
    };
    for (const auto& [base, expected] : cases) EXPECT_EQ(phrase_share_url(base), expected) << base;
}

TEST(PhraseShareUpload, WithoutAnHttpsHostNothingIsSent) {
    LoopbackServer plain;  // http://127.0.0.1:…
    int spawned = 0;
    // This spawner counts the tasks it is handed and drops them, so even an upload that was queued
    // but never ran would show up in spawned.
    BackgroundSpawner count = [&](std::function<void()>) { ++spawned; };
    EXPECT_FALSE(make_phrase_uploader({plain.base_url(), std::nullopt}, count));
    EXPECT_FALSE(make_phrase_uploader({"", std::nullopt}, count));
    if (std::string_view(QVX_PRODUCT_URL).empty()) EXPECT_FALSE(build_phrase_uploader(count));

    testing::TempDir dir;
    auto store = load_user_retry_phrases(dir / "user_retry_phrases.json");
    // An empty uploader is a valid argument: the setting and the phrase are still stored, and just
    // the sharing is left out.
    ASSERT_TRUE(update_user_retry_phrases_settings(store, true, std::nullopt,
                                                   make_phrase_uploader({plain.base_url(), std::nullopt}, count)));
    ASSERT_TRUE(add_user_retry_phrase(store, "thanks for watching", "en",
                                      make_phrase_uploader({plain.base_url(), std::nullopt}, count)));
    EXPECT_EQ(spawned, 0);
    EXPECT_TRUE(plain.requests().empty());
}

TEST(PhraseShareUpload, PostsTheListOverHttpsInTheBackgroundAndLogsOnlyCounts) {
    testing::LogCapture log;
    LoopbackServer server(LoopbackServer::Scheme::Https);
    server.script({ScriptedReply::json("{}", 200), ScriptedReply::json("nope", 500)});
    std::deque<std::function<void()>> queued;
    // The spawner puts tasks into a queue, so the test decides when an upload runs. Passing the
    // server's own authority lets the certificate check succeed, and the extra path shows that it
    // does not reach the request target.
    auto uploader = make_phrase_uploader({server.base_url() + "/ignored/path", server.ca_pem()},
                                         [&](std::function<void()> task) { queued.push_back(std::move(task)); });
    ASSERT_TRUE(uploader);

    testing::TempDir dir;
    auto store = load_user_retry_phrases(dir / "user_retry_phrases.json");
    ASSERT_TRUE(update_user_retry_phrases_settings(store, true, std::nullopt, uploader));
    EXPECT_TRUE(queued.empty());  // nothing to share yet
    // The phrase is typed in mixed case and is expected in lower case in the request body below.
    ASSERT_TRUE(add_user_retry_phrase(store, "Thanks For Watching", "de", uploader));
    // The command returned with the upload still waiting for its task.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(server.requests().empty());
    queued.front()();
    queued.pop_front();

    auto sent = server.last_request();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->method, "POST");
    EXPECT_EQ(sent->target, "/api/stt-phrases");
    EXPECT_EQ(sent->header("content-type"), "application/json");
    EXPECT_FALSE(sent->header("authorization"));
    EXPECT_FALSE(sent->header("cookie"));
    // The body is compared as text, so the key order counts too. The added value is the local date
    // on which the phrase was stored.
    EXPECT_EQ(sent->body, std::string(R"({"app_version":")") + QVX_VERSION +
                              R"(","language":"de","phrases":[{"added":")" + local_date_today() +
                              R"(","phrase":"thanks for watching"}]})");
    EXPECT_TRUE(log.contains("STT telemetry: sent 1 phrases, status=200 OK"));

    // An error status still counts as delivered; removing a phrase sends the list again.
    ASSERT_TRUE(add_user_retry_phrase(store, "subtitles by", "de", uploader));
    ASSERT_TRUE(remove_user_retry_phrase(store, "subtitles by", uploader));
    ASSERT_EQ(queued.size(), 2u);
    // Both edits were made before either task runs, yet the first upload reports two phrases and
    // the second holds one: a task carries the list as it stood when it was queued.
    for (auto& task : queued) task();
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(server.requests()[2].body)["phrases"].size(), 1u);
    EXPECT_TRUE(log.contains("STT telemetry: sent 2 phrases, status=500 Internal Server Error"));
    EXPECT_FALSE(log.contains("watching"));
    EXPECT_FALSE(log.contains("subtitles"));
}

TEST(PhraseShareUpload, FailuresAreLoggedAndDropped) {
    testing::LogCapture log;
    LoopbackServer server(LoopbackServer::Scheme::Https);
    // Without the test authority the server's certificate is not trusted.
    upload_shared_phrases(server.url("/api/stt-phrases"), R"({"phrases":[]})", 0);
    EXPECT_TRUE(server.requests().empty());
    // Here the authority is supplied but nobody listens on the port, so the failure comes from the
    // connection and not from the certificate.
    upload_shared_phrases("https://127.0.0.1:" + std::to_string(LoopbackServer::closed_port()) + "/api/stt-phrases",
                          "{}", 0, server.ca_pem());
    // Each of the two calls leaves one line with the same prefix, and neither throws into its
    // caller.
    EXPECT_EQ(log.count("STT telemetry: send failed (ignored): "), 2u) << log.text();
    EXPECT_FALSE(log.contains("STT telemetry: sent"));
}

TEST(PhraseShareUpload, RunsOnTheSharedRuntimeWhileItLives) {
    LoopbackServer server(LoopbackServer::Scheme::Https);
    auto runtime = std::make_shared<AsyncRuntime>(1);
    // The uploader outlives the runtime in this test, so its spawner has to cope with being called
    // after the runtime has ended.
    auto uploader = make_phrase_uploader({server.base_url(), server.ca_pem()}, runtime_spawner(runtime));
    ASSERT_TRUE(uploader);
    uploader(R"({"app_version":"x","language":"","phrases":[{"added":"2026-01-01","phrase":"a"}]})", 1);
    // The upload runs on the runtime's own thread; without this wait the request count could be
    // read before the request arrives.
    runtime->shutdown();  // waits for the task
    EXPECT_EQ(server.requests().size(), 1u);
    runtime.reset();
    uploader("{}", 0);  // the runtime is gone: nothing is started
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace qvx::infrastructure::catalogs
