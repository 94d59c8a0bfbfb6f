// The local speech server in the real program: the install completion makes the local
// connection, starts our server and points the connection at its real port; a dictation
// through that connection (flite into the private PulseAudio microphone) pastes the words
// the server recognised; a killed server is noticed and a start brings it back; the server
// ends with the program; a server killed under the open Local speech page shows there at once,
// reaped, with a notice whose button starts it again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "dictation_harness.hpp"
#include "page_driver.hpp"

namespace qvx::desktop_test {
namespace {

constexpr const char* kLocalSentence = "hello world this is a test";

// The speech server processes listening on this port (found by their command lines).
std::vector<pid_t> speech_server_processes(int port) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> argv;
        for (std::size_t at = 0; at < cmdline.size();) {
            const std::size_t end = cmdline.find('\0', at);
            argv.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        if (argv.empty() || std::filesystem::path(argv[0]).filename() != "quorvalentix-speech-server") continue;
        for (std::size_t i = 0; i + 1 < argv.size(); ++i)
            if (argv[i] == "--port" && argv[i + 1] == std::to_string(port)) out.push_back(std::stoi(name));
    }
    return out;
}

bool speech_server_alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool local_server_healthy(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    auto reply = client.Get("/health");
    return reply && reply->status == 200;
}

class LocalSpeechServerDesktopTest : public DictationRoadTest {
protected:
    nlohmann::json status() {
        auto reply = harness_.invoke("whisper_get_status");
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        return reply.value;
    }
    std::optional<nlohmann::json> connection(const std::string& id) {
        auto reply = harness_.invoke("get_connections");
        if (!reply.ok) return std::nullopt;
        const nlohmann::json& list = reply.value.is_array() ? reply.value : reply.value.value("connections", nlohmann::json());
        for (const auto& c : list)
            if (c.value("connection_id", "") == id) return c;
        return std::nullopt;
    }
    // The dictation action transcribes through this connection.
    void dictate_through(const std::string& connection_id) {
        auto actions = harness_.invoke("get_actions");
        ASSERT_TRUE(actions.ok) << actions.value.dump();
        nlohmann::json dictate;
        for (const auto& a : actions.value)
            if (a["id"] == "stt_paste") dictate = a;
        ASSERT_TRUE(dictate.is_object());
        dictate["enabled"] = true;
        dictate["stt_connection_id"] = connection_id;
        dictate["hotkey_execution_mode"] = "paste";
        auto updated = harness_.invoke("update_action", {{"actionId", "stt_paste"}, {"action", dictate}});
        ASSERT_TRUE(updated.ok) << updated.value.dump();
    }
    void open_local_speech_page() {
        if (!page_.exists("#nav-local_speech")) { ASSERT_TRUE(page_.click_when_ready("#open-settings")); }
        ASSERT_TRUE(page_.click_when_ready("#nav-local_speech")) << page_.text("body");
        ASSERT_TRUE(page_.wait_for("#settings-page[data-page='local_speech']"));
    }
    bool page_says_running(bool running) {
        return page_.exists(std::string("#local-speech-state[data-running='") + (running ? "true" : "false") + "']");
    }

    PageDriver page_{harness_};
};

TEST_F(LocalSpeechServerDesktopTest, InstallStartsOurServerADictationThroughItPastesTheWordsAndItEndsWithTheProgram) {
    auto installed = harness_.invoke("whisper_install_complete", {{"promoteSttDefault", true}});
    ASSERT_TRUE(installed.ok) << installed.value.dump() << "\n" << harness_.diagnostics();
    const std::string id = installed.value.value("connection_id", "");
    ASSERT_FALSE(id.empty()) << installed.value.dump();

    nlohmann::json s = status();
    ASSERT_EQ(s["server_running"], true) << s.dump();
    const int port = s["server_port"].get<int>();
    EXPECT_EQ(s["engine"], "pocketsphinx");
    auto local = connection(id);
    ASSERT_TRUE(local) << "no connection " << id;
    EXPECT_EQ((*local)["display_name"], "Local Whisper STT");
    EXPECT_EQ((*local)["endpoint_url"], "http://127.0.0.1:" + std::to_string(port) + "/inference");
    EXPECT_TRUE(local_server_healthy(port));

    // A dictation through the local connection: the words our server heard are pasted.
    dictate_through(id);
    open_field();
    ASSERT_TRUE(field_->set(""));
    ASSERT_TRUE(activate_field());
    ASSERT_TRUE(start_dictation()) << "the recording did not start\n" << harness_.diagnostics();
    ASSERT_TRUE(say(kLocalSentence));
    press_dictation_hotkey();
    ASSERT_TRUE(wait_until([&] { return !field_->text().value_or("").empty(); }, 90s))
        << "nothing was pasted\n" << harness_.diagnostics();
    const std::string pasted = field_->text().value_or("");
    EXPECT_LE(qvx::testing::word_errors(pasted, kLocalSentence), 2u) << "pasted '" << pasted << "'";

    // The server dies: the status says so, and a start brings it back.
    auto servers = speech_server_processes(port);
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(::kill(servers.front(), SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return status()["server_running"] == false; }, 30s)) << status().dump();
    auto started = harness_.invoke("whisper_start_server");
    ASSERT_TRUE(started.ok) << started.value.dump();
    const int restarted_port = started.value.get<int>();
    EXPECT_EQ(status()["server_running"], true);
    EXPECT_TRUE(wait_until([&] { return local_server_healthy(restarted_port); }, 30s));
    local = connection(id);
    ASSERT_TRUE(local);
    EXPECT_EQ((*local)["endpoint_url"], "http://127.0.0.1:" + std::to_string(restarted_port) + "/inference");

