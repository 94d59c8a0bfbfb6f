// The chat commands as the chat page calls them: the program's own command table and
// state over a temp data folder, an OpenAI-compatible loopback server as the provider,
// real files for attachments, and the fake window system, clipboard and desktop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "application/delivery/overlay_hooks.hpp"
#include "commands/chat/chat_attachment_commands.hpp"
#include "commands/chat/chat_commands.hpp"
#include "commands/overlays/overlay_show.hpp"
#include "core/base64.hpp"
#include "domain/connection_definition.hpp"
#include "application/delivery/deferred_paste.hpp"
#include "commands/overlays/chat_overlay.hpp"
#include "infrastructure/catalogs/token_usage.hpp"
#include "infrastructure/hotkeys/hotkey_state.hpp"
#include "infrastructure/chat/chat_store.hpp"
#include "infrastructure/documents/image_thumbnail.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_file_dialogs.hpp"
#include "platform/fake/fake_secret_store.hpp"
#include "platform/fake/fake_window_system.hpp"
#include "support/command_program.hpp"
#include "support/document_fixtures.hpp"
#include "support/locale_test_support.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace qvx::commands::chat {
namespace {

using qvx::testing::LoopbackServer;
using qvx::testing::ScriptedReply;
using qvx::testing::write_file;

// Sends chat commands from the chat window and follows each one to its effects: the request the
// provider received, the stored conversation, the token books, the history file and the state of
// the window. The first fixture opens the program over a temp folder and can close and reopen it
// within a test, while the folder, the provider server, the secrets and the dialogs stay. The
// second fixture adds a page that answers when the chat is shown. Tests script the provider or the
// dialogs first, then call, then inspect what the fakes recorded.
constexpr auto kChatReplyWait = std::chrono::seconds(60);

// The extra braces make choices an array with one object in it, the shape of an OpenAI reply. The
// token numbers are fixed, so that two replies book exactly 2 x 25 tokens.
std::string provider_reply(const std::string& content, bool with_usage = true) {
    nlohmann::json reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
    if (with_usage) reply["usage"] = {{"prompt_tokens", 21}, {"completion_tokens", 4}, {"total_tokens", 25}};
    return reply.dump();
}

// A 3 x 2 PNG.
std::string tiny_png() {
    // Four bytes a pixel for 3 x 2 pixels is 24 bytes. If encoding fails the result is empty, and
    // the checks that use the picture fail instead of the helper.
    auto png = infrastructure::documents::encode_png_rgba(std::string(3 * 2 * 4, '\x80'), 3, 2);
    return png ? *png : std::string();
}

// The setup is split into open_program and close_program so that a test can restart the program on
// the same data folder.
class ChatCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The grants do not live in the app or its state, so one test's chosen paths would still
        // be accepted in the next without this.
        forget_chat_attachment_grants();
        open_program();
    }
    void TearDown() override { close_program(); }

    // Order matters: the fake platform comes first, since it fills app, windows and clipboard for
    // the lines after it. The dialogs are set before the program opens, and the window commands
    // are sent from is made last.
    void open_program() {
        windows = std::make_shared<platform::fake::FakeWindowSystem>();
        clipboard = qvx::testing::use_fake_platform(app, windows, secrets);
        app->platform.file_dialogs = dialogs;
        // The last argument is the number of threads in the command pool.
        // ConvertingPopupsToChatsWaitsOffTheCommandPool relies on its being 2.
        qvx::testing::open_command_program(app, state, table, *windows, dir.path(), 2);
        platform::WindowConfig config;
        config.label = "chat-overlay";
        ASSERT_TRUE(windows->create_window(config));
    }
    // Does nothing when there is no app, so TearDown may follow a close made by the test itself.
    // The program is closed while app and state still exist, and only then are both dropped.
    void close_program() {
        if (!app) return;
        qvx::testing::close_command_program(app);
        app.reset();
        state.reset();
    }

    // Puts the connection straight into the running catalog, with the loopback server as its
    // endpoint. The general prompt always differs from the chat prompt, so a test can tell which
    // one was used.
    void add_connection(const std::string& id, std::vector<domain::Capability> caps,
                        std::optional<std::string> chat_prompt = std::nullopt) {
        domain::ConnectionDefinition c;
        c.connection_id = id;
        c.display_name = id;
        c.provider_id = "openai";
        c.model_id = "gpt-4.1";
        c.capabilities = std::move(caps);
        c.endpoint_url = server.url("/v1");
        c.system_prompt = "general prompt of " + id;
        c.system_prompt_chat = std::move(chat_prompt);
        (*state->connection_catalog->lock())->connections.push_back(c);
        // The key goes in under the connection's id: for "c1" the entry is "c1::api_key".
        secrets->put("Quorvalentix", id + "::api_key", "sk-test-" + id);
    }

    // Sends from the chat window and waits up to kChatReplyWait, since a chat command may wait for
    // the provider or for a window. Without a reply the test fails and goes on with a default
    // Reply.
    platform::fake::Reply call(const std::string& command, json args = json::object()) {
        auto reply = windows->invoke("chat-overlay", command, std::move(args), kChatReplyWait);
        EXPECT_TRUE(reply) << command << " gave no reply";
        return reply.value_or(platform::fake::Reply{});
    }
    // The extra arguments are taken by value, so adding connectionId does not change the caller's
    // object.
    std::string create(const std::string& connection, json extra = json::object()) {
        extra["connectionId"] = connection;
        auto reply = call("create_chat_conversation", extra);
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        return reply.value.value("id", "");
    }
    // Does not throw: without a request the result is null, and a body that is not JSON gives a
    // discarded value.
    nlohmann::json last_request_body() {
        auto request = server.last_request();
        return request ? nlohmann::json::parse(request->body, nullptr, false) : nlohmann::json();
    }
    // Returns a copy made under the lock and lets the lock go, so the test can send further
    // commands. No value means that nothing was ever booked for this connection.
    std::optional<infrastructure::catalogs::ConnectionTokenStats> stats_of(const std::string& id) {
        auto guard = state->token_tracker->lock();
        auto it = (*guard)->store.by_connection.find(id);
        if (it == (*guard)->store.by_connection.end()) return std::nullopt;
        return it->second;
    }
    // Writes the file and grants its path, as choosing it in the picker would. Without the grant,
    // prepare_chat_attachment refuses the path whatever the file holds.
    std::string chosen_file(const std::string& name, const std::string& bytes) {
        auto path = (dir.path() / name).string();
        write_file(path, bytes);
        grant_chat_attachment_paths({path});
        return path;
    }

    // Declared first, so it is made before the other members and destroyed after them. The tests
    // compare English texts, some of which depend on the locale.
    test::EnglishLocaleGuard english;
    qvx::testing::TempDir dir;
    LoopbackServer server;
    // Made once for the fixture and not in open_program, so the stored keys and the dialog answers
    // outlive a restart.
    std::shared_ptr<platform::fake::FakeSecretStore> secrets = std::make_shared<platform::fake::FakeSecretStore>();
    std::shared_ptr<platform::fake::FakeFileDialogs> dialogs = std::make_shared<platform::fake::FakeFileDialogs>();
    std::shared_ptr<platform::fake::FakeClipboard> clipboard;
    std::shared_ptr<platform::fake::FakeWindowSystem> windows;
    state::AppHandlePtr app;
    state::AppStatePtr state;
    CommandTable table;
};

