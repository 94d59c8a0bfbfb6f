// Speech generation's own cost: 300 one-take runs of a text-to-speech action against an
// HTTPS server on loopback shaped like the speech service that answers at once with 16 KB
// of audio, each paired with a bare exchange of the same request through the same HTTP
// client. The median of (run - bare exchange) is the native overhead per take: provider
// resolution with the key, the request, the daily count, the call thread and cancel
// race, the file name with its counter, and the O_EXCL write. Then the audio preview's
// show (the call to the page's "overlay-ready") on the window fake whose page answers at
// once, printed beside the handshake's waits.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/audio_gen/generation_run.hpp"
#include "application/audio_gen/preview_flow.hpp"
#include "bench_support.hpp"
#include "infrastructure/audio_gen/audio_files.hpp"
#include "commands/overlays/audio_preview_overlay.hpp"
#include "commands/overlays/overlay_show.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/providers/http_client.hpp"
#include "infrastructure/providers/provider_network.hpp"
#include "lib/app_state_setup.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "state/app_state.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

using namespace qvx;
using Steady = std::chrono::steady_clock;

namespace {

double micros(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

// The work goes in a fixed order: warm-up runs, paired runs with the cancel race, paired runs
// without it, two parts timed alone, then the preview shows. They all share one server, one app
// state and one output folder, so each step removes or resets what it made before the next begins.
int main() {
    constexpr int kRuns = 300;
    constexpr int kShows = 200;
    qvx::testing::LoopbackServer server(qvx::testing::LoopbackServer::Scheme::Https);
    // The body is 16,384 filler bytes. The json helper is used only to build the reply; the
    // content type it sets is replaced on the next line.
    qvx::testing::ScriptedReply audio = qvx::testing::ScriptedReply::json(std::string(16 * 1024, '\x7f'));
    audio.content_type = "audio/mpeg";
    server.script(audio);
    // This default is process-wide and has to be in place before the first run, so that generation
    // accepts the loopback server's certificate. It is put back to an empty one at the end.
    infrastructure::providers::set_default_provider_network({server.ca_pem(), std::nullopt});

    qvx::testing::TempDir data;
    qvx::testing::TempDir out;
    auto windows = std::make_shared<platform::fake::FakeWindowSystem>();
    auto secrets = std::make_shared<platform::fake::FakeSecretStore>();
    // The "el" in this key name is the connection id used below, and the value is the one the bare
    // exchange sends in its own header, so both sides of a pair carry the same key.
    secrets->put("Quorvalentix", "el::api_key", "xi-bench");
    auto app = std::make_shared<state::AppHandle>();
    app->platform.windows = windows;
    app->platform.clock = shared_default_clock();
    app->platform.desktop = std::make_shared<platform::fake::FakeDesktop>();
    app->platform.secrets = secrets;
    app->runtime = std::make_shared<AsyncRuntime>(2);
    auto state = lib::create_app_state(app, data.path());
    app->managed.manage(state);
    domain::ConnectionDefinition el;
    el.connection_id = "el";
    el.display_name = "el";
    el.provider_id = "elevenlabs";
    el.model_id = "eleven_multilingual_v2";
    el.capabilities = {domain::Capability::Tts};
    // Pointing the endpoint at the loopback server keeps the runs off the real service.
    el.endpoint_url = server.url("/v1");
    (*state->connection_catalog->lock())->connections.push_back(el);
    (*state->settings->lock())->safety.daily_api_call_limit = 1000000;

    application::audio_gen::AudioGenRunArgs args;
    args.input = application::audio_gen::AudioGenInput::of_text("The quick brown fox jumps over the lazy dog.");
    args.action_name = "bench";
    args.connection_id = "el";
    args.config.voice_id = "v1";
    // One take per run is what one_run checks for: with 2 here, two saved paths would count as a
    // failure. The preview is switched off on the next line so that its show is not part of the
    // run's time.
    args.config.num_takes = 1;
    args.config.show_preview = false;
    args.config.output_format = "mp3_44100_128";
    args.config.filename_template = "take";
    args.config.save_config = domain::SaveFileConfig{domain::SaveMode::AutoFolder, out.path().string()};
    args.cancellable = true;
    args.cancellation = application::action_orchestrator::new_run_cancellation();

    // A run counts only if it succeeded and saved exactly one file. The file is deleted inside the
    // timed span, so each figure includes that removal, and the fixed name "take" is free again
    // for the next run.
    auto one_run = [&] {
        auto outcome = application::audio_gen::run_audio_generation(state, args);
        if (!outcome || outcome->saved_paths.size() != 1) return false;
        std::filesystem::remove(outcome->saved_paths.front());
        return true;
    };
    // These 20 runs are not timed. They let first-use costs pass and also leave the server with a
    // request for the bare exchange to copy.
    for (int i = 0; i < 20; ++i) (void)one_run();
    const auto sent = server.last_request();
    if (!sent) {
        std::printf("audio_gen_bench: the server got no request\n");
        return 1;
    }
    namespace providers = infrastructure::providers;
    // This client is built once, outside the timing, and serves all bare exchanges. It is given
    // the CA itself instead of relying on the process-wide default.
    providers::HttpClientOptions tls;
    tls.trusted_ca_pem = server.ca_pem();
    providers::HttpClient client(tls);
    // Parsing the URL and the JSON body happens on every call, so that work falls on the bare side
    // of the subtraction and not in the reported overhead.
    auto bare_exchange = [&] {
        auto url = providers::EndpointUrl::parse(server.url(sent->target));
        providers::HttpRequest request(std::move(*url), "POST");
        providers::set_json_body(request, nlohmann::json::parse(sent->body));
        request.headers.push_back({"xi-api-key", "xi-bench"});
        auto response = client.send(request);
        return response && response->status == 200;
    };

    std::vector<double> run_us, bare_us, overhead_us;
    int failures = 0;
    // Run and exchange follow each other directly and share the reading t1, so slow drift of the
    // machine affects both halves of a pair about equally.
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = Steady::now();
        const bool ran = one_run();
        const auto t1 = Steady::now();
        const bool bare = bare_exchange();
        const auto t2 = Steady::now();
        // A failed pair adds to none of the three vectors, which keeps them the same length, and
        // counts once even if both halves failed.
        if (!ran || !bare) {
            ++failures;
            continue;
        }
        run_us.push_back(micros(t1 - t0));
        bare_us.push_back(micros(t2 - t1));
        // The difference is taken per pair: a run of 900 us beside an exchange of 600 us adds 300.
        // The median of these differences need not equal the difference of the two printed
        // medians.
        overhead_us.push_back(micros(t1 - t0) - micros(t2 - t1));
    }

    // The same runs without the cancel race (the call on the run's own thread), paired alike.
    std::vector<double> plain_overhead_us;
    // one_run captures args by reference, so this change reaches the runs below without a new
    // lambda.
    args.cancellable = false;
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = Steady::now();
        const bool ran = one_run();
        const auto t1 = Steady::now();
        const bool bare = bare_exchange();
        const auto t2 = Steady::now();
        // A pair that fails here is left out without raising failures, so the vector can end up
        // empty; the printing below checks for that.
        if (ran && bare) plain_overhead_us.push_back(micros(t1 - t0) - micros(t2 - t1));
    }
    args.cancellable = true;