    // The program quits: its server goes with it.
    servers = speech_server_processes(restarted_port);
    ASSERT_EQ(servers.size(), 1u);
    try {
        (void)harness_.invoke("quit_application");
    } catch (const std::exception&) {
        // The page may go before its answer does.
    }
    EXPECT_TRUE(wait_until([&] { return harness_.program_pid() == 0; }, 30s)) << harness_.diagnostics();
    EXPECT_TRUE(wait_until([&] { return !speech_server_alive(servers.front()); }, 30s)) << "the server outlived the program";
    EXPECT_FALSE(local_server_healthy(restarted_port));
}

TEST_F(LocalSpeechServerDesktopTest, AServerKilledFromOutsideShowsOnTheOpenPageAtOnceAndItsNoticeRestartsIt) {
    auto installed = harness_.invoke("whisper_install_complete", {{"promoteSttDefault", true}});
    ASSERT_TRUE(installed.ok) << installed.value.dump() << "\n" << harness_.diagnostics();
    open_local_speech_page();
    ASSERT_TRUE(wait_until([&] { return page_says_running(true); }, 30s)) << page_.text("#local-speech");
    const int port = status()["server_port"].get<int>();
    auto servers = speech_server_processes(port);
    ASSERT_EQ(servers.size(), 1u);

    // From here on nothing asks for the status: the page follows what the program noticed itself.
    // The program notices at once; the bound only leaves room for a loaded machine, and is far
    // below the minutes a stale "running" used to stay.
    ASSERT_EQ(::kill(servers.front(), SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    const std::string proc = "/proc/" + std::to_string(servers.front());
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(proc); }, 10s)) << "the server is left a zombie";
    EXPECT_TRUE(wait_until([&] { return page_says_running(false); }, 10s)) << page_.text("#local-speech");
    ASSERT_TRUE(page_.wait_for("#whisper-restart", 10s)) << page_.text("body");
    std::printf("server killed -> reaped, page not running, notice shown: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - killed)
                                           .count()));
    EXPECT_NE(page_.text(".toasts").find("stopped unexpectedly (exit code 137)"), std::string::npos)
        << page_.text(".toasts");

    ASSERT_TRUE(page_.click("#whisper-restart"));
    EXPECT_TRUE(wait_until([&] { return page_says_running(true); }, 60s)) << page_.text("body") << harness_.diagnostics();
    EXPECT_FALSE(page_.exists("#whisper-restart"));
    const nlohmann::json s = status();
    ASSERT_EQ(s["server_running"], true) << s.dump();
    EXPECT_TRUE(local_server_healthy(s["server_port"].get<int>()));
}

// A program started with the server's auto-start on and a model recorded starts its server
// by itself: nothing is asked of it, and the server answers on the port the status names.
class LocalSpeechServerDesktopAutoStart : public SelfStartedDesktopTest {};

TEST_F(LocalSpeechServerDesktopAutoStart, TheServerStartsWithTheProgram) {
    start(HarnessOptions{.prepare_home = [](const std::filesystem::path& home) {
        std::filesystem::create_directories(home / ".quorvalentix");
        std::ofstream(home / ".quorvalentix" / "settings.json")
            << nlohmann::json({{"whisper_auto_start", true}, {"whisper_installed_model", "small"}}).dump();
    }});
    ASSERT_FALSE(HasFatalFailure());
    nlohmann::json s;
    EXPECT_TRUE(wait_until(
        [&] {
            auto reply = harness_->invoke("whisper_get_status");
            s = reply.value;
            return reply.ok && s.value("server_running", false);
        },
        90s))
        << s.dump() << "\n" << harness_->diagnostics();
    ASSERT_TRUE(s["server_port"].is_number()) << s.dump();
    const int port = s["server_port"].get<int>();
    EXPECT_EQ(speech_server_processes(port).size(), 1u);
    EXPECT_TRUE(local_server_healthy(port));
}

}  // namespace
}  // namespace qvx::desktop_test