TEST_F(ChatCommands, SendCarriesTheWholeConversationStoresTheReplyAndBooksItsTokens) {
    add_connection("c1", {domain::Capability::Llm, domain::Capability::Vision}, "be a chat partner");
    const std::string id = create("c1");
    // The replies are used up in order, one for each send.
    server.script({ScriptedReply::json(provider_reply("first answer")), ScriptedReply::json(provider_reply("second answer"))});

    auto first = call("send_chat_message", json{{"conversationId", id}, {"content", "hello there"}});
    ASSERT_TRUE(first.ok) << first.value.dump();
    EXPECT_EQ(first.value["content"], "first answer");

    const std::string png = tiny_png();
    // The Base64 has spaces before it and a line feed after it. The command must trim these, while
    // the bare form without a data prefix is the one it expects.
    auto second = call("send_chat_message", json{{"conversationId", id},
                                                 {"content", "and this"},
                                                 {"attachedText", "notes body"},
                                                 {"imageBase64", "  " + base64_encode(png) + "\n"}});
    ASSERT_TRUE(second.ok) << second.value.dump();
    EXPECT_EQ(second.value["role"], "assistant");
    EXPECT_EQ(second.value["content"], "second answer");
    EXPECT_EQ(second.value["token_usage"], (json{{"prompt_tokens", 21}, {"completion_tokens", 4}, {"total_tokens", 25}}));

    // The request: the system prompt, the whole earlier conversation, then the new message
    // with the attached text after two line feeds and the picture as PNG Base64.
    auto body = last_request_body();
    const auto& messages = body["messages"];
    // One system prompt, the first question and its answer, and the new message make four.
    ASSERT_EQ(messages.size(), 4u) << body.dump();
    EXPECT_EQ(messages[0]["role"], "system");
    EXPECT_EQ(messages[0]["content"], "be a chat partner");
    EXPECT_EQ(messages[1]["content"], "hello there");
    EXPECT_EQ(messages[2]["role"], "assistant");
    EXPECT_EQ(messages[2]["content"], "first answer");
    EXPECT_EQ(messages[3]["role"], "user");
    // The search runs over the JSON text of the message, so it works whatever parts the content is
    // split into. That is also why the line feeds appear here as backslash and n.
    const std::string sent = messages[3].dump();
    EXPECT_NE(sent.find("and this\\n\\nnotes body"), std::string::npos) << sent;
    const std::string image_prefix = "data:image/png;base64,iVBORw0KGgo";
    EXPECT_NE(sent.find(image_prefix), std::string::npos) << "one image, re-encoded as PNG";

    // Stored: both pairs, the image not kept, timestamps 1 ms apart, titled by the first message.
    auto stored = call("get_chat_conversation", json{{"id", id}});
    ASSERT_TRUE(stored.ok);
    ASSERT_EQ(stored.value["messages"].size(), 4u);
    EXPECT_EQ(stored.value["title"], "hello there");
    // The attached text is stored as part of the message, not as a separate field.
    EXPECT_EQ(stored.value["messages"][2]["content"], "and this\n\nnotes body");
    // Timestamps are in seconds, so 0.001 is the one millisecond that keeps question and answer in
    // order; the tolerance allows for rounding in a double.
    EXPECT_NEAR(stored.value["messages"][3]["timestamp"].get<double>() - stored.value["messages"][2]["timestamp"].get<double>(),
                0.001, 1e-6);
    // Message 2 is the user's. The usage belongs to the answer alone.
    EXPECT_TRUE(stored.value["messages"][2]["token_usage"].is_null());

    auto stats = stats_of("c1");
    ASSERT_TRUE(stats);
    // Two replies of 25 tokens each, booked as two actions.
    EXPECT_EQ(stats->total_tokens, 50u);
    EXPECT_EQ(stats->action_count, 2u);
    auto summaries = call("get_chat_conversations").value;
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_FALSE(summaries[0]["send_pending"]) << "the send counted itself out";
    EXPECT_EQ(summaries[0]["message_count"], 4);
}

