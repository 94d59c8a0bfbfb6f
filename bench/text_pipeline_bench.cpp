// The text pipeline's own cost per run: 1,000 runs of an ai_transform action against an
// OpenAI-compatible server on loopback that answers with a 2 KB reply, each paired with a
// bare HTTP exchange of the same request body through the same HTTP client. The median
// of (pipeline run − bare exchange) is the native overhead: clipboard read, connection
// choice, provider construction, prompt building, the call thread and cancellation
// watch, the adapter's request and reply handling, and reply cleaning.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "application/pipeline/text_pipeline.hpp"
#include "application/providers/provider_presets.hpp"
#include "config/settings_write.hpp"
#include "infrastructure/catalogs/connection_store.hpp"
#include "infrastructure/providers/http_client.hpp"
#include "platform/fake/fake_secret_store.hpp"

using namespace qvx;
using Steady = std::chrono::steady_clock;

namespace {

// Takes the vector by value, so the sort leaves the caller's samples in their order. For 1000
// values it averages indexes 499 and 500. It needs at least one value, because n / 2 - 1 would
// wrap at n == 0; main returns before calling it when no pair was kept.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double micros(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main() {
    constexpr int kRuns = 1000;
    std::string reply_text;
    while (reply_text.size() < 2048) reply_text += "The quick brown fox jumps over the lazy dog. ";
    // The sentence is 45 bytes, so the loop stops after 46 copies at 2070 bytes and this cuts the
    // text to exactly 2048.
    reply_text.resize(2048);
    const std::string reply = nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", reply_text}}}}}},
                                             {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 400}, {"total_tokens", 500}}}}
                                  .dump();

    httplib::Server server;
    // The handler overwrites this on each request, bare or from the pipeline, so both sides pay
    // for the same copy.
    std::string last_body;
    server.Post("/v1/chat/completions", [&](const httplib::Request& request, httplib::Response& response) {
        last_body = request.body;
        response.set_content(reply, "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until server.stop(), so it gets its own thread; the poll after it
    // keeps requests from starting before the server runs.
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    auto secrets = std::make_shared<platform::fake::FakeSecretStore>();
    secrets->put("Quorvalentix", "c1::api_key", "sk-bench");
    auto clipboard = std::make_shared<application::delivery::InMemoryClipboardReader>(
        "Please tighten this paragraph: the meeting that we had on Tuesday went on for far longer than anybody "
        "had planned, and most of the points were not decided.");
    auto settings = std::make_shared<Guarded<config::SettingsSchema>>("Settings lock poisoned: ", config::default_settings());
    (*settings->lock())->routing_defaults.default_llm_connection_id = "c1";
    auto catalog = infrastructure::catalogs::make_connection_catalog_slot();
    domain::ConnectionDefinition connection;
    // The same id appears in the routing default and in the prefix of the secret's name; the three
    // have to change together.
    connection.connection_id = "c1";
    connection.provider_id = "openai";
    connection.model_id = "gpt-4.1";
    connection.capabilities = {domain::Capability::Llm};
    connection.endpoint_url = base + "/v1";
    (*catalog->lock())->connections.push_back(connection);
    infrastructure::catalogs::ApiCallCounter counter;  // in memory: no file write per run
    auto context = application::pipeline::new_pipeline_context(
        settings, infrastructure::secrets::make_secret_store_slot(secrets), application::delivery::make_clipboard_reader_slot(clipboard),
        application::providers::make_provider_registry_slot(application::providers::build_provider_presets()), catalog,
        infrastructure::catalogs::make_api_call_counter_slot(counter), nullptr, nullptr);
    (*settings->lock())->safety.daily_api_call_limit = 100000;

    domain::ActionDefinition action;
    action.id = "bench";
    action.mode = domain::ActionMode::AiTransform;
    action.prompt_text = "Rewrite the text to be shorter.";

    // Warm up both paths (connection pools, lazy statics).
    for (int i = 0; i < 20; ++i) (void)application::pipeline::run_text_pipeline(std::nullopt, context, action);
    // A copy, because later requests keep overwriting last_body. It holds the body the pipeline
    // sent in the warm-up, so both sides of a pair send the same prompt.
    const std::string body = last_body;

    namespace providers = infrastructure::providers;
    providers::HttpClient client;
    // True only for a reply with status 200. Parsing the URL and the body happens inside the timed
    // span, so that work counts towards the bare side.
    auto bare_exchange = [&] {
        auto url = providers::EndpointUrl::parse(base + "/v1/chat/completions");
        providers::HttpRequest request(std::move(*url), "POST");
        providers::set_json_body(request, nlohmann::json::parse(body));
        request.headers.push_back({"Authorization", "Bearer sk-bench"});
        auto response = client.send(request);
        return response && response->status == 200;
    };

    std::vector<double> pipeline_us, bare_us, overhead_us;
    int failures = 0;
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = Steady::now();
        auto out = application::pipeline::run_text_pipeline(std::nullopt, context, action);
        const auto t1 = Steady::now();
        const bool bare_ok = bare_exchange();
        const auto t2 = Steady::now();
        // A failure on either side drops the whole pair, which keeps the three vectors the same
        // length and ties each overhead value to one pair.
        if (!out || !bare_ok) {
            ++failures;
            continue;
        }
        pipeline_us.push_back(micros(t1 - t0));
        bare_us.push_back(micros(t2 - t1));
        // Subtracting per pair differs from subtracting the medians: pairs (10, 9), (20, 5) and
        // (30, 29) give differences 1, 15 and 1 with median 1, while the medians 20 and 9 differ
        // by 11. A single difference can be negative.
        overhead_us.push_back(micros(t1 - t0) - micros(t2 - t1));
    }
    // stop() makes listen_after_bind return, so join() can finish. Both returns come after it,
    // since destroying a joinable std::thread ends the program.
    server.stop();
    serving.join();
    if (pipeline_us.empty()) {
        std::printf("text_pipeline_bench: every run failed\n");
        return 1;
    }
    std::printf("text_pipeline_bench: %zu runs, 2 KB reply, %d failed\n", pipeline_us.size(), failures);
    std::printf("  median pipeline run             %9.1f us\n", median(pipeline_us));
    std::printf("  median bare HTTP exchange       %9.1f us   (same body, same client, same server)\n",
                median(bare_us));
    std::printf("  median native overhead per run  %9.1f us   (pipeline - bare exchange, per pair)\n",
                median(overhead_us));
    // One failed pair is enough for exit status 1, even when the medians of the kept pairs were
    // printed.
    return failures == 0 ? 0 : 1;
}