    // Two parts of that overhead alone: the daily count (a stored file, written atomically)
    // and the take's O_EXCL write.
    std::vector<double> count_us, write_us;
    const std::string take_bytes(16 * 1024, '\x7f');
    // With 20 + 300 + 300 runs before it, this loop brings the day's count to about 920, far under
    // the limit of 1000000.
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = Steady::now();
        (void)application::audio_gen::count_audio_api_call(*state, 1000000);
        const auto t1 = Steady::now();
        auto written = infrastructure::audio_gen::write_new_audio_file(out.path(), "part", "mp3", take_bytes);
        const auto t2 = Steady::now();
        count_us.push_back(micros(t1 - t0));
        write_us.push_back(micros(t2 - t1));
        // Unlike in one_run, the removal comes after t2 and is not timed. It frees the name "part"
        // for the next round.
        if (written) std::filesystem::remove(*written);
    }

    // The preview's show: a session with three takes, the page answering at once.
    windows->set_emit_observer([](const platform::fake::EmittedEvent& e) {
        // The ready reply is given from inside the emit and carries the label of the window the
        // event went to. Other events are ignored.
        if (e.event == "audio-preview-show") commands::overlays::overlay_ready_received(nlohmann::ordered_json{{"label", e.target}});
    });
    std::vector<double> show_us;
    for (int i = 0; i < kShows; ++i) {
        // The session is built and stored before t0, so only the show itself is timed. Its three
        // paths, t1.mp3 to t3.mp3, are just names: the bench writes no such files.
        infrastructure::audio_gen::AudioPreviewSession session;
        session.session_id = "bench-" + std::to_string(i);
        session.output_folder = out.path();
        for (std::uint32_t n = 1; n <= 3; ++n)
            session.takes.push_back({(out.path() / ("t" + std::to_string(n) + ".mp3")).string(),
                                     "t" + std::to_string(n) + ".mp3", "bytes", n, std::nullopt});
        **state::lock_audio_preview(*state) = std::move(session);
        const auto t0 = Steady::now();
        commands::overlays::show_audio_preview_overlay(app);
        show_us.push_back(micros(Steady::now() - t0));
        (*state::lock_audio_preview(*state))->reset();
    }
    // The observer goes first, so nothing emitted during teardown is answered; the managed state
    // is then dropped before the runtime is shut down.
    windows->set_emit_observer(nullptr);
    app->managed.clear();
    app->runtime->shutdown();
    providers::set_default_provider_network({});

    // The three paired vectors fill together, so this one check covers the percentiles of all of
    // them.
    if (run_us.empty()) {
        std::printf("audio_gen_bench: every run failed\n");
        return 1;
    }
    std::printf("audio_gen_bench: %zu one-take runs, 16 KB reply, %d failed\n", run_us.size(), failures);
    std::printf("  median generation run (1 take)  %9.1f us\n", bench::percentile(run_us, 0.5));
    std::printf("  median bare HTTPS exchange      %9.1f us   (same request, same client, same server)\n",
                bench::percentile(bare_us, 0.5));
    std::printf("  median native overhead per take %9.1f us   (run - bare exchange, per pair; p95 %.1f us)\n",
                bench::percentile(overhead_us, 0.5), bench::percentile(overhead_us, 0.95));
    if (!plain_overhead_us.empty())
        std::printf("    the same without the cancel race %9.1f us   (the call on the run's own thread)\n",
                    bench::percentile(plain_overhead_us, 0.5));
    std::printf("    of it: daily call count      %9.1f us   take file write (16 KB, O_EXCL) %.1f us (medians)\n",
                bench::percentile(count_us, 0.5), bench::percentile(write_us, 0.5));
    std::printf("audio preview show, %d shows of 3 takes, page answering at once:\n", kShows);
    std::printf("  median show call to overlay-ready %7.1f us   p95 %.1f us\n", bench::percentile(show_us, 0.5),
                bench::percentile(show_us, 0.95));
    // These waits are plain text, not read from the handshake code, so a change there has to be
    // copied here by hand.
    std::printf("  handshake waits it stays under:   800 ms (first wait), 1500 ms (second), 1500 ms (after rebuild)\n");
    return failures == 0 ? 0 : 1;
}