TEST_F(ChatCommands, SendRefusalsLeaveTheConversationUnchanged) {
    add_connection("text-only", {domain::Capability::Llm});
    // The conversation is bound to a connection that is not in the catalog. The default set next
    // is the one it has to fall back to.
    const std::string id = create("gone-connection");
    (*state->settings->lock())->routing_defaults.default_llm_connection_id = "text-only";
    // Each case fails one check and expects its own error. The second sends a data prefix, which
    // this command does not take. The last sends a valid picture, so only the connection's missing
    // vision capability is left to refuse it.
    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {{{"conversationId", id}, {"content", std::string(100001, 'x')}}, "Message exceeds maximum length"},
        {{{"conversationId", id}, {"content", "x"}, {"imageBase64", "data:image/png;base64,AAAA"}}, "Invalid image data"},
        {{{"conversationId", "nope"}, {"content", "x"}}, "Chat conversation not found"},
        {{{"conversationId", id}, {"content", "x"}, {"imageBase64", base64_encode(tiny_png())}},
         "Selected connection does not support image input"},
    };
    for (const auto& c : cases) {
        auto reply = call("send_chat_message", c.args);
        EXPECT_FALSE(reply.ok) << c.error;
        EXPECT_EQ(reply.value, c.error);
    }
    // All four refusals come before the provider is contacted, so nothing is spent on a message
    // that cannot be sent.
    EXPECT_TRUE(server.requests().empty());
    auto stored = call("get_chat_conversation", json{{"id", id}}).value;
    EXPECT_TRUE(stored["messages"].empty());
    EXPECT_EQ(stored["connection_id"], "text-only") << "re-bound to the chat default before the vision check";

    // A reply that the strip phrases remove whole is not stored.
    ASSERT_TRUE(call("add_user_strip_phrase", json{{"phrase", "As an AI model"}}).ok);
    // The provider's whole answer is the strip phrase, so nothing is left after stripping.
    server.script(ScriptedReply::json(provider_reply("As an AI model")));
    auto stripped = call("send_chat_message", json{{"conversationId", id}, {"content", "x"}});
    EXPECT_EQ(stripped.value, "The AI returned no text (or only text your Response Strip Phrases remove).");
    // The user's message is dropped with the answer: the pair is stored together or not at all.
    EXPECT_TRUE(call("get_chat_conversation", json{{"id", id}}).value["messages"].empty());
    EXPECT_FALSE(stats_of("text-only")) << "nothing booked without a stored reply";
}

