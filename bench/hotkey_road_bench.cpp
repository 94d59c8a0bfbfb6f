// The whole hotkey road in-process against a real GTK text field under a private
// Xvfb + openbox and a zero-latency OpenAI-compatible loopback server: from the
// release of the hotkey (sent with xdotool) to the answer standing in the field,
// over 100 runs, p50 and p95, printed beside the sum of the fixed waits the road
// would take if it slept them (600 ms after the copy chord, 300 ms before
// delivery, 100 + 200 ms around the paste chord).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "application/action_orchestrator/orchestrator.hpp"
#include "domain/connection_definition.hpp"
#include "infrastructure/catalogs/builtin_actions.hpp"
#include "infrastructure/secrets/secret_store.hpp"
#include "lib/app_state_setup.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "platform/linux/clipboard_x11.hpp"
#include "platform/linux/desktop_x11.hpp"
#include "platform/linux/key_sender_x11.hpp"
#include "state/app_state.hpp"
#include "x11_session.hpp"

using namespace qvx;
using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;
using ojson = nlohmann::ordered_json;

namespace {

using qvx::bench::percentile;

constexpr int kRuns = 100;

}  // namespace

int main() {
    x11_test::X11Session session;
    const char* display = session.display().c_str();

    httplib::Server server;
    // Atomic because the server runs its handlers on worker threads.
    std::atomic<int> calls{0};
    server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        // The smallest chat completion with one choice. The counter makes every answer different,
        // and the loop below relies on exactly one request per run: an additional one would shift
        // the number of every later answer.
        ojson reply = {{"choices", ojson::array({{{"index", 0},
                                                {"message", {{"role", "assistant"},
                                                             {"content", "answer " + std::to_string(++calls)}}},
                                                {"finish_reason", "stop"}}})}};
        res.set_content(reply.dump(), "application/json");
    });
    // Binding before the thread starts makes the port known for the endpoint URL further down.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });

    const std::filesystem::path dir = session.dir() / "data";
    std::filesystem::create_directories(dir);
    domain::ActionDefinition action;
    action.id = "road";
    action.kind = domain::ActionKind::User;
    action.mode = domain::ActionMode::AiTransform;
    action.name = "Road";
    action.enabled = true;
    action.prompt_text = "Fix it";
    action.auto_copy_before = true;
    action.llm_connection_id = "loop";
    // Marks each built-in default action as deleted, which leaves "road" as the only action the
    // file defines.
    ojson deleted = ojson::array();
    for (const auto& a : infrastructure::catalogs::default_action_set(std::nullopt)) deleted.push_back(a.id);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // create_app_state is given the folder.
    std::ofstream(dir / "actions.json") << ojson{{"catalog_version", 2},
                                                {"actions", ojson::array({domain::action_to_json(action)})},
                                                {"deleted_default_ids", deleted}}
                                               .dump(2);

    auto secrets = std::make_shared<platform::fake::FakeSecretStore>();
    // The entry's key begins with "loop", the id that the action and the connection also use; the
    // three have to agree.
    secrets->put("Quorvalentix", "loop::api_key", "sk-bench");
    auto app = std::make_shared<state::AppHandle>();
    // Windows and secrets are fakes, while the clipboard, the key sender and the desktop below
    // work on the real X display.
    app->platform.windows = std::make_shared<platform::fake::FakeWindowSystem>();
    app->platform.clock = shared_default_clock();
    app->platform.secrets = secrets;
    platform::linux_x11::X11ClipboardOptions options;
    options.display_name = display;
    app->platform.clipboard = platform::linux_x11::make_x11_clipboard(options);
    app->platform.keys = platform::linux_x11::make_x11_key_sender(display);
    app->platform.desktop = platform::linux_x11::make_x11_desktop(display);
    if (!app->platform.clipboard || !app->platform.keys || !app->platform.desktop) {
        std::fprintf(stderr, "hotkey_road_bench: no X display\n");
        return 1;
    }
    // The platform parts are filled in before this call, which receives the handle that holds
    // them.
    auto state = lib::create_app_state(app, dir);
    app->managed.manage(state);
    // Added to the live catalog under its lock instead of to a file, with the port that was chosen
    // at run time.
    domain::ConnectionDefinition connection;
    connection.connection_id = "loop";
    connection.display_name = "Loopback";
    connection.provider_id = "openai-compat-local";
    connection.model_id = "loop-model";
    connection.capabilities = {domain::Capability::Llm};
    connection.endpoint_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    (*state->connection_catalog->lock())->connections.push_back(connection);

    x11_test::TextField field(session);
    // Synthetic keys go to the window that has the focus, so the field must be in front before the
    // first run.
    if (!session.activate(field.window())) {
        std::fprintf(stderr, "hotkey_road_bench: the text field did not come to the front\n");
        return 1;
    }

    std::vector<double> road;
    int failures = 0;
    for (int i = 0; i < kRuns; ++i) {
        // Fresh text for each run replaces the previous answer, so an old answer cannot pass for
        // the new one.
        field.set("selected text " + std::to_string(i));
        // The user's hotkey goes down and up; the trigger thread starts on the release.
        session.run({"xdotool", "key", "ctrl+shift+alt+k"});
        // Taken once session.run has returned, so the time spent in that call is not counted.
        const auto released = std::chrono::steady_clock::now();
        // The handler is called directly with the action's id, on a thread of its own so that this
        // one can watch the field. The lambda holds `app` and `state` by reference, so both must
        // outlive it.
        std::thread([&] { application::action_orchestrator::handle_action_trigger(app, state, "road"); }).detach();
        // The counter is raised before use: run 0 expects "answer 1" and run 99 "answer 100".
        const std::string answer = "answer " + std::to_string(i + 1);
        if (!x11_test::wait_until([&] { return field.text() == answer; }, 10s, 1ms)) ++failures;
        // A run that timed out is recorded too, at about 10,000 ms, so failures pull the
        // percentiles up instead of dropping out.
        road.push_back(Ms(std::chrono::steady_clock::now() - released).count());
        // The answer can stand in the field before the action has finished. Waiting for the busy
        // flag to clear, outside the timed part, keeps the next trigger from meeting an action
        // still under way.
        x11_test::wait_until([&] { return !application::action_orchestrator::hotkey_action_busy().load(); }, 10s, 1ms);
    }
    // Computed, not measured: 1,200 ms.
    const double fixed = 600.0 + 300.0 + 100.0 + 200.0;
    std::printf("hotkey_road_bench: %d runs, key release to answer in a GTK text field, %d failed\n", kRuns, failures);
    std::printf("  whole road: p50 %7.1f ms  p95 %7.1f ms   sum of the fixed waits %5.0f ms\n", percentile(road, 0.50),
                percentile(road, 0.95), fixed);
    // Stopping the server makes listen_after_bind return; without it the join would block for
    // good.
    server.stop();
    listener.join();
    app->managed.clear();
    return failures == 0 ? 0 : 1;
}
