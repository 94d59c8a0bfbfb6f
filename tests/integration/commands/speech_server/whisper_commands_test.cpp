// The local speech server through the program's commands: the install completion makes the
// local connection, starts the program's own server and points the connection at its real
// port; a killed server is noticed and started again; the user's own connection of the same
// name is never touched; a model download is cancelled and refused twice over; the server
// ends with the program's exit steps.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <future>
#include <map>
#include <thread>

#include "application/action_orchestrator/run_cancellation.hpp"
#include "application/speech/audio_pipeline.hpp"
#include "core/runtime.hpp"
#include "domain/connection_definition.hpp"
#include "commands/dictation/recording_commands.hpp"
#include "commands/speech_server/whisper_commands.hpp"
#include "core/clock.hpp"
#include "infrastructure/catalogs/catalog_files.hpp"
#include "infrastructure/catalogs/connection_store.hpp"
#include "infrastructure/speech_server/whisper_manager.hpp"
#include "integration/commands/maintenance_harness.hpp"
#include "lib/exit.hpp"
#include "support/loopback_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/speech_server_support.hpp"

namespace qvx::commands::speech_server {
namespace {

namespace fs = std::filesystem;
namespace ss = infrastructure::speech_server;
using namespace std::chrono_literals;

class WhisperCommands : public testing::MaintenanceHarness {
protected:
    void open_program(WhisperCatalogs catalogs = {},
                      const std::function<void(ss::WhisperManagerOptions&)>& adjust = nullptr) {
        open();
        // The program's own server as the build tree has it, on a port range of this test.
        ss::WhisperManagerOptions options;
        options.programs.own_server = QVX_SPEECH_SERVER_PATH;
        options.programs.child_guard = QVX_CHILD_GUARD_PATH;
        options.programs.own_model = QVX_POCKETSPHINX_MODELDIR "/en-us";
        options.first_port = static_cast<std::uint16_t>(testing::free_loopback_port());
        options.last_port = static_cast<std::uint16_t>(options.first_port + 5);
        first_port = options.first_port;
        options.status_board = state->whisper_status_board;
        if (adjust) adjust(options);
        watch_local_server(options, app);
        auto manager = ss::open_whisper_manager(data_dir(), state->whisper_download_progress, options);
        **state->whisper_manager->lock() = std::move(manager);
        register_whisper_commands(whisper_table, std::move(catalogs));
        windows->set_command_handler([this](platform::CommandInvocation inv) {
            if (whisper_table.find(inv.command)) return lib::dispatch_command(app, whisper_table, std::move(inv));
            return lib::dispatch_command(app, table, std::move(inv));
        });
    }
    std::optional<pid_t> server_pid() {
        auto manager = state->whisper_manager->lock();
        if (!manager || !**manager || !(**manager)->child()) return std::nullopt;
        return (**manager)->child()->pid;
    }
    const domain::ConnectionDefinition* connection(const std::string& id) {
        auto catalog = state->connection_catalog->lock();
        for (const auto& c : (*catalog)->connections)
            if (c.connection_id == id) return &c;
        return nullptr;
    }
    // The server ends as a crash or a kill from outside would end it; waits for the notice.
    pid_t kill_from_outside() {
        auto pid = server_pid();
        EXPECT_TRUE(pid);
        if (!pid) return -1;
        const std::size_t before = events("whisper-server-exited");
        EXPECT_EQ(::kill(*pid, SIGKILL), 0);
        // The bound only keeps a broken run from hanging.
        for (auto bound = std::chrono::steady_clock::now() + 60s;
             events("whisper-server-exited") == before && std::chrono::steady_clock::now() < bound;)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(events("whisper-server-exited"), before + 1);
        return *pid;
    }
    std::size_t connection_count() { return (*state->connection_catalog->lock())->connections.size(); }

    CommandTable whisper_table;
    std::uint16_t first_port = 0;
};

TEST_F(WhisperCommands, InstallCompleteMakesTheLocalConnectionAndPointsItAtTheRunningServer) {
    open_program();
    // Another program holds the first port: the server gets the next one, and the
    // connection must follow it.
    httplib::Server squatter;
    ASSERT_TRUE(squatter.bind_to_port("127.0.0.1", first_port));
    auto reply = ok("whisper_install_complete", {{"promoteSttDefault", true}});
    ASSERT_TRUE(reply.contains("connection_id"));
    const std::string id = reply["connection_id"];
    const auto* local = connection(id);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->display_name, "Local Whisper STT");
    EXPECT_EQ((*state::lock_settings(*state))->routing_defaults.default_stt_connection_id, id);
    EXPECT_EQ((*state::lock_settings(*state))->whisper_local_connection_id, id);