TEST_F(ChatCommands, ConversationCommands) {
    add_connection("c1", {domain::Capability::Llm}, "chat prompt");
    auto with_chat_prompt = call("create_chat_conversation", json{{"connectionId", "c1"}}).value;
    EXPECT_EQ(with_chat_prompt["system_prompt"], "chat prompt");
    // An unknown connection does not stop the conversation from being made; it just has no prompt
    // to copy.
    EXPECT_TRUE(call("create_chat_conversation", json{{"connectionId", "none"}}).value["system_prompt"].is_null());
    // The context wins over both other sources: neither "mine" nor the connection's chat prompt is
    // used.
    auto wizard = call("create_chat_conversation",
                       json{{"connectionId", "c1"}, {"systemPrompt", "mine"}, {"context", "regex_wizard"}}).value;
    EXPECT_EQ(wizard["system_prompt"], kRegexWizardSystemPrompt);
    EXPECT_EQ(call("create_chat_conversation", json{{"connectionId", "c1"}, {"systemPrompt", ""}}).value["system_prompt"], "");

    const std::string id = with_chat_prompt["id"];
    // Outer blanks go, and the line feed with the space after it becomes one space, so the title
    // stays on one line.
    ASSERT_EQ(call("update_chat_conversation_meta", json{{"id", id}, {"title", "  Renamed\n chat "}}).value,
              (json{{"status", "updated"}}));
    auto meta = call("get_chat_conversation", json{{"id", id}}).value;
    EXPECT_EQ(meta["title"], "Renamed chat");
    EXPECT_FALSE(meta["user_configured"]) << "a title alone does not configure";
    // Choosing a connection does mark the conversation as configured, even though "c2" is not in
    // the catalog. Configured conversations matter later, when empty ones are cleared away.
    ASSERT_TRUE(call("update_chat_conversation_meta", json{{"id", id}, {"connectionId", "c2"}}).ok);
    EXPECT_TRUE(call("get_chat_conversation", json{{"id", id}}).value["user_configured"]);

    ASSERT_TRUE(call("set_chat_send_pending", json{{"conversationId", id}, {"pending", true}}).ok);
    auto list = call("get_chat_conversations").value;
    EXPECT_EQ(list[0]["id"], id) << "most recently updated first";
    EXPECT_TRUE(list[0]["send_pending"]);
    EXPECT_EQ(call("delete_chat_conversation", json{{"id", id}}).value, (json{{"status", "deleted"}}));
    // A second delete is an error, with the id in its text; the get below words the same condition
    // differently.
    EXPECT_EQ(call("delete_chat_conversation", json{{"id", id}}).value, "Conversation not found: " + id);
    EXPECT_EQ(call("get_chat_conversation", json{{"id", id}}).value, "Chat conversation not found");
    // Four conversations were created above and one was deleted.
    EXPECT_EQ(call("get_chat_conversations").value.size(), 3u);
}

