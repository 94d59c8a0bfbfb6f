/*
 * Runs the connection tools against a loopback server that plays the provider. A test queues
 * replies, makes a call, then checks both the answer and what the server received; the number of
 * requests shows whether a cache, a limit or a refusal kept a call from going out. A failed
 * provider call is reported inside a successful command result, whereas an unknown connection or,
 * in model listing, an unknown provider is an error of the command itself. Token usage is tested
 * directly on its file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "application/connections/connection_rules.hpp"
#include "application/connections/connection_test.hpp"
#include "infrastructure/catalogs/api_call_counter.hpp"
#include "infrastructure/catalogs/token_usage.hpp"
#include "infrastructure/providers/provider_network.hpp"
#include "integration/application/connections/connection_harness.hpp"
#include "support/loopback_server.hpp"

namespace qvx::testing {
namespace {

using json = nlohmann::ordered_json;

// Gives a fixed text for a success, so a comparison with the expected message fails readably
// instead of reading an error that is not there. The error must be a JSON string.
std::string error_text(const commands::CommandResult& r) { return r ? "(succeeded)" : r.error().get<std::string>(); }

// The smallest chat completion the tests need, with usage figures that add up (3 + 2 = 5). They
// are present so a test can show that they are not recorded.
json chat_reply(const std::string& text) {
    return json{{"choices", json::array({json{{"message", {{"role", "assistant"}, {"content", text}}}}})},
                {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}}};
}

TEST(TestConnection, SendsTheMessageThroughTheConnectionAndReportsTheOutcome) {
    ConnectionHarness h;
    LoopbackServer server;
    // Replies are used up in order: the child's test gets the first, the parent's test the 401.
    server.script({ScriptedReply::json(chat_reply("pong").dump()),
                   ScriptedReply::json(R"({"error":{"message":"Incorrect API key provided"}})", 401)});
    h.create(json{{"connection_id", "p"}, {"display_name", "Parent"}, {"provider_id", "openai"},
                  {"capabilities", {"llm"}}, {"model_id", "gpt-4o"}, {"endpoint_url", server.url("/v1")}});
    // Saved by command rather than put into the fake store, so the key takes the same way as one
    // entered by a user.
    ASSERT_TRUE(h.call("save_connection_secret", json{{"connectionId", "p"}, {"payload", {{"secret", "sk-parent"}}}}));
    // A child without a key of its own is tested with its parent's.
    auto kid = h.catalog().connections[0];
    // The child is a copy of the stored parent, so model and endpoint stay the same and only the
    // ids differ. It goes straight into the catalog, without create_connection, and no key is
    // saved for it.
    kid.connection_id = "kid";
    kid.parent_id = "p";
    (*h.state->connection_catalog->lock())->connections.push_back(kid);

    auto ok = h.call("test_connection", json{{"connectionId", "kid"}, {"testMessage", "ping"}});
    ASSERT_TRUE(ok) << ok.error().dump();
    // Compares the text, so the order of the fields counts too.
    EXPECT_EQ(ok->dump(), R"({"success":true,"response":"pong"})");
    auto sent = server.last_request();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->path, "/v1/chat/completions");
    // No key was stored for 'kid', so this header proves that the parent's was looked up.
    EXPECT_EQ(sent->header("authorization"), "Bearer sk-parent");
    EXPECT_NE(sent->body.find("\"ping\""), std::string::npos);

    auto refused = h.call("test_connection", json{{"connectionId", "p"}, {"testMessage", "ping"}});
    // The command succeeds although the provider refused. The refusal is in the 'success' and
    // 'error' fields, so a caller has to look at both levels.
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["success"], false);
    EXPECT_NE((*refused)["error"].get<std::string>().find("401"), std::string::npos) << refused->dump();
    EXPECT_EQ(h.call("get_connection_token_stats")->dump(), "{}");  // a test records nothing
}

TEST(TestConnection, ConnectionsThatCannotChatAreNotSentAnything) {
    ConnectionHarness h;
    // Nothing is expected to listen on port 1. An attempt to reach it would end in a failure, so
    // the success below shows that no request was made.
    h.create(json{{"connection_id", "s"}, {"display_name", "S"}, {"provider_id", "openai"}, {"capabilities", {"stt"}},
                  {"model_id", "whisper-1"}, {"endpoint_url", "http://127.0.0.1:1/v1"}});
    h.create(json{{"connection_id", "t"}, {"display_name", "T"}, {"provider_id", "openai"}, {"capabilities", {"tts"}},
                  {"model_id", "tts-1"}});
    auto stt = h.call("test_connection", json{{"connectionId", "s"}, {"testMessage", "x"}});
    ASSERT_TRUE(stt);
    // The 'untested' field sets this answer apart from a real success, which has none.
    EXPECT_EQ(stt->dump(), R"({"success":true,"untested":true,"response":"Connection saved. STT connections are tested when you record audio."})");
    auto tts = h.call("test_connection", json{{"connectionId", "t"}, {"testMessage", "x"}});
    EXPECT_EQ((*tts)["response"],
              "Connection saved. Text to Speech and Voice Changer connections are tested when you generate audio.");
    EXPECT_EQ(error_text(h.call("test_connection", json{{"connectionId", "zz"}, {"testMessage", "x"}})),
              "Connection not found");
}

// Makes four calls with three queued replies. The first two cloud calls take 'pong' and the 429,
// the third is stopped by the limit and takes none, so the last 'pong' is left for the local
// connection.
TEST(TestConnection, GoesThroughTheSameDoorAsARealRunAndCountsAgainstTheDailyLimit) {
    ConnectionHarness h;
    LoopbackServer server;
    server.script({ScriptedReply::json(chat_reply("pong").dump()),
                   ScriptedReply::json(R"({"error":{"message":"Rate limit reached for requests"}})", 429),
                   ScriptedReply::json(chat_reply("pong").dump())});
    h.create(json{{"connection_id", "cloud"}, {"display_name", "Cloud"}, {"provider_id", "openai"},
                  {"capabilities", {"llm"}}, {"model_id", "gpt-4o"}, {"endpoint_url", server.url("/v1")}});
    h.create(json{{"connection_id", "local"}, {"display_name", "Local"}, {"provider_id", "ollama"},
                  {"capabilities", {"llm"}}, {"model_id", "llama3"}, {"endpoint_url", server.url("/v1")}});
    (*h.state->settings->lock())->safety.daily_api_call_limit = 2;
    // A counter of the test's own, starting from empty, so that the final count can be read and
    // holds nothing but these calls.
    auto counter = infrastructure::catalogs::make_api_call_counter_slot({});
    // Calls the function beneath the command in order to pass in that counter. The lookup result
    // is dereferenced unchecked, so the id must be one created above.
    auto test = [&](const std::string& id) {
        auto connection = *application::connections::find_connection_by_id(h.catalog().connections, id);
        return application::connections::run_connection_test(connection, "ping", *h.state->secret_store,
                                                             *h.state->provider_registry, *h.state->settings, *counter);
    };
    EXPECT_EQ(test("cloud")->dump(), R"({"success":true,"response":"pong"})");
    // A rate limit is worded as a real run words it, with the connection's own name.
    auto limited = test("cloud");
    EXPECT_EQ((*limited)["success"], false);
    const std::string said = (*limited)["error"];
    EXPECT_EQ(said.rfind("API rate limit hit. Wait a moment and try again.", 0), 0u) << said;
    EXPECT_NE(said.find("Cloud API Error (429)"), std::string::npos) << said;
    EXPECT_NE(said.find("Rate limit reached for requests"), std::string::npos) << said;
    // The limit is 2 and both earlier calls count, the one answered with 429 included.
    EXPECT_EQ(test("cloud")->dump(), R"({"success":false,"error":"Daily API limit reached (2/2). Increase in Settings > General > Data."})");
    EXPECT_EQ(server.requests().size(), 2u);  // the refused call never reached the provider
    EXPECT_EQ(test("local")->dump(), R"({"success":true,"response":"pong"})");  // local runners are not counted
    // Two cloud calls reached the server. Neither the refused call nor the local one adds to the
    // count.
    EXPECT_EQ((*counter->lock())->count, 2u);

    // With the settings lock poisoned the limit is 500.
    h.state->settings->poison();
    EXPECT_EQ(application::connections::daily_api_call_limit(*h.state->settings), 500u);
}

TEST(ListProviderModels, FallsBackToTheCatalogOnFailureAndCachesLiveLists) {
    ConnectionHarness h;
    LoopbackServer server;
    // The first request fails and the second gets four ids, out of order and with an embedding
    // model among them.
    server.script({ScriptedReply::json("{}", 401),
                   ScriptedReply::json(R"({"data":[{"id":"b-model"},{"id":"A-model"},{"id":"text-embed-3"},{"id":"whisper-x"}]})")});
    json request{{"provider_id", "lm-studio"}, {"endpoint_url", server.url("/v1")}, {"api_key", "k"}};
    auto failed = h.call("list_provider_models", json{{"request", request}});
    ASSERT_TRUE(failed) << failed.error().dump();
    // After a failure the built-in list is returned and the command still succeeds.
    // 'live_supported' stays true, as the provider can be asked; 'live_error' tells why this
    // attempt gave nothing.
    EXPECT_EQ((*failed)["source"], "catalog");
    EXPECT_EQ((*failed)["live_supported"], true);
    EXPECT_EQ((*failed)["live_error"], "HTTP 401");

    // The same request again. It reaches the server, so the failed answer before it was not
    // cached.
    auto live = h.call("list_provider_models", json{{"request", request}});
    ASSERT_TRUE(live);
    EXPECT_EQ((*live)["source"], "live");
    EXPECT_FALSE(live->contains("live_error"));
    std::vector<std::string> ids;
    for (const auto& m : (*live)["models"]) ids.push_back(m["model_id"]);
    // The embedding model is left out and the rest is sorted, so whisper-x ends up at index 2,
    // which the next check relies on.
    EXPECT_EQ(ids, (std::vector<std::string>{"A-model", "b-model", "whisper-x"}));
    // The server sent nothing but ids, so this capability is worked out from the name.
    EXPECT_EQ((*live)["models"][2]["caps"], json::array({"stt"}));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.last_request()->path, "/v1/models");
    EXPECT_EQ(server.last_request()->header("authorization"), "Bearer k");

    auto cached = h.call("list_provider_models", json{{"request", request}});
    // A cached list still says 'live', so only the unchanged request count shows where it came
    // from.
    EXPECT_EQ((*cached)["source"], "live");
    EXPECT_EQ(server.requests().size(), 2u);
    request["force_refresh"] = true;
    // Checked for success alone: the queue is used up, and a failed listing would succeed as well.
    // What matters is the third request.
    ASSERT_TRUE(h.call("list_provider_models", json{{"request", request}}));
    EXPECT_EQ(server.requests().size(), 3u);
}

// A custom endpoint is listed beside the address the chat uses for it: Anthropic and Mistral
// chat at "<endpoint>/v1/...", so their lists are asked at "<endpoint>/v1/models"; an endpoint
// that is already a whole chat address is listed at its parent.
TEST(ListProviderModels, ACustomEndpointIsListedAtTheChatsBase) {
    struct Case {
        std::string provider_id;
        std::string endpoint_path;  // typed after the server's address
        std::string list_path;      // where the server answers, and nowhere else
    };
    // Tracing three rows: '/proxy' gains '/v1/models'; '/proxy/v1/messages' loses its last part
    // and gains '/models'; '/v1' for openai already has the version, so only '/models' is added. A
    // trailing slash must not lead to a double one.
    const std::vector<Case> cases = {
        {"anthropic", "/proxy", "/proxy/v1/models"},
        {"anthropic", "/proxy/", "/proxy/v1/models"},
        {"anthropic", "/proxy/v1/messages", "/proxy/v1/models"},
        {"mistral", "/gw", "/gw/v1/models"},
        {"openai", "/v1", "/v1/models"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider_id + " " + c.endpoint_path);
        // A new harness for each case brings its own model list cache, so no case can be answered
        // from an earlier one.
        ConnectionHarness h;
        LoopbackServer server(LoopbackServer::Scheme::Https);
        // Lets the client accept the certificate of the loopback server. The setting is shared by
        // the whole process, not held by the harness.
        infrastructure::providers::set_default_provider_network({server.ca_pem(), std::nullopt});
        // A request to a wrong path gets no list, and the command would quietly fall back to the
        // catalog. The check for 'live' below brings that to light.
        server.answer_only_at(c.list_path);
        server.script(ScriptedReply::json(R"({"data":[{"id":"listed-model"}]})"));
        json request{{"provider_id", c.provider_id}, {"endpoint_url", server.url(c.endpoint_path)}, {"api_key", "k"}};
        auto listed = h.call("list_provider_models", json{{"request", request}});
        // Restored before the first ASSERT, which would leave the test on failure and pass this
        // setting on to later tests.
        infrastructure::providers::set_default_provider_network({});
        ASSERT_TRUE(listed) << listed.error().dump();
        EXPECT_EQ((*listed)["source"], "live") << listed->dump();
        EXPECT_FALSE(listed->contains("live_error")) << listed->dump();
        // Exactly one request, so the address was worked out and not found by trying several.
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.last_request()->path, c.list_path);
    }
}

TEST(ListProviderModels, AnswersFromTheCatalogWhereNoLiveListingIsPossible) {
    ConnectionHarness h;
    auto azure = h.call("list_provider_models", json{{"request", {{"provider_id", "azure-openai"}}}});
    ASSERT_TRUE(azure) << azure.error().dump();
    EXPECT_EQ((*azure)["source"], "catalog");
    // Set apart from the openai case below: this provider cannot be asked for a list at all, while
    // openai could be if there were a key.
    EXPECT_EQ((*azure)["live_supported"], false);
    auto keyless = h.call("list_provider_models", json{{"request", {{"provider_id", "openai"}}}});
    ASSERT_TRUE(keyless);
    EXPECT_EQ((*keyless)["source"], "catalog");
    EXPECT_EQ((*keyless)["live_supported"], true);
    // Without a key no request is tried, so there is no failure to report.
    EXPECT_FALSE(keyless->contains("live_error"));
    EXPECT_EQ(error_text(h.call("list_provider_models", json{{"request", {{"provider_id", "nope"}}}})),
              "Unknown provider: nope");
}

TEST(RequestParams, ListsTheSpecsThatApplyToThePresetAndAuth) {
    ConnectionHarness h;
    auto local = h.call("get_request_params", json{{"providerId", "ollama"}, {"modelId", "llama3"}});
    ASSERT_TRUE(local) << local.error().dump();
    // Looks through the returned list for a spec with this key. Each entry must have a 'key'
    // field.
    auto has_key = [](const json& list, const std::string& key) {
        return std::any_of(list.begin(), list.end(), [&](const json& v) { return v["key"] == key; });
    };
    EXPECT_TRUE(has_key(*local, "keep_alive"));
    auto cloud = h.call("get_request_params", json{{"providerId", "openai"}, {"modelId", "gpt-4o"}});
    EXPECT_FALSE(has_key(*cloud, "keep_alive"));
    // The two Azure calls differ only in authMethod, so the 'user' parameter must depend on it. A
    // null method stands for signing in with a key.
    auto azure_key = h.call("get_request_params", json{{"providerId", "azure-openai"}, {"modelId", "x"}, {"authMethod", nullptr}});
    auto azure_oauth = h.call("get_request_params", json{{"providerId", "azure-openai"}, {"modelId", "x"}, {"authMethod", "oauth2"}});
    EXPECT_FALSE(has_key(*azure_key, "user"));
    EXPECT_TRUE(has_key(*azure_oauth, "user"));
    // An unknown provider gives an empty list here, whereas list_provider_models reports an error
    // for it.
    EXPECT_EQ(h.call("get_request_params", json{{"providerId", "nope"}, {"modelId", ""}})->dump(), "[]");
}

TEST(TokenUsage, RecordsResetsAndSavesPrivately) {
    TempDir dir;
    auto tracker = infrastructure::catalogs::load_token_usage(dir.path());
    // The figures are prompt, completion and total tokens: 10 + 5 = 15. Recording also saves, as
    // the file check below relies on.
    infrastructure::catalogs::record_connection_token_usage(tracker, "c1", {10, 5, 15});
    const auto& first = tracker.store.by_connection.at("c1");
    EXPECT_EQ(first.action_count, 1u);
    EXPECT_EQ(first.total_tokens, 15u);
    ASSERT_TRUE(first.last_used);
    EXPECT_FALSE(first.last_reset);
    // A copy, because 'first' refers into the tracker and the reset further down changes that
    // entry.
    double used = *first.last_used;

    struct stat info {};
    ASSERT_EQ(::stat((dir / "token_usage.json").c_str(), &info), 0);
    // The mask drops the file type bits. What remains must be 0600: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    infrastructure::catalogs::reset_connection_token_stats(tracker, "c1");
    const auto& reset = tracker.store.by_connection.at("c1");
    EXPECT_EQ(reset.action_count, 0u);
    // A reset clears the counts but keeps the time of last use.
    EXPECT_EQ(reset.last_used, used);
    EXPECT_TRUE(reset.last_reset);

    auto reloaded = infrastructure::catalogs::load_token_usage(dir.path());
    // Reading the file again gives the same entry, so the reset was saved too and not just applied
    // in memory.
    EXPECT_EQ(reloaded.store.by_connection.at("c1"), reset);
    // A search from position 0 that must return 0 is a test for a prefix. It fixes the indentation
    // and the order of the fields.
    EXPECT_EQ(read_file(dir / "token_usage.json").rfind("{\n  \"catalog_version\": 1,\n  \"by_connection\": {", 0), 0u);

    // Without a tracker the call must do nothing. There is no result to check; the test passes by
    // not crashing.
    infrastructure::catalogs::record_action_usage(nullptr, std::string("c1"), domain::TokenUsage{});
    auto slot = infrastructure::catalogs::make_token_usage_slot(std::move(reloaded));
    infrastructure::catalogs::record_action_usage(slot.get(), std::string("c1"), std::nullopt);
    // A run without usage figures must not be counted as an action, so the zero from the reset
    // remains.
    EXPECT_EQ((*slot->lock())->store.by_connection.at("c1").action_count, 0u);
}

TEST(TokenUsage, ABadFileIsCopiedAsideAndTheTrackerStartsEmpty) {
    // Three kinds of damage: the by_connection field is absent, a count is negative, or the text
    // is not JSON at all.
    for (const std::string bad : {R"({"catalog_version":1})",
                                  R"({"by_connection":{"c":{"total_prompt_tokens":-1,"total_completion_tokens":0,"total_tokens":0,"action_count":0}}})",
                                  "not json"}) {
        TempDir dir;
        write_file(dir / "token_usage.json", bad);
        auto tracker = infrastructure::catalogs::load_token_usage(dir.path());
        EXPECT_TRUE(tracker.store.by_connection.empty()) << bad;
        EXPECT_EQ(read_file(dir / "token_usage.json.bak"), bad);
        EXPECT_EQ(read_file(dir / "token_usage.json"), bad);  // kept until the next save
    }
    TempDir dir;
    // The counterpart to the first bad file: by_connection is required, but a missing
    // catalog_version is read as 1 and causes no backup.
    write_file(dir / "token_usage.json", R"({"by_connection":{}})");
    auto tracker = infrastructure::catalogs::load_token_usage(dir.path());
    EXPECT_EQ(tracker.store.catalog_version, 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "token_usage.json.bak"));
}

TEST(UnloadOllamaModel, BuildsTheGenerateUrlAndReportsRefusals) {
    struct Case {
        std::optional<std::string> endpoint;
        std::string url;
    };
    // A '/v1' at the end is removed as often as it occurs, with or without a slash after it, and
    // then '/api/generate' is added. Without an endpoint, Ollama's usual local port is used.
    const std::vector<Case> cases{
        {std::nullopt, "http://localhost:11434/api/generate"},
        {"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/api/generate"},
        {"http://127.0.0.1:11434", "http://127.0.0.1:11434/api/generate"},
        {"http://127.0.0.1:11434/v1/v1", "http://127.0.0.1:11434/api/generate"},
        {"http://127.0.0.1:11434/v1/", "http://127.0.0.1:11434/api/generate"},
    };
    for (const auto& c : cases) EXPECT_EQ(application::connections::ollama_unload_url(c.endpoint), c.url) << c.endpoint.value_or("-");

    // No harness is built here, so the test has to hold the English texts itself.
    test::EnglishLocaleGuard english;
    LoopbackServer server;
    server.script({ScriptedReply::json("{}"), ScriptedReply::json(R"({"error":"model 'x' not found"})", 404)});
    domain::ConnectionDefinition c;
    c.model_id = "llama3";
    c.endpoint_url = server.url("/v1/");
    ASSERT_TRUE(application::connections::unload_ollama_model(c));
    auto sent = server.last_request();
    EXPECT_EQ(sent->path, "/api/generate");
    // A keep_alive of 0 makes Ollama drop the model from memory at once. Both sides are parsed, so
    // the order of the fields does not matter.
    EXPECT_EQ(nlohmann::json::parse(sent->body), nlohmann::json::parse(R"({"keep_alive":0,"model":"llama3"})"));
    auto refused = application::connections::unload_ollama_model(c);
    ASSERT_FALSE(refused);
    // The message is made of the status code, its standard phrase and the raw reply, so the user
    // sees the server's own reason.
    EXPECT_EQ(refused.error(), R"(Failed to unload model: 404 Not Found: {"error":"model 'x' not found"})");

    // A long reply is cut on a character, never inside one: 600 two-byte characters keep 500.
    std::string wide;
    for (int i = 0; i < 600; ++i) wide += "Ã©";
    server.script(ScriptedReply::json(wide, 500));
    auto cut = application::connections::unload_ollama_model(c);
    ASSERT_FALSE(cut);
    // substr counts bytes, and 500 characters of two bytes each make 1000.
    EXPECT_EQ(cut.error(), "Failed to unload model: 500 Internal Server Error: " + wide.substr(0, 1000));
}

}  // namespace
}  // namespace qvx::testing