    // A later port of the range (the next one, unless another test process holds it too),
    // and the connection points at the port the server really has.
    auto status = ok("whisper_get_status");
    EXPECT_EQ(status["server_running"], true);
    const int port = status["server_port"].get<int>();
    EXPECT_GT(port, static_cast<int>(first_port));
    EXPECT_LE(port, static_cast<int>(first_port) + 5);
    EXPECT_EQ(local->endpoint_url, "http://127.0.0.1:" + std::to_string(port) + "/inference");
    EXPECT_EQ(status["engine"], "pocketsphinx");

    // What the connection's address answers is speech recognition.
    testing::TempDir scratch;
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    auto heard = client.Post("/inference", httplib::MultipartFormDataItems{
                                               {"file", testing::flite_wav("hello world this is a test", scratch.path()),
                                                "speech.wav", "audio/wav"}});
    ASSERT_TRUE(heard);
    EXPECT_LE(testing::word_errors("hello world this is a test", nlohmann::json::parse(heard->body)["text"]), 1u);

    // The same connection is kept on a second install.
    auto again = ok("whisper_install_complete", {{"promoteSttDefault", false}});
    EXPECT_EQ(again["connection_id"], id);
}

domain::ConnectionDefinition local_server_connection(const std::string& id, const std::string& name) {
    domain::ConnectionDefinition c;
    c.connection_id = id;
    c.display_name = name;
    c.provider_id = "localai";
    c.model_id = "whisper-1";
    c.capabilities = {domain::Capability::Stt};
    c.endpoint_url = "http://127.0.0.1:8178/inference";
    c.transcription_hint = "hint of " + id;
    return c;
}

domain::ConnectionDefinition cloud_stt_connection(const std::string& id) {
    domain::ConnectionDefinition c;
    c.connection_id = id;
    c.display_name = "Cloud speech";
    c.provider_id = "openai";
    c.model_id = "whisper-1";
    c.capabilities = {domain::Capability::Stt};
    c.endpoint_url = "https://api.openai.com/v1";
    return c;
}

void store_connections(const fs::path& data_dir, const std::vector<domain::ConnectionDefinition>& list,
                       const std::optional<std::string>& default_stt) {
    domain::ConnectionCatalog stored;
    stored.connections = list;
    fs::create_directories(data_dir);
    ASSERT_TRUE(infrastructure::catalogs::save_connection_catalog(data_dir / infrastructure::catalogs::kConnectionsFileName,
                                                                  stored));
    if (default_stt)
        testing::write_file(data_dir / "settings.json",
                            nlohmann::json({{"routing_defaults", {{"default_stt_connection_id", *default_stt}}}}).dump());
}

TEST_F(WhisperCommands, InstallCompleteMergesTheProgramsCopiesKeepsTheUsersOwnAndRecordsTheBuild) {
    // Two copies the program made (A, then B, which is the default), a connection the user
    // made to the local server under a name of its own, and a server folder.
    store_connections(data_dir(),
                      {local_server_connection("local-a", "Local Whisper STT"),
                       local_server_connection("users-local", "My local whisper"),
                       local_server_connection("local-b", "Local Whisper STT")},
                      "local-b");
    fs::create_directories(data_dir() / "whisper-server");
    open_program();
    ASSERT_TRUE(connection("users-local"));
    const auto users = *connection("users-local");

    auto reply = ok("whisper_install_complete", {{"promoteSttDefault", false}});
    EXPECT_EQ(reply["connection_id"], "local-a");
    ASSERT_EQ(connection_count(), 2u);
    ASSERT_TRUE(connection("local-a"));
    EXPECT_EQ(connection("local-a")->display_name, "Local Whisper STT");
    EXPECT_EQ(connection("local-a")->transcription_hint, "hint of local-a");
    EXPECT_FALSE(connection("local-b"));
    EXPECT_EQ((*state::lock_settings(*state))->routing_defaults.default_stt_connection_id, "local-a");
    const auto saved = nlohmann::json::parse(testing::read_file(data_dir() / infrastructure::catalogs::kConnectionsFileName));
    EXPECT_EQ(saved.dump().find("local-b"), std::string::npos) << saved.dump();
    ASSERT_TRUE(connection("users-local")) << "the user's own connection to the local server was deleted";
    EXPECT_EQ(*connection("users-local"), users);

    EXPECT_EQ(testing::read_file(data_dir() / "whisper-server" / "variant.txt"), "open_blas");
    EXPECT_EQ((*state::lock_settings(*state))->whisper_server_variant, "open_blas");
}

TEST_F(WhisperCommands, RepairTouchesOnlyTheProgramsOwnConnectionNeverTheUsersOwnLocalOne) {
    // The user made a connection to the local server before installing it.
    store_connections(data_dir(), {local_server_connection("users-local", "My local whisper")}, "users-local");
    open_program();
    ASSERT_TRUE(connection("users-local"));
    const auto users = *connection("users-local");
    const std::string id = ok("whisper_install_complete", {{"promoteSttDefault", false}})["connection_id"];
    EXPECT_NE(id, "users-local") << "the user's connection was taken over";
    ok("whisper_stop_server");
    // Repair, twice: the program's connection comes back as it was made, the user's stays.
    (*state->connection_catalog->lock())->connections.back().display_name = "Renamed by the user";
    for (int i = 0; i < 2; ++i) {
        auto repaired = ok("whisper_install_complete", {{"promoteSttDefault", false}});
        EXPECT_EQ(repaired["connection_id"], id);
        ASSERT_EQ(connection_count(), 2u);
        ASSERT_TRUE(connection("users-local"));
        EXPECT_EQ(*connection("users-local"), users);
        EXPECT_EQ(connection(id)->display_name, "Local Whisper STT");
    }
    EXPECT_EQ((*state::lock_settings(*state))->routing_defaults.default_stt_connection_id, "users-local");
    ok("whisper_delete_model");
    ASSERT_TRUE(connection("users-local"));
    EXPECT_EQ(*connection("users-local"), users);
    EXPECT_FALSE(connection(id));
}

// The program's connection after the user changed it: a connection made into another one is
// the user's (the server's start leaves its address, Repair makes a new local connection
// beside it); one only renamed is still the program's and gets its name back.
TEST_F(WhisperCommands, AConnectionTheUserMadeIntoAnotherIsNoLongerRewritten) {
    struct Case {
        const char* what;
        std::function<void(domain::ConnectionDefinition&)> edit;
        bool still_ours;
    };
    const std::vector<Case> cases = {
        {"repointed to another provider",
         [](auto& c) {
             c.provider_id = "openai";
             c.endpoint_url = "https://api.openai.com/v1";
         },
         false},
        {"renamed with another model",
         [](auto& c) {
             c.display_name = "Office whisper";
             c.model_id = "whisper-large-v3";
             c.endpoint_url = "http://192.168.1.20:8080/inference";
         },
         false},
        {"only renamed", [](auto& c) { c.display_name = "My speech"; }, true},
    };
    open_program();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const std::string id = ok("whisper_install_complete", {{"promoteSttDefault", true}})["connection_id"];
        domain::ConnectionDefinition edited;
        {
            auto catalog = state->connection_catalog->lock();
            for (auto& c : (*catalog)->connections)
                if (c.connection_id == id) {
                    test.edit(c);
                    if (test.still_ours) c.endpoint_url = "http://127.0.0.1:1/inference";
                    edited = c;
                }
        }
        const std::size_t count = connection_count();
        // A dictation through it goes where the user pointed it, not to the local server.
        LocalServerEndpointHook hook(app);
        domain::ProviderConfig through;
        through.connection_id = id;
        auto endpoint = hook.endpoint_for(through);
        ASSERT_TRUE(endpoint) << endpoint.error();
        EXPECT_EQ(endpoint->has_value(), test.still_ours);
        ok("whisper_start_server");
        const int port = ok("whisper_get_status")["server_port"].get<int>();
        if (test.still_ours) {
            EXPECT_EQ(connection(id)->endpoint_url, "http://127.0.0.1:" + std::to_string(port) + "/inference");
        } else {
            EXPECT_EQ(*connection(id), edited) << "the server's start rewrote the user's connection";
        }
        const std::string repaired = ok("whisper_install_complete", {{"promoteSttDefault", false}})["connection_id"];
        if (test.still_ours) {
            EXPECT_EQ(repaired, id);
            EXPECT_EQ(connection(id)->display_name, "Local Whisper STT");
            EXPECT_EQ(connection_count(), count);
        } else {
            EXPECT_NE(repaired, id);
            EXPECT_EQ(*connection(id), edited) << "Repair reset the user's connection";
            EXPECT_EQ(connection_count(), count + 1);
            EXPECT_EQ(connection(repaired)->endpoint_url, "http://127.0.0.1:" + std::to_string(port) + "/inference");
        }
        ok("whisper_delete_model");
        if (!test.still_ours) EXPECT_TRUE(connection(id)) << "removing the local server deleted the user's connection";
    }
}