TEST_F(ChatCommands, PersistenceSwitchAndRestart) {
    add_connection("c1", {domain::Capability::Llm});
    const std::string id = create("c1");
    const auto file = dir.path() / "chat_history.json";
    // History is not saved until the setting asks for it, so the new conversation exists in memory
    // only.
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_TRUE(call("patch_settings", json{{"patch", {{"chat_persist_history", true}}}}).ok);
    ASSERT_TRUE(std::filesystem::exists(file)) << "switching on writes the file at once";
    server.script(ScriptedReply::json(provider_reply("kept answer")));
    ASSERT_TRUE(call("send_chat_message", json{{"conversationId", id}, {"content", "remember me"}}).ok);

    // The restart drops the app and the state, so whatever is found afterwards was read from the
    // data folder.
    close_program();
    open_program();
    auto stored = call("get_chat_conversation", json{{"id", id}});
    ASSERT_TRUE(stored.ok) << "the conversation is there after a restart";
    ASSERT_EQ(stored.value["messages"].size(), 2u);
    EXPECT_EQ(stored.value["messages"][1]["content"], "kept answer");

    // Switching off deletes the file at once but does not empty the running list.
    ASSERT_TRUE(call("patch_settings", json{{"patch", {{"chat_persist_history", false}}}}).ok);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(call("get_chat_conversations").value.size(), 1u) << "the conversations stay in memory";
}

TEST_F(ChatCommands, AttachmentsByKindWithTheirLimits) {
    const std::string docx = (dir.path() / "Report.DOCX").string();
    // The capitals in the extension must not matter. The first paragraph is written in two runs,
    // "Quarterly " and "figures", and has to come out joined as "Quarterly figures".
    ASSERT_TRUE(qvx::testing::write_docx(docx, {{"Quarterly ", "figures"}, {"second paragraph"}}));
    grant_chat_attachment_paths({docx});
    auto office = call("prepare_chat_attachment", json{{"filePath", docx}});
    ASSERT_TRUE(office.ok) << office.value.dump();
    EXPECT_EQ(office.value["attachment_type"], "text");
    EXPECT_EQ(office.value["display_name"], "Report.DOCX");
    EXPECT_NE(office.value["content_text"].get<std::string>().find("Quarterly figures"), std::string::npos);

    auto pdf = call("prepare_chat_attachment", json{{"filePath", chosen_file("a.pdf", qvx::testing::pdf_bytes("pdf words"))}});
    ASSERT_TRUE(pdf.ok) << pdf.value.dump();
    EXPECT_NE(pdf.value["content_text"].get<std::string>().find("pdf words"), std::string::npos);

    // The content is not a real picture and still passes: the type comes from the extension, where
    // jpeg gives image/jpeg, and the bytes are encoded as they are.
    auto jpeg = call("prepare_chat_attachment", json{{"filePath", chosen_file("p.jpeg", "bytes")}});
    EXPECT_EQ(jpeg.value["image_base64"], "data:image/jpeg;base64," + base64_encode("bytes"));
    EXPECT_TRUE(jpeg.value["content_text"].is_null());
    auto audio = call("prepare_chat_attachment", json{{"filePath", chosen_file("v.ogg", "ogg")}});
    // Audio is plain Base64 without the data prefix that images get.
    EXPECT_EQ(audio.value["audio_base64"], base64_encode("ogg"));
    EXPECT_EQ(audio.value["file_size"], 3);

    // A name without an extension and one ending in an unsupported extension are refused. The text
    // file holds bytes that are not valid UTF-8. The picture is 10 x 1024 x 1024 + 1 bytes, one
    // too many, though its size still rounds to 10.0 MB in the message.
    struct Refusal {
        std::string name, bytes, error;
    } refusals[] = {
        {"notes", "x", "Unsupported file type"},
        {"archive.tar.gz", "x", "Unsupported file type"},
        {"bad.txt", "\xff\xfe", "Failed to read file: stream did not contain valid UTF-8"},
        {"big.png", std::string(10485761, 'x'), "File is too large (10.0 MB, max 10 MB)"},
    };
    for (const auto& r : refusals) {
        auto reply = call("prepare_chat_attachment", json{{"filePath", chosen_file(r.name, r.bytes)}});
        EXPECT_EQ(reply.value, r.error) << r.name;
    }
    // Exactly 10485760 bytes still pass, so the limit itself is allowed.
    EXPECT_TRUE(call("prepare_chat_attachment", json{{"filePath", chosen_file("edge.png", std::string(10485760, 'x'))}}).ok);

    // Only paths the user chose, and a link is not followed into another kind.
    const std::string secret = (dir.path() / "settings.json").string();
    // This path was never granted, which is the reason for the refusal, and it lies in the
    // program's own data folder.
    auto unchosen = call("prepare_chat_attachment", json{{"filePath", secret}});
    EXPECT_FALSE(unchosen.ok);
    const std::string link = (dir.path() / "innocent.txt").string();
    std::filesystem::create_symlink(dir.path() / "Report.DOCX", link);
    // The link is granted, so the refusal below comes from the check of the file and not from a
    // missing grant.
    grant_chat_attachment_paths({link});
    EXPECT_EQ(call("prepare_chat_attachment", json{{"filePath", link}}).value, "Unsupported file type");
    // A named pipe is never read (it would block the read for good).
    const std::string fifo = (dir.path() / "pipe.txt").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Granted for the same reason as the link: the command must get as far as looking at what kind
    // of file this is. The name ends in .txt, so the extension alone would let it through.
    grant_chat_attachment_paths({fifo});
    EXPECT_EQ(call("prepare_chat_attachment", json{{"filePath", fifo}}).value, "Unsupported file type");
}

TEST_F(ChatCommands, PickerGrantsItsAnswerAndTheClipboardIsOffered) {
    const std::string path = (dir.path() / "picked.md").string();
    write_file(path, "# picked");
    dialogs->answer_path(path);
    auto picked = call("pick_chat_attachment_files");
    ASSERT_TRUE(picked.ok);
    EXPECT_EQ(picked.value, json::array({path}));
    // Open requests are recorded apart from save requests; the last one is the picker's.
    auto request = dialogs->open_requests().back();
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].name, "Supported files");
    // Pins the size of the supported list, so adding or removing a file type has to change this
    // number too.
    EXPECT_EQ(request.filters[0].extensions.size(), 68u);
    // No grant is made by the test: the picker's answer itself gave the permission.
    EXPECT_EQ(call("prepare_chat_attachment", json{{"filePath", path}}).value["content_text"], "# picked");
    // Cancelling gives an empty list and not an error.
    dialogs->answer_cancel();
    EXPECT_EQ(call("pick_chat_attachment_files").value, json::array());

    EXPECT_EQ(call("get_clipboard_for_chat").value["content_type"], "empty");
    // With both text and a picture on the clipboard the text wins, and the picture is reported as
    // null and not offered next to it.
    platform::ClipboardContent both;
    both.text = "copied words";
    both.png = tiny_png();
    clipboard->foreign_write(platform::Selection::Clipboard, both);
    auto text = call("get_clipboard_for_chat").value;
    EXPECT_EQ(text, (json{{"content_type", "text"}, {"text", "copied words"}, {"image_base64", nullptr}, {"file_paths", nullptr}}));
    platform::ClipboardContent picture;
    picture.png = tiny_png();
    clipboard->foreign_write(platform::Selection::Clipboard, picture);
    // With a picture alone, its bytes come back unchanged behind the data prefix that the page can
    // show directly.
    EXPECT_EQ(call("get_clipboard_for_chat").value["image_base64"], "data:image/png;base64," + base64_encode(tiny_png()));
}

// The chat overlay on the fake window system, with a page that answers its show.
class ChatOverlayShow : public ChatCommands {
protected:
    // The observer plays the part of the page: for each show event it reports the target window as
    // ready at once. Without it a show would be left waiting for an answer.
    void SetUp() override {
        ChatCommands::SetUp();
        auto desktop = std::static_pointer_cast<platform::fake::FakeDesktop>(app->platform.desktop);
        // The cursor is near the right edge of the work area, so a window opened there has to be
        // moved to fit.
        desktop->set_cursor(std::pair{1200, 100});
        windows->set_emit_observer([](const platform::fake::EmittedEvent& e) {
            if (e.event == "chat-overlay-show" || e.event == "result-overlay-show")
                overlays::overlay_ready_received(json{{"label", e.target}});
        });
    }
    // The observer goes first, so events sent while the program closes no longer reach it.
    void TearDown() override {
        windows->set_emit_observer(nullptr);
        ChatCommands::TearDown();
    }
    // Later events overwrite earlier ones, so the result is the payload of the newest show, or
    // null if there was none.
    json last_show() {
        json out;
        for (const auto& e : windows->emitted())
            if (e.event == "chat-overlay-show") out = e.payload;
        return out;
    }
    // A copy of the state at this moment: a test has to ask again after each command. It throws if
    // the window does not exist.
    platform::fake::FakeWindowState chat_window() { return windows->window_state("chat-overlay").value(); }
    // Also false when the state has no hotkey part, so the true result expected for a timed chat
    // proves that both exist.
    bool escape_from_anywhere() {
        auto hotkeys = application::delivery::hotkey_state_of(*state);
        return hotkeys && infrastructure::hotkeys::get_chat_escape_from_anywhere(*hotkeys);
    }
};