// Removing the local server takes every copy the program made of its connection; a routing
// default that named one moves to the first remaining speech connection, or is cleared.
class WhisperDeleteModel : public WhisperCommands, public ::testing::WithParamInterface<bool> {};

TEST_P(WhisperDeleteModel, RemovesEveryLocalConnectionAndMovesTheDefaultOn) {
    const bool other_speech_connection = GetParam();
    std::vector<domain::ConnectionDefinition> list = {local_server_connection("local-a", "Local Whisper STT"),
                                                      local_server_connection("local-b", "Local Whisper STT")};
    if (other_speech_connection) list.push_back(cloud_stt_connection("cloud"));
    store_connections(data_dir(), list, "local-b");
    open_program();
    ok("whisper_delete_model");
    EXPECT_FALSE(connection("local-a"));
    EXPECT_FALSE(connection("local-b"));
    const auto saved = testing::read_file(data_dir() / infrastructure::catalogs::kConnectionsFileName);
    EXPECT_EQ(saved.find("local-"), std::string::npos) << saved;
    const auto settings = **state::lock_settings(*state);
    const auto stored_default = nlohmann::json::parse(testing::read_file(data_dir() / "settings.json"))["routing_defaults"]
                                    .value("default_stt_connection_id", nlohmann::json());
    if (other_speech_connection) {
        EXPECT_EQ(settings.routing_defaults.default_stt_connection_id, "cloud");
        EXPECT_EQ(stored_default, "cloud");
        ASSERT_TRUE(connection("cloud"));
        EXPECT_EQ(connection("cloud")->default_for, std::vector<domain::Capability>{domain::Capability::Stt});
    } else {
        EXPECT_FALSE(settings.routing_defaults.default_stt_connection_id);
        EXPECT_TRUE(stored_default.is_null()) << stored_default.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutAnotherSpeechConnection, WhisperDeleteModel, ::testing::Bool());

TEST_F(WhisperCommands, AKilledServerIsNoticedAndAStartBringsItBack) {
    open_program();
    ok("whisper_install_complete", {{"promoteSttDefault", true}});
    // Nobody asks for the status: the end alone is noticed, reaped and announced.
    const pid_t pid = kill_from_outside();
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "the server was left a zombie";
    EXPECT_FALSE(server_pid());
    nlohmann::json last_status;
    for (const auto& e : windows->emitted())
        if (e.event == "whisper-status") last_status = e.payload;
    EXPECT_EQ(last_status["server_running"], false) << last_status.dump();
    for (const auto& e : windows->emitted())
        if (e.event == "whisper-server-exited") EXPECT_EQ(e.payload["exit_code"], 137);
    EXPECT_EQ(ok("whisper_get_status")["server_running"], false);
    auto port = ok("whisper_start_server");
    ASSERT_TRUE(port.is_number());
    EXPECT_EQ(ok("whisper_get_status")["server_running"], true);
    ASSERT_FALSE(testing::health_until_ok(port.get<int>(), 60s).empty());

    // The exit step ends it.
    auto running = server_pid();
    ASSERT_TRUE(running);
    lib::stop_speech_server_on_exit(*app);
    EXPECT_TRUE(testing::wait_until_gone(*running, 60s));
}

TEST_F(WhisperCommands, TheEndpointHookStartsTheServerOnlyForTheLocalConnection) {
    open_program();
    auto id = ok("whisper_install_complete", {{"promoteSttDefault", true}})["connection_id"].get<std::string>();
    ok("whisper_stop_server");
    LocalServerEndpointHook hook(app);
    domain::ProviderConfig local;
    local.connection_id = id;
    // The user's stop holds: a dictation says so and starts nothing.
    auto refused_start = hook.endpoint_for(local);
    ASSERT_FALSE(refused_start);
    EXPECT_EQ(refused_start.error(),
              "The local speech server was stopped (Stop Server). Start it again with Start Server in Settings to "
              "transcribe with it.");
    EXPECT_FALSE(server_pid());
    // A start by the user lifts it; a server that then dies is started again by the next request.
    ok("whisper_start_server");
    kill_from_outside();
    domain::ProviderConfig other;
    other.connection_id = "someone-else";
    auto none = hook.endpoint_for(other);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(server_pid()) << "a cloud connection must not start the local server";
    auto endpoint = hook.endpoint_for(local);
    ASSERT_TRUE(endpoint) << endpoint.error();
    ASSERT_TRUE(*endpoint);
    EXPECT_EQ(**endpoint, *connection(id)->endpoint_url);
    EXPECT_TRUE(server_pid());
}

TEST_F(WhisperCommands, ATranscriptionThroughTheLocalConnectionStartsTheServerAndGivesTheWords) {
    open_program();
    auto id = ok("whisper_install_complete", {{"promoteSttDefault", true}})["connection_id"].get<std::string>();
    kill_from_outside();
    ASSERT_FALSE(server_pid());
    testing::TempDir scratch;
    application::speech::AudioPipelineRequest request;
    request.audio = std::make_shared<const std::string>(testing::flite_wav("hello world this is a test", scratch.path()));
    request.stt_connection_override = id;
    request.label = "transcribe";
    // On an action's thread, with its own cancel epoch: a cancel raised before (by another
    // test in this process) is not this run's.
    application::action_orchestrator::ThreadEpochScope epoch;
    auto result = application::speech::run_audio_pipeline_in_action_scope(request, state);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_LE(testing::word_errors("hello world this is a test", result->text), 1u) << result->text;
    EXPECT_TRUE(server_pid()) << "the request started the local server";
}

// A dictation after the user's Stop Server: the failure says the server is stopped, and the
// take is in History for Run Again (the page calls it kept only then).
TEST_F(WhisperCommands, ADictationAfterStopServerNamesTheStoppedServerAndKeepsTheTakeInHistory) {
    open_program();
    ok("whisper_install_complete", {{"promoteSttDefault", true}});
    ok("whisper_stop_server");
    ASSERT_TRUE(state->audio_capture);
    testing::TempDir scratch;
    dictation::store_finished_recording(
        *state->audio_capture, "take",
        {testing::flite_wav("hello world this is a test", scratch.path()), std::nullopt, default_clock().monotonic_now()});
    auto reply = call("transcribe_audio", {{"recordingId", "take"}, {"target", "text"}, {"language", ""},
                                           {"outputLanguage", ""}, {"actionId", nullptr}, {"fromHotkey", true},
                                           {"isPromptbar", false}});
    ASSERT_FALSE(reply.ok);
    EXPECT_NE(reply.value.value("message", "").find("The local speech server was stopped (Stop Server)"),
              std::string::npos)
        << reply.value.dump();
    EXPECT_EQ(reply.value.value("recording_kept", false), true) << reply.value.dump();
    EXPECT_FALSE(server_pid()) << "the dictation started the server the user stopped";
    auto history = state->history->lock();
    ASSERT_TRUE(history);
    ASSERT_FALSE((*history)->entries().empty());
    const auto& entry = (*history)->entries().front();
    EXPECT_EQ(entry.status, domain::HistoryEntryStatus::Error);
    EXPECT_TRUE(entry.audio_base64 && !entry.audio_base64->empty());
}

TEST_F(WhisperCommands, AUsersOwnConnectionOfTheSameNameIsNeverTouched) {
    // A cloud connection the user happened to name like the local one, stored before start.
    domain::ConnectionCatalog stored;
    domain::ConnectionDefinition cloud;
    cloud.connection_id = "users-cloud";
    cloud.display_name = "Local Whisper STT";
    cloud.provider_id = "openai";
    cloud.model_id = "whisper-1";
    cloud.capabilities = {domain::Capability::Stt};
    cloud.endpoint_url = "https://api.openai.com/v1";
    stored.connections.push_back(cloud);
    fs::create_directories(data_dir());
    ASSERT_TRUE(infrastructure::catalogs::save_connection_catalog(
        data_dir() / infrastructure::catalogs::kConnectionsFileName, stored));
    open_program();
    ASSERT_TRUE(connection("users-cloud"));
    const auto before = *connection("users-cloud");
    auto reply = ok("whisper_install_complete", {{"promoteSttDefault", true}});
    EXPECT_NE(reply["connection_id"], "users-cloud");
    EXPECT_EQ(*connection("users-cloud"), before);
    ok("whisper_start_server");
    EXPECT_EQ(*connection("users-cloud"), before);
    ok("whisper_delete_model");
    ASSERT_TRUE(connection("users-cloud")) << "removing the local server must not delete the user's connection";
    // Only the routing default comes back to it, as to any remaining speech connection.
    EXPECT_EQ(connection("users-cloud")->endpoint_url, before.endpoint_url);
    EXPECT_EQ(connection("users-cloud")->display_name, before.display_name);
    EXPECT_EQ(connection("users-cloud")->provider_id, before.provider_id);
    EXPECT_FALSE(connection(reply["connection_id"]));
}

// A loopback model hub: each model's file under its own name, Range requests answered with
// 206 from the asked byte; the catalogue the program downloads from points at it.
struct ModelHub {
    std::map<std::string, std::string> files;  // file name -> bytes served
    std::map<std::string, std::string> digests;  // file name -> digest the catalogue names
    testing::RawHttpServer server{[this](const std::string& head) { return answer(head); }};

    std::string answer(const std::string& head) const {
        const auto path_start = head.find(' ') + 2;
        const std::string name = head.substr(path_start, head.find(' ', path_start) - path_start);
        auto file = files.find(name);
        if (file == files.end()) return testing::RawHttpServer::response(404, "");
        const std::string& body = file->second;
        if (auto at = head.find("Range: bytes="); at != std::string::npos) {
            const auto from = std::stoull(head.substr(at + 13));
            return testing::RawHttpServer::response(
                206, body.substr(from),
                {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                       std::to_string(body.size())}});
        }
        return testing::RawHttpServer::response(200, body);
    }
    WhisperCatalogs catalogs() {
        WhisperCatalogs c;
        c.models = [this](ss::WhisperModelVariant model) -> std::optional<ss::ModelDownload> {
            const std::string name(ss::whisper_model_info(model).file_name);
            if (!files.count(name)) return std::nullopt;
            return ss::ModelDownload{server.url("/" + name), files.at(name).size(), digests.at(name)};
        };
        return c;
    }
};