TEST_F(ChatOverlayShow, AChatWindowOpensAtTheCursorFocusedAndNotOnTop) {
    (*state->settings->lock())->routing_defaults.default_llm_connection_id = "c1";
    // A duration without result-chat mode does nothing.
    ASSERT_TRUE(call("show_chat_overlay", json{{"durationSecs", 30}}).ok);
    auto window = chat_window();
    EXPECT_TRUE(window.visible);
    EXPECT_TRUE(window.focused);
    EXPECT_FALSE(window.always_on_top);
    EXPECT_EQ(window.size.width, 1120);  // 800 x 1.4
    // 600 x 1.4 would be 840, which is cut to the 800 of the work area.
    EXPECT_EQ(window.size.height, 800);  // 600 x 1.4, as tall as the work area
    // At the cursor's 1200 the window would reach 2320, beyond the 1280 of the work area, so its
    // left edge goes back to 160.
    EXPECT_EQ(window.position.x, 1280 - 1120) << "moved left only to stay inside the work area";
    auto payload = last_show();
    EXPECT_EQ(payload["result_chat_mode"], false);
    // The 30 seconds that were sent are reported as 0, so the page starts no countdown either.
    EXPECT_EQ(payload["duration_secs"], 0);
    EXPECT_EQ(payload["show_sidebar"], false);
    EXPECT_EQ(payload["timer_style"], "countdown");
    EXPECT_TRUE(payload["select_conversation_id"].is_null());
    EXPECT_EQ(payload["default_connection_id"], "c1");
    EXPECT_TRUE(payload["stt_languages"].is_array());
    EXPECT_TRUE(payload["theme"].is_object());
    EXPECT_FALSE(escape_from_anywhere());
    EXPECT_FALSE(overlays::hide_chat_overlay_if_current(app)) << "a plain chat window is left alone by a new run";
}

TEST_F(ChatOverlayShow, ATimedResultChatStaysOnTopUntilItsTimerIsCancelled) {
    ASSERT_TRUE(call("show_chat_overlay", json{{"resultChatMode", true}, {"durationSecs", 30}, {"sizingText", "ok"},
                                               {"showSidebar", true}, {"timerStyle", "bar"}}).ok);
    auto window = chat_window();
    // A timed result chat differs from a plain one in two ways that belong together: it stays on
    // top, and Escape closes it from anywhere. Both must end with the timer.
    EXPECT_TRUE(window.always_on_top);
    // 200 + 110 is 310, and 310 x 1.4 is 434.
    EXPECT_EQ(window.size.width, 434);  // (390-wide estimate 200 + 110 sidebar) x 1.4
    EXPECT_EQ(last_show()["duration_secs"], 30);
    EXPECT_EQ(last_show()["timer_style"], "bar");
    EXPECT_TRUE(escape_from_anywhere());

    ASSERT_TRUE(call("cancel_chat_overlay_timer").ok);
    EXPECT_FALSE(chat_window().always_on_top);
    EXPECT_FALSE(escape_from_anywhere());
    // Once the timer is cancelled the next run treats this like a plain chat window, so hiding is
    // declined.
    EXPECT_FALSE(overlays::hide_chat_overlay_if_current(app));
    EXPECT_TRUE(chat_window().visible) << "it stays as a normal window";

    // A new timed one is dismissed by the next run.
    ASSERT_TRUE(call("show_chat_overlay", json{{"resultChatMode", true}, {"durationSecs", 30}}).ok);
    (void)overlays::hide_chat_overlay_if_current(app);
    // The window's state and the dismiss event are both checked, because the page has to learn of
    // the dismissal as well as the window being hidden.
    EXPECT_FALSE(chat_window().visible);
    bool dismissed = false;
    for (const auto& e : windows->emitted()) dismissed = dismissed || e.event == "chat-overlay-dismiss";
    EXPECT_TRUE(dismissed);
}

TEST_F(ChatOverlayShow, ConvertPopupToChatMakesAConversationOfTheResult) {
    add_connection("c1", {domain::Capability::Llm}, "chat prompt");
    // An empty conversation nobody configured is cleared away by a result chat.
    create("c1");
    // The input is only blanks, so there is no question to show as the user's message;
    // "(Dictation)" takes its place, and the title comes from the result.
    ASSERT_TRUE(call("convert_popup_to_chat", json{{"resultText", "The fixed sentence."}, {"inputText", "  "},
                                                   {"connectionId", "c1"}}).ok);
    auto list = call("get_chat_conversations").value;
    // The empty conversation made above is gone and only the converted one is left; otherwise
    // there would be two.
    ASSERT_EQ(list.size(), 1u);
    auto conversation = call("get_chat_conversation", json{{"id", list[0]["id"]}}).value;
    EXPECT_EQ(conversation["title"], "The fixed sentence.");
    EXPECT_EQ(conversation["system_prompt"], "chat prompt");
    ASSERT_EQ(conversation["messages"].size(), 2u);
    EXPECT_EQ(conversation["messages"][0]["content"], "(Dictation)");
    EXPECT_EQ(conversation["messages"][1]["content"], "The fixed sentence.");
    // The page is told which conversation to open, and it must be the one just made.
    EXPECT_EQ(last_show()["select_conversation_id"], list[0]["id"]);
    // The chat window at its own size, not a pop-up sized to the answer.
    EXPECT_EQ(last_show()["result_chat_mode"], false);
    EXPECT_EQ(last_show()["duration_secs"], 0);
    EXPECT_EQ(chat_window().size.width, 1120);  // 800 x 1.4, whatever the length of the answer
    EXPECT_TRUE(chat_window().visible);
    EXPECT_FALSE(chat_window().always_on_top);
}

// Turning pop-ups into chats waits for the window manager to take the chat in, as its show
// does: with as many of them waiting as the two-thread command pool has threads, a command of
// the pool still answers.
TEST_F(ChatOverlayShow, ConvertingPopupsToChatsWaitsOffTheCommandPool) {
    using namespace std::chrono_literals;
    add_connection("c1", {domain::Capability::Llm});
    // Guards answer_shows and shows, which the observer uses on other threads than the test's.
    std::mutex mutex;
    bool answer_shows = false;
    int shows = 0;
    std::condition_variable shown;
    // Replaces the fixture's observer, which answers at once. This one only counts the shows, so
    // each conversion stays in its wait until answer_shows is set.
    windows->set_emit_observer([&](const platform::fake::EmittedEvent& e) {
        if (e.event != "chat-overlay-show") return;
        std::lock_guard lock(mutex);
        ++shows;
        shown.notify_all();
        if (answer_shows) overlays::overlay_ready_received(json{{"label", e.target}});
    });
    // Declared after the mutex, the flags and the condition on purpose: if the test ends early,
    // the futures of std::async wait for their threads while those still exist.
    std::vector<std::future<platform::fake::Reply>> converts;
    // Two conversions, as many as the pool has threads. Each needs its own thread here because
    // call blocks until the reply comes.
    for (int i = 0; i < 2; ++i)
        converts.push_back(std::async(std::launch::async, [&, i] {
            return call("convert_popup_to_chat", json{{"resultText", "Result " + std::to_string(i)},
                                                      {"inputText", "input"},
                                                      {"connectionId", "c1"}});
        }));
    {
        std::unique_lock lock(mutex);
        // Goes on only when both shows were sent, so both conversions have really reached the wait
        // being tested.
        ASSERT_TRUE(shown.wait_for(lock, 60s, [&] { return shows >= 2; }));
    }
    // If the waiting conversions held the pool's threads, no thread would be left for this
    // command.
    auto listed = call("get_chat_conversations");
    EXPECT_TRUE(listed.ok) << listed.value.dump();
    std::size_t waiting_when_listed = 0;
    // A timeout after zero seconds means the conversion is still running, and each such result
    // adds 1. Without this count the list could have succeeded only because the conversions had
    // already ended.
    for (auto& c : converts) waiting_when_listed += c.wait_for(0s) == std::future_status::timeout;
    EXPECT_EQ(waiting_when_listed, converts.size()) << "the list waited for a chat window's show";
    {
        // Set under the lock, so the observer sees it at the next show event and answers from then
        // on.
        std::lock_guard lock(mutex);
        answer_shows = true;
    }
    // Collecting both replies also joins the threads before the local variables they use go away.
    for (auto& c : converts) EXPECT_TRUE(c.get().ok);
}

}  // namespace
}  // namespace qvx::commands::chat