std::uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

TEST_F(WhisperCommands, AModelDownloadIsCancelledThenResumedFromTheKeptPartAndVerified) {
    ModelHub hub;
    const std::string model(200'000, 'm');
    hub.files["ggml-small.bin"] = model;
    hub.digests["ggml-small.bin"] = ss::sha256_hex(model);
    hub.server.hold_after(20'000);  // the rest only once the test has made its checks
    open_program(hub.catalogs());
    auto download = std::async(std::launch::async, [&] { return call("whisper_download_model", {{"variant", "small"}}); });
    const fs::path partial = data_dir() / "whisper-models" / "ggml-small.bin.partial";
    for (auto bound = std::chrono::steady_clock::now() + 60s;
         file_size_or_zero(partial) == 0 && std::chrono::steady_clock::now() < bound;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(refused("whisper_download_model", {{"variant", "small"}}), "A download is already in progress");
    EXPECT_EQ(ok("whisper_get_status")["install"]["stage"], "downloading_model");
    ok("whisper_cancel_download");
    hub.server.release();
    auto reply = download.get();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, nlohmann::ordered_json({{"message", "Download cancelled"}, {"kind", "cancelled"}}));
    const auto kept = file_size_or_zero(partial);
    ASSERT_GT(kept, 0u);
    EXPECT_LT(kept, model.size());
    EXPECT_TRUE(ok("whisper_get_status")["install"].is_null());

    // The next download asks only for the rest, counts on from the kept part, checks the
    // digest and installs the model.
    hub.server.hold_after(10'000);
    download = std::async(std::launch::async, [&] { return call("whisper_download_model", {{"variant", "small"}}); });
    std::uint64_t done = 0;
    for (auto bound = std::chrono::steady_clock::now() + 60s; done <= kept && std::chrono::steady_clock::now() < bound;) {
        auto install = ok("whisper_get_status")["install"];
        if (install.is_object()) done = install["downloaded_bytes"].get<std::uint64_t>();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(done, kept);
    EXPECT_LT(done, model.size());
    hub.server.release();
    reply = download.get();
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    ASSERT_TRUE(reply.value.contains("connection_id"));
    ASSERT_EQ(hub.server.requests().size(), 2u);
    EXPECT_NE(hub.server.requests()[1].find("Range: bytes=" + std::to_string(kept) + "-"), std::string::npos)
        << hub.server.requests()[1];
    EXPECT_EQ(testing::read_file(data_dir() / "whisper-models" / "ggml-small.bin"), model);
    EXPECT_FALSE(fs::exists(partial));
    auto status = ok("whisper_get_status");
    EXPECT_EQ(status["model_verified"], true);
    EXPECT_EQ(status["installed"], true) << status.dump();
    EXPECT_EQ((*state::lock_settings(*state))->whisper_installed_model, "small");
}

// On a two-thread command pool with one worker held by a chat send that waits for its
// provider: a cancel of a model download whose server has stopped sending still answers,
// the download ends at once, and the chat send answers once its provider does.
TEST_F(WhisperCommands, OnATwoThreadPoolACancelEndsAStalledDownloadAtOnceAndAChatSendStillAnswers) {
    ModelHub hub;
    const std::string model(200'000, 'm');
    hub.files["ggml-small.bin"] = model;
    hub.digests["ggml-small.bin"] = ss::sha256_hex(model);
    hub.server.hold_after(20'000);  // then the transfer stalls until the test ends
    testing::LoopbackServer provider;
    testing::ScriptedReply answer = testing::ScriptedReply::json(
        nlohmann::json({{"choices", {{{"message", {{"role", "assistant"}, {"content", "still here"}}}}}}}).dump());
    answer.stall = 120s;
    provider.script(answer);
    open_program(hub.catalogs());
    app->runtime = std::make_shared<AsyncRuntime>(2);
    domain::ConnectionDefinition chat;
    chat.connection_id = "chat-conn";
    chat.display_name = "chat-conn";
    chat.provider_id = "openai";
    chat.model_id = "gpt-4.1";
    chat.capabilities = {domain::Capability::Llm};
    chat.endpoint_url = provider.url("/v1");
    (*state->connection_catalog->lock())->connections.push_back(chat);
    secrets->put("Quorvalentix", "chat-conn::api_key", "sk-test");
    const std::string conversation = ok("create_chat_conversation", {{"connectionId", "chat-conn"}})["id"];

    auto download = std::async(std::launch::async, [&] { return call("whisper_download_model", {{"variant", "small"}}); });
    const fs::path partial = data_dir() / "whisper-models" / "ggml-small.bin.partial";
    for (auto bound = std::chrono::steady_clock::now() + 60s;
         file_size_or_zero(partial) == 0 && std::chrono::steady_clock::now() < bound;)
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(file_size_or_zero(partial), 0u);
    auto send = std::async(std::launch::async, [&] {
        return call("send_chat_message", {{"conversationId", conversation}, {"content", "are you there"}});
    });
    for (auto bound = std::chrono::steady_clock::now() + 60s;
         provider.replies_held() == 0 && std::chrono::steady_clock::now() < bound;)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(provider.replies_held(), 1) << "the chat send runs beside the download";

    EXPECT_TRUE(ok("whisper_cancel_download").is_null());
    auto cancelled = download.get();
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.value, nlohmann::ordered_json({{"message", "Download cancelled"}, {"kind", "cancelled"}}));
    EXPECT_EQ(provider.replies_held(), 1) << "the cancel did not wait for the chat send";
    EXPECT_LT(file_size_or_zero(partial), model.size()) << "the download ended while its server held the rest";

    provider.release_held();
    auto sent = send.get();
    ASSERT_TRUE(sent.ok) << sent.value.dump();
    EXPECT_EQ(sent.value["content"], "still here");
    hub.server.release();
}

// A quit while a model download's server has stopped sending: the exit ends the download
// and has waited for its thread by the time it returns; the page hears the cancel and the
// part stays for a resume.
TEST_F(WhisperCommands, AQuitEndsARunningModelDownloadAndWaitsForIt) {
    ModelHub hub;
    const std::string model(200'000, 'm');
    hub.files["ggml-small.bin"] = model;
    hub.digests["ggml-small.bin"] = ss::sha256_hex(model);
    hub.server.hold_after(20'000);
    open_program(hub.catalogs());
    auto download = std::async(std::launch::async, [&] { return call("whisper_download_model", {{"variant", "small"}}); });
    const fs::path partial = data_dir() / "whisper-models" / "ggml-small.bin.partial";
    for (auto bound = std::chrono::steady_clock::now() + 60s;
         file_size_or_zero(partial) == 0 && std::chrono::steady_clock::now() < bound;)
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(file_size_or_zero(partial), 0u);

    lib::stop_speech_server_on_exit(*app);
    EXPECT_TRUE(end_install_threads_for_exit(*state, 0ms)) << "the exit returned before the download's thread ended";
    ASSERT_EQ(download.wait_for(30s), std::future_status::ready);
    auto reply = download.get();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, nlohmann::ordered_json({{"message", "Download cancelled"}, {"kind", "cancelled"}}));
    EXPECT_GT(file_size_or_zero(partial), 0u);
    hub.server.release();
}

TEST_F(WhisperCommands, AModelWhoseDigestDiffersIsRefusedSetAsideAndTheInstalledOneKept) {
    ModelHub hub;
    const std::string small(50'000, 's'), medium(80'000, 'M');
    hub.files = {{"ggml-small.bin", small}, {"ggml-medium.bin", medium}};
    hub.digests = {{"ggml-small.bin", ss::sha256_hex(small)}, {"ggml-medium.bin", ss::sha256_hex(medium + "x")}};
    open_program(hub.catalogs());
    ASSERT_TRUE(ok("whisper_download_model", {{"variant", "small"}}).contains("connection_id"));
    EXPECT_EQ(ok("whisper_get_status")["model_verified"], true);

    const auto failed = call("whisper_download_model", {{"variant", "medium"}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "Model ggml-medium.bin failed its SHA-256 check and was not installed");
    const fs::path models = data_dir() / "whisper-models";
    EXPECT_FALSE(fs::exists(models / "ggml-medium.bin"));
    EXPECT_EQ(testing::read_file(models / "ggml-medium.bin.corrupt"), medium);
    EXPECT_EQ(testing::read_file(models / "ggml-small.bin"), small) << "the installed model stays";
    auto status = ok("whisper_get_status");
    EXPECT_EQ(status["model_verified"], false);
    EXPECT_TRUE(status["install"].is_null());
    EXPECT_EQ((*state::lock_settings(*state))->whisper_installed_model, "small");
}

// A model file the user copied in has no marker of a passed check: one at least the model's
// size is taken as it is, with nothing downloaded and no check run.
TEST_F(WhisperCommands, ACompleteModelFileCopiedInIsTakenWithoutDownloadingItAgain) {
    ModelHub hub;
    const std::string model(60'000, 'c');
    hub.files["ggml-small.bin"] = model;
    hub.digests["ggml-small.bin"] = ss::sha256_hex(model);
    const fs::path models = data_dir() / "whisper-models";
    fs::create_directories(models);
    testing::write_file(models / "ggml-small.bin", model);
    open_program(hub.catalogs());
    auto reply = call("whisper_download_model", {{"variant", "small"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(hub.server.requests().empty()) << "the model was downloaded again";
    EXPECT_EQ(testing::read_file(models / "ggml-small.bin"), model);
    auto status = ok("whisper_get_status");
    EXPECT_EQ(status["installed"], true);
    EXPECT_EQ(status["model_variant"], "small");
    EXPECT_TRUE(status["model_verified"].is_null()) << "no check ran, so none is reported";
    EXPECT_EQ((*state::lock_settings(*state))->whisper_installed_model, "small");
}

TEST_F(WhisperCommands, SwitchingModelsStopsTheServerAndDeletesThePreviousFileOnceTheNewOneIsInPlace) {
    ModelHub hub;
    const std::string small(50'000, 's'), medium(80'000, 'M');
    hub.files = {{"ggml-small.bin", small}, {"ggml-medium.bin", medium}};
    hub.digests = {{"ggml-small.bin", ss::sha256_hex(small)}, {"ggml-medium.bin", ss::sha256_hex(medium)}};
    open_program(hub.catalogs());
    ASSERT_TRUE(ok("whisper_download_model", {{"variant", "small"}}).contains("connection_id"));
    const fs::path models = data_dir() / "whisper-models";
    testing::write_file(models / "ggml-small.bin.partial", "left from an earlier attempt");
    const auto first_server = server_pid();
    ASSERT_TRUE(first_server);

    auto reply = call("whisper_download_model", {{"variant", "medium"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(testing::read_file(models / "ggml-medium.bin"), medium);
    EXPECT_FALSE(fs::exists(models / "ggml-small.bin"));
    EXPECT_FALSE(fs::exists(models / "ggml-small.bin.partial"));
    EXPECT_TRUE(testing::wait_until_gone(*first_server, 60s)) << "the server of the previous model still runs";
    auto status = ok("whisper_get_status");
    EXPECT_EQ(status["model_variant"], "medium");
    EXPECT_EQ(status["model_verified"], true);
    EXPECT_EQ(status["server_running"], true) << "the install completion starts the server again";
    EXPECT_EQ((*state::lock_settings(*state))->whisper_installed_model, "medium");
}

// The processes of the stand-in server started with this model file.
std::vector<pid_t> stand_in_servers(const fs::path& model) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = testing::read_file(entry.path() / "cmdline");
        const std::string program = cmdline.substr(0, cmdline.find('\0'));
        if (fs::path(program).filename() == fs::path(QVX_FAKE_SPEECH_SERVER_PATH).filename() &&
            cmdline.find(model.string()) != std::string::npos)
            out.push_back(std::stoi(name));
    }
    return out;
}

// A start waits up to its time-out for a server that does not get ready, holding the
// manager: on a two-thread command pool the status still answers at once, saying the
// server is starting, and other commands get through.
TEST_F(WhisperCommands, WhileAStartWaitsForItsServerTheStatusAnswersAtOnceAndThePoolStaysFree) {
    testing::TempDir scratch;
    const fs::path model = scratch.path() / "never-ready";
    testing::write_file(model, "unhealthy\n");
    open_program({}, [&](ss::WhisperManagerOptions& options) {
        options.programs.own_server = QVX_FAKE_SPEECH_SERVER_PATH;
        options.programs.own_model = model;
    });
    app->runtime = std::make_shared<AsyncRuntime>(2);
    const auto before = ok("whisper_get_status");
    EXPECT_EQ(before["server_starting"], false);

    auto start = std::async(std::launch::async, [&] { return call("whisper_start_server"); });
    // The bound only keeps a broken run from hanging.
    for (auto bound = std::chrono::steady_clock::now() + 60s;
         stand_in_servers(model).empty() && std::chrono::steady_clock::now() < bound;)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(stand_in_servers(model).size(), 1u);

    // Three status requests and a GPU detection at once, more than the pool has threads.
    std::vector<std::future<std::optional<platform::fake::Reply>>> asked;
    for (int i = 0; i < 3; ++i)
        asked.push_back(std::async(std::launch::async, [&] { return windows->invoke("main", "whisper_get_status", {}, 20s); }));
    auto gpu = windows->invoke("main", "whisper_detect_gpu", {}, 20s);
    ASSERT_TRUE(gpu) << "the GPU detection waited for the server's start";
    for (auto& a : asked) {
        auto status = a.get();
        ASSERT_TRUE(status) << "the status waited for the server's start";
        EXPECT_EQ(status->value["server_starting"], true) << status->value.dump();
        EXPECT_EQ(status->value["server_running"], false);
        EXPECT_TRUE(status->value["server_port"].is_null());
    }
    EXPECT_EQ(start.wait_for(0s), std::future_status::timeout) << "the start ended before the checks";

    // The server dies: the start ends with its exit, and the status is the manager's again.
    for (pid_t pid : stand_in_servers(model)) ::kill(pid, SIGKILL);
    auto failed = start.get();
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.value.dump().find("exit code"), std::string::npos) << failed.value.dump();
    const auto after = ok("whisper_get_status");
    EXPECT_EQ(after["server_starting"], false);
    EXPECT_EQ(after["server_running"], false);
}

}  // namespace
}  // namespace qvx::commands::speech_server
