/*
 * Runs multi-step HTTP programs against servers on the loopback interface and checks both what was
 * sent and what the caller got back. A test builds a program from steps, packs it into a provider
 * configuration and hands it to the provider, or passes it straight to the debug run, which
 * returns one record per step reached. Replies are scripted before a run; a step can use values
 * that earlier steps extracted, and result_from names the one that becomes the answer. The
 * server's request list grows over a whole test, so later checks compare with an earlier size or
 * expect the running total.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "application/providers/custom_api_factory.hpp"
#include "infrastructure/custom_api/debug_run.hpp"
#include "infrastructure/custom_api/runner.hpp"
#include "support/locale_test_support.hpp"
#include "support/loopback_server.hpp"
#include "support/raw_http_server.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::custom_api {
namespace {

using qvx::testing::LoopbackServer;
using qvx::testing::ScriptedReply;

// Leaves auth, body, extraction, condition, loop and error policy at their defaults, so a test
// sets just the parts it is about.
CustomApiStep step(std::string name, std::string url, CustomApiHttpMethod method = CustomApiHttpMethod::Get) {
    CustomApiStep s;
    s.name = std::move(name);
    s.url = std::move(url);
    s.method = method;
    return s;
}

CustomApiExtraction body_value(std::string name, std::string path) {
    return {std::move(name), CustomApiExtractionSource::Body, std::move(path)};
}

// The program travels as compact JSON inside a custom field, so a chat or transcribe call reads it
// back from text as it would a saved connection. The key and the model given here are what
// {{api_key}} and {{model}} stand for in the steps.
domain::ProviderConfig provider_config(const CustomApiConfig& program) {
    domain::ProviderConfig c;
    c.api_key = "sk-live-key";
    c.model = "m1";
    c.custom_fields.push_back({kCustomApiConfigField, write_custom_api_config_compact(program),
                               domain::FieldTransport::Body, false});
    return c;
}

// The text of this single message is what {{prompt}} yields in the steps.
std::vector<domain::ProviderMessage> user_says(std::string text) {
    domain::ProviderMessage m;
    m.role = "user";
    m.content = std::move(text);
    return {m};
}

// The day is taken from the counter's own clock, so the given count belongs to the current day.
std::shared_ptr<catalogs::ApiCallCounterSlot> counter_at(std::uint32_t count) {
    catalogs::ApiCallCounter c;
    c.count = count;
    c.day = catalogs::local_date_of(*c.clock);
    return catalogs::make_api_call_counter_slot(std::move(c));
}

// The object returned by lock() lives until the end of the full expression, so the count is copied
// out before it is released.
std::uint32_t counted(const std::shared_ptr<catalogs::ApiCallCounterSlot>& slot) { return (**slot->lock()).count; }

class CustomApiRun : public ::testing::Test {
protected:
    // Many checks compare error messages with English text, so the language is fixed for as long
    // as the fixture lives.
    qvx::test::EnglishLocaleGuard english_;
    LoopbackServer server_;
};

TEST_F(CustomApiRun, StepsRunInOrderWithAuthBodyExtractionAndCondition) {
    server_.script({ScriptedReply::json(R"({"data":[{"id":"a"},{"id":"b"}],"echo":"x"})"),
                    ScriptedReply::json(R"({"choices":[{"message":{"content":"final answer"}}]})")});
    CustomApiConfig program;
    // The second variable has the name of a built-in one. The request body below shows that the
    // user's message wins over it.
    program.variables = {{"greeting", CustomApiVariableSource::Config, "hi", std::nullopt},
                         {"prompt", CustomApiVariableSource::Config, "never used", std::nullopt}};
    auto first = step("Lookup", server_.url("/lookup/{{model}}"), CustomApiHttpMethod::Post);
    first.auth = CustomApiAuth{{CustomApiAuthType::Kind::Bearer, {}}, "{{api_key}}"};
    // Inside quotes the prompt is escaped for JSON, so its own quotes and line break keep the body
    // valid. The temperature stands without quotes and arrives as the number 0.7, although the
    // configuration sets none.
    first.body = R"({"q":"{{prompt}}","g":"{{greeting}}","t":{{temperature}}})";
    // List positions in a path count from 0 while steps count from 1: data[1].id is "b", and the
    // next step reads it as steps.1.id.
    first.extract = {body_value("id", "data[1].id"), body_value("all", "data"),
                     {"code", CustomApiExtractionSource::StatusCode, ""}};
    auto second = step("Answer", server_.url("/answer?id={{steps.1.id}}"));
    second.condition = "{{steps.1.id}}";
    second.extract = {body_value("result", "choices[0].message.content")};
    auto skipped = step("Never", server_.url("/never"));
    // Blanks around the word are ignored, so the condition is false and the step sends nothing.
    skipped.condition = "  false ";
    program.steps = {first, second, skipped};
    program.result_from = "steps.2.result";

    // A null counter is allowed: the steps then run without a daily count.
    CustomApiProvider provider(nullptr);
    auto reply = provider.chat(user_says("say \"hi\"\n"), provider_config(program));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->text, "final answer");

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/lookup/m1");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-live-key");
    // Both sides are parsed first, so spacing and key order do not matter, but the values and
    // their types do.
    EXPECT_EQ(nlohmann::json::parse(requests[0].body),
              nlohmann::json::parse(R"({"q":"say \"hi\"\n","g":"hi","t":0.7})"));
    EXPECT_EQ(requests[1].target, "/answer?id=b");
}

TEST_F(CustomApiRun, ErrorPolicyStopContinueSkip) {
    server_.script({ScriptedReply::json(R"({"error":"missing"})", 404), ScriptedReply::json(R"({"ok":true})")});
    CustomApiConfig program;
    auto failing = step("First", server_.url("/missing"));
    auto next = step("Second", server_.url("/next"), CustomApiHttpMethod::Post);
    // steps.1.__error carries the failure of step 1 into the next request, which makes the
    // difference between the policies visible from outside.
    next.body = R"({"previous":"{{steps.1.__error}}"})";
    next.extract = {body_value("ok", "ok")};
    program.steps = {failing, next};
    program.result_from = "steps.2.ok";
    CustomApiProvider provider(nullptr);

    // Stopping is the default policy: the 404 ends the program, and the second step is never sent.
    auto stopped = provider.chat(user_says("x"), provider_config(program));
    ASSERT_FALSE(stopped);
    // rfind with position 0 can match just at the start, so this tests the beginning of the
    // message and leaves the rest open.
    EXPECT_EQ(stopped.error().message.rfind("Step 1 'First' API Error (404): ", 0), 0u) << stopped.error().message;
    EXPECT_EQ(server_.requests().size(), 1u);

    program.steps[0].on_error = CustomApiOnError::Continue;
    // The stopped run used one of its two replies, so the script is set again for the full
    // sequence.
    server_.script({ScriptedReply::json(R"({"error":"missing"})", 404), ScriptedReply::json(R"({"ok":true})")});
    auto continued = provider.chat(user_says("x"), provider_config(program));
    ASSERT_TRUE(continued) << continued.error().message;
    // A JSON boolean is extracted as its text.
    EXPECT_EQ(continued->text, "true");
    auto body = nlohmann::json::parse(server_.last_request()->body);
    EXPECT_NE(body["previous"].get<std::string>().find("API Error (404)"), std::string::npos);

    // Skip also goes on to the next step, but unlike Continue it leaves the error value empty.
    program.steps[0].on_error = CustomApiOnError::Skip;
    server_.script({ScriptedReply::json(R"({"error":"missing"})", 404), ScriptedReply::json(R"({"ok":true})")});
    ASSERT_TRUE(provider.chat(user_says("x"), provider_config(program)));
    EXPECT_EQ(nlohmann::json::parse(server_.last_request()->body)["previous"], "");
}

TEST_F(CustomApiRun, LoopsStopAtTheirLimitsAndCountEveryRequestButTheFirst) {
    // A single scripted reply answers every request here, however many the loop sends.
    server_.script(ScriptedReply::json(R"({"v":"x"})"));
    CustomApiConfig program;
    auto looped = step("Loop", server_.url("/page/{{loop_index}}"));
    // The program asks for 100 rounds and the runner holds it to 30. The index starts at 0, so the
    // last page is 29, and joining 30 values takes 29 line breaks.
    looped.loop_config = CustomApiLoopConfig{100, std::nullopt, ResultMode::Append};
    looped.extract = {body_value("v", "v")};
    program.steps = {looped};
    program.result_from = "steps.1.v";
    auto counter = counter_at(0);
    CustomApiProvider provider(application::providers::custom_api_call_counter(counter, 500, "custom-api"));
    auto reply = provider.chat(user_says("x"), provider_config(program));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(server_.requests().size(), 30u);
    EXPECT_EQ(server_.requests().back().path, "/page/29");
    EXPECT_EQ(std::count(reply->text.begin(), reply->text.end(), '\n'), 29);
    EXPECT_EQ(counted(counter), 29u);  // the caller counted the first request

    auto before = server_.requests().size();
    // The break condition is evaluated after a round's request, so the round that ends the loop
    // has already been sent.
    program.steps[0].loop_config = CustomApiLoopConfig{10, "{{#if loop_index}}{{loop_index}}{{/if}}", ResultMode::Last};
    ASSERT_TRUE(provider.chat(user_says("x"), provider_config(program)));
    EXPECT_EQ(server_.requests().size() - before, 2u);  // loop_index "0" is false, "1" breaks

    before = server_.requests().size();
    // Zero rounds are not an error: the call succeeds without a request.
    program.steps[0].loop_config = CustomApiLoopConfig{0, std::nullopt, ResultMode::Last};
    ASSERT_TRUE(provider.chat(user_says("x"), provider_config(program)));
    EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(CustomApiRun, DailyLimitRefusesBeforeSending) {
    CustomApiConfig program;
    program.steps = {step("One", server_.url("/one")), step("Two", server_.url("/two"))};
    program.result_from = "x";
    // The counter already stands at its limit of 5. The first step goes out because the provider
    // leaves that request to its caller to count; the second would be the sixth and is refused.
    auto counter = counter_at(5);
    CustomApiProvider provider(application::providers::custom_api_call_counter(counter, 5, "custom-api"));
    auto reply = provider.chat(user_says("x"), provider_config(program));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, domain::ActionErrorKind::ApiLimitError);
    EXPECT_NE(reply.error().message.find("(5/5)"), std::string::npos) << reply.error().message;
    ASSERT_EQ(server_.requests().size(), 1u);  // the first one was the caller's to count
    EXPECT_EQ(server_.requests()[0].path, "/one");

    // The debug run has no caller that counts for it, so its very first request is checked against
    // the limit and nothing is sent. The refusal is reported in that step's record.
    auto records = debug_custom_api_config(program, {}, StepHttp{},
                                           application::providers::custom_api_call_counter(counter, 5, "custom-api-debug"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0]["error"].get<std::string>().find("(5/5)"), std::string::npos);
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(CustomApiRun, RedirectsKeepCredentialsWithTheirOrigin) {
    // The second server has another address, so it is a different origin although both run on this
    // machine.
    LoopbackServer other(LoopbackServer::Scheme::Http, "127.0.0.2");
    other.script(ScriptedReply::json(R"({"v":"elsewhere"})"));
    ScriptedReply to_other;
    to_other.status = 302;
    // The new address repeats the key in its query. That part has to go before the request is
    // sent, while keep=1 must survive.
    to_other.headers = {{"Location", other.url("/landing?key=sk-live-key&keep=1")}};
    ScriptedReply same_origin;
    // Status 307 requires the method to be kept, which is why the second request must still be a
    // POST.
    same_origin.status = 307;
    same_origin.headers = {{"Location", "/second"}};
    server_.script({same_origin, to_other});

    CustomApiConfig program;
    auto s = step("Hop", server_.url("/first"), CustomApiHttpMethod::Post);
    s.auth = CustomApiAuth{{CustomApiAuthType::Kind::ApiKeyQuery, "key"}, "{{api_key}}"};
    s.headers = {{"X-Api-Key", "{{api_key}}"}, {"Accept", "application/json"}};
    s.body = "{}";
    s.extract = {body_value("v", "v")};
    program.steps = {s};
    program.result_from = "steps.1.v";
    CustomApiProvider provider(nullptr);
    auto reply = provider.chat(user_says("x"), provider_config(program));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->text, "elsewhere");

    auto hops = server_.requests();
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(hops[1].path, "/second");
    EXPECT_EQ(hops[1].method, "POST");
    // Within the same origin the header with the key goes along.
    EXPECT_EQ(hops[1].header("x-api-key"), "sk-live-key");
    auto landed = other.last_request();
    ASSERT_TRUE(landed);
    // On the other origin the header that carried the key is gone, but Accept, which holds no
    // credential, is still sent.
    EXPECT_FALSE(landed->header("x-api-key"));
    EXPECT_EQ(landed->target.find("sk-live-key"), std::string::npos) << landed->target;
    EXPECT_NE(landed->target.find("keep=1"), std::string::npos);
    EXPECT_EQ(landed->header("accept"), "application/json");
}

TEST_F(CustomApiRun, RedirectsAreLimitedAndGuarded) {
    ScriptedReply loop;
    loop.status = 302;
    loop.headers = {{"Location", "/again"}};
    // The same redirect answers every request, so following it would never end.
    server_.script(loop);
    CustomApiConfig program;
    program.steps = {step("Loop", server_.url("/start"))};
    program.result_from = "x";
    CustomApiProvider provider(nullptr);
    auto looped = provider.chat(user_says("x"), provider_config(program));
    ASSERT_FALSE(looped);
    EXPECT_NE(looped.error().message.find("too many redirects"), std::string::npos);
    // Four requests are the original one and three redirects followed.
    EXPECT_EQ(server_.requests().size(), 4u);

    ScriptedReply metadata;
    metadata.status = 302;
    // A redirect target has to pass the same address rules as a step's own URL. This one is
    // link-local and is refused with the same error kind, AuthMissing.
    metadata.headers = {{"Location", "http://169.254.169.254/latest/meta-data"}};
    server_.script(metadata);
    auto refused = provider.chat(user_says("x"), provider_config(program));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, domain::ActionErrorKind::AuthMissing);
}

TEST_F(CustomApiRun, AReplyThatBreaksOffIsAFailedReadNotAFailedRequest) {
    // The status line and headers arrive, the body stops short of its length.
    qvx::testing::RawHttpServer cut([](const std::string&) {
        // The reply announces 400 bytes but delivers 14, so reading fails after a good status has
        // arrived.
        return qvx::testing::RawHttpServer::response(200, R"({"answer":"par)", {{"Content-Type", "application/json"}}, 400);
    });
    CustomApiConfig program;
    program.steps = {step("Fetch", cut.url("/answer"))};
    program.steps[0].extract = {body_value("answer", "answer")};
    program.result_from = "steps.1.answer";
    CustomApiProvider provider(nullptr);
    auto result = provider.chat(user_says("x"), provider_config(program));
    ASSERT_FALSE(result);
    // The message has its own wording and names no status, so a reply that broke off can be told
    // from one with an error status.
    EXPECT_EQ(result.error().message.rfind("Step 1 'Fetch' failed to read response: ", 0), 0u) << result.error().message;
    EXPECT_EQ(result.error().kind, domain::ActionErrorKind::ProviderError);
}

TEST_F(CustomApiRun, StepUrlRulesRefuseBeforeSending) {
    CustomApiProvider provider(nullptr);
    // Each address breaks another rule: plain http to a host that is not local, a path with a dot
    // segment, a link-local host, and a host filled in by a variable that is not configured text.
    // The second points at the running server, so the empty request list at the end really means
    // that nothing was sent.
    for (std::string url : {std::string("http://example.com/x"), server_.url("/a/../b"),
                            std::string("https://169.254.169.254/x"), std::string("https://{{model}}/x")}) {
        CustomApiConfig program;
        program.steps = {step("Guarded", url)};
        program.result_from = "x";
        auto reply = provider.chat(user_says("x"), provider_config(program));
        ASSERT_FALSE(reply) << url;
        EXPECT_EQ(reply.error().kind, domain::ActionErrorKind::AuthMissing) << url;
    }
    EXPECT_TRUE(server_.requests().empty());
}

// The base URL and a path the user configured go into the URL as written; the same
// text arriving at run time (the clipboard, a server's reply) never picks the host.
TEST_F(CustomApiRun, ConfiguredVariablesMayGiveTheBaseUrlRunTimeTextMayNot) {
    server_.script({ScriptedReply::json(R"({"choices":[{"message":{"content":"from the base"}}]})")});
    const std::string base = server_.url("");
    CustomApiConfig program;
    program.variables = {{"base_url", CustomApiVariableSource::Config, base, std::nullopt},
                         {"deployment", CustomApiVariableSource::Config, "team/alpha", std::nullopt}};
    // The configured text keeps its slash and so adds two path segments. The prompt "a/b c" is
    // run-time text and is percent-encoded, giving a%2Fb%20c.
    auto answer = step("Answer", "{{base_url}}/v1/{{deployment}}/chat/completions?q={{prompt}}");
    answer.extract = {body_value("result", "choices[0].message.content")};
    program.steps = {answer};
    program.result_from = "steps.1.result";

    CustomApiProvider provider(nullptr);
    auto reply = provider.chat(user_says("a/b c"), provider_config(program));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->text, "from the base");
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].target, "/v1/team/alpha/chat/completions?q=a%2Fb%20c");

    // The clipboard holding the very same base URL: refused before anything is sent.
    CustomApiConfig from_clipboard = program;
    from_clipboard.variables.clear();
    // The address would be the same as in the run that worked; only the source of the text
    // differs, so the refusal cannot come from the address rules.
    from_clipboard.steps[0].url = "{{prompt}}/v1/chat/completions";
    auto refused = provider.chat(user_says(base), provider_config(from_clipboard));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("scheme or host"), std::string::npos) << refused.error().message;

    // A step's extracted value, and a block that a run-time value decides, are run-time text too.
    server_.script({ScriptedReply::json(R"({"next":")" + base + R"("})")});
    CustomApiConfig from_reply;
    auto first = step("First", base + "/first");
    first.extract = {body_value("next", "next")};
    // The first reply hands back the base address itself. The second step is refused because the
    // host came from a reply, not because it is out of reach.
    from_reply.steps = {first, step("Second", "{{steps.1.next}}/second")};
    from_reply.result_from = "steps.1.next";
    EXPECT_FALSE(provider.chat(user_says("x"), provider_config(from_reply)));
    CustomApiConfig decided = program;
    // The address is literal text here, but whether it appears depends on the prompt, which is
    // enough to make it run-time text.
    decided.steps[0].url = "{{#if prompt}}" + base + "{{/if}}/v1";
    EXPECT_FALSE(provider.chat(user_says("x"), provider_config(decided)));
    EXPECT_EQ(server_.requests().size(), 2u);  // only the first step of from_reply went out

    // A configured base still has to pass the endpoint rules.
    CustomApiConfig metadata = program;
    // Being configured lets this text name the host, but the address rules are then applied to the
    // finished URL and refuse it as they would a literal one.
    metadata.variables[0].default_value = "https://169.254.169.254";
    auto guarded = provider.chat(user_says("x"), provider_config(metadata));
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error().kind, domain::ActionErrorKind::AuthMissing);
    EXPECT_EQ(server_.requests().size(), 2u);
}

// A speech connection's reply nested deeper than any real one is no JSON to the
// extraction: the transcript is empty instead of the program going down, shallow nesting
// still extracts, and a stream skips such a line.
TEST_F(CustomApiRun, RepliesNestedTooDeepGiveAnEmptyTranscriptNotACrash) {
    // The brackets are balanced, so the text is well-formed JSON and just its depth can be the
    // reason for rejecting it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    qvx::testing::TempDir dir;
    const auto audio = dir.path() / "speech.wav";
    std::ofstream(audio, std::ios::binary) << "RIFF\x24\0\0\0WAVE";
    CustomApiConfig program;
    auto transcribe = step("Transcribe", server_.url("/stt"), CustomApiHttpMethod::Post);
    transcribe.extract = {body_value("text", "text")};
    program.steps = {transcribe};
    program.result_from = "steps.1.text";
    CustomApiProvider provider(nullptr);

    // Opens a stream event up to the content value; each case adds the value and the closing
    // brackets.
    const std::string delta = R"(data: {"choices":[{"delta":{"content":)";
    struct Case {
        ScriptedReply reply;
        bool streamed;
        std::string transcript;
    };
    // The first case is too deep and yields empty text. The second extracts a nested list as its
    // JSON text. In the third the deep middle event is passed over and its neighbours still join:
    // "hel" + "lo" gives "hello".
    const std::vector<Case> cases = {
        {ScriptedReply::json(R"({"text":)" + deep + "}"), false, ""},
        {ScriptedReply::json(R"({"text":[[["shallow"]]]})"), false, R"([[["shallow"]]])"},
        {ScriptedReply::sse({delta + "\"hel\"}}]}\n\n", delta + deep + "}}]}\n\n", delta + "\"lo\"}}]}\n\n",
                             "data: [DONE]\n\n"}),
         true, "hello"},
    };
    for (const auto& c : cases) {
        server_.script(c.reply);
        // The program is reused for all cases, so the stream path has to be cleared again as well
        // as set.
        program.steps[0].stream_path = c.streamed ? std::optional<std::string>("choices[0].delta.content") : std::nullopt;
        auto text = provider.transcribe(audio, provider_config(program));
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(*text, c.transcript);
    }
}

// The key may be empty: the program runs and sends it as the empty text, also where a
// step names it only inside a block that leaves it out when it is empty.
TEST_F(CustomApiRun, AnEmptyKeyRunsTheProgramAndIsSentEmpty) {
    server_.script({ScriptedReply::json(R"({"v":"keyless answer"})")});
    auto bearer = step("Bearer", server_.url("/b"));
    bearer.auth = CustomApiAuth{{CustomApiAuthType::Kind::Bearer, {}}, "{{api_key}}"};
    auto header = step("Header", server_.url("/h"));
    header.headers = {{"X-Key", "k={{api_key}}"}};
    auto guarded = step("Guarded", server_.url("/g"), CustomApiHttpMethod::Post);
    guarded.body = R"({"key":"{{#if api_key}}{{api_key}}{{/if}}","q":"{{prompt}}"})";
    CustomApiProvider provider(nullptr);
    // The key is sent in three ways, each with an empty and a blank key, which makes six runs on
    // the one scripted reply.
    for (const auto& sending : {bearer, header, guarded}) {
        for (const char* key : {"", " \t"}) {
            SCOPED_TRACE(sending.name + " with key '" + key + "'");
            CustomApiConfig program;
            program.steps = {sending};
            program.steps[0].extract = {body_value("result", "v")};
            program.result_from = "steps.1.result";
            auto config = provider_config(program);
            config.api_key = key;
            const std::size_t before = server_.requests().size();
            auto reply = provider.chat(user_says("x"), config);
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(reply->text, "keyless answer");
            // Exactly one new request shows that the step was neither refused nor repeated for
            // lack of a key.
            ASSERT_EQ(server_.requests().size(), before + 1);
            auto sent = server_.requests().back();
            if (sending.name == "Bearer") {
                // The fallback text tells a missing header from an empty one: the header has to be
                // sent even without a key. Trailing blanks are cut off first, so "Bearer" followed
                // by a blank key compares equal to "Bearer".
                std::string value = sent.header("authorization").value_or("<none>");
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
                EXPECT_EQ(value, "Bearer");
            } else if (sending.name == "Header") {
                std::string value = sent.header("x-key").value_or("<none>");
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
                EXPECT_EQ(value, "k=");
            } else if (std::string(key).empty()) {
                // The block drops out for an empty key and leaves empty quotes, so the body stays
                // valid JSON. For a key of blanks just the reply and the request count are
                // checked.
                EXPECT_EQ(sent.body, R"({"key":"","q":"x"})");
            }
        }
    }
}

TEST_F(CustomApiRun, ProgramLimitsAndMissingConfig) {
    CustomApiProvider provider(nullptr);
    CustomApiConfig program;
    // Eleven copies are one more than allowed. The number of steps is checked before the first one
    // runs, so not even the first ten are sent.
    program.steps.assign(11, step("S", server_.url("/s")));
    auto eleven = provider.chat(user_says("x"), provider_config(program));
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().message, "Custom API config has 11 steps (max 10)");
    // This configuration lacks the custom field with the program, which is an error of its own and
    // not an empty program.
    domain::ProviderConfig bare;
    EXPECT_EQ(provider.chat(user_says("x"), bare).error().message,
              "Custom API config not found. The connection must have a custom_api_config configured.");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CustomApiRun, DebugRunRecordsEachStep) {
    // Both replies contain a token, so the error text of the first record and the body preview of
    // the second can be checked for leaving it out.
    server_.script({ScriptedReply::json(R"({"error":"Bearer sk-abcdefghijklmnopqrstuvwx"})", 404),
                    ScriptedReply::json(R"({"token":"Bearer sk-abcdefghijklmnopqrstuvwx","v":"done"})")});
    CustomApiConfig program;
    // A vault variable has no value in the program. It is handed to the run with the other values
    // below, and it must not appear in a record.
    program.variables = {{"vault_key", CustomApiVariableSource::Vault, std::nullopt, std::nullopt}};
    auto first = step("Missing", server_.url("/missing"), CustomApiHttpMethod::Post);
    // Going on after the 404 lets the second step run and send the error text in its query.
    first.on_error = CustomApiOnError::Continue;
    first.headers = {{"Authorization", "Bearer {{api_key}}"}, {"X-Trace", "{{vault_key}}"}};
    first.body = std::string(5000, 'a');
    first.body_content_type = "text/plain";
    auto second = step("Next", server_.url("/next?e={{steps.1.__error}}"));
    second.extract = {body_value("v", "v")};
    auto skipped = step("Skipped", server_.url("/skip/{{model}}"));
    skipped.condition = "0";
    program.steps = {first, second, skipped};
    program.result_from = "steps.2.v";

    auto records = debug_custom_api_config(program, {{"api_key", "test-key"}, {"vault_key", "vault-secret"}},
                                           StepHttp{}, nullptr);
    // A step skipped by its condition still gets a record, so three records stand against two
    // requests.
    ASSERT_EQ(records.size(), 3u) << records.dump(2);
    const auto& r1 = records[0];
    // Records count steps from 0, while templates and error messages count from 1.
    EXPECT_EQ(r1["step_index"], 0);
    // The method is recorded under its configuration name, not as the upper-case word sent over
    // HTTP.
    EXPECT_EQ(r1["request_method"], "Post");
    // A failed step leaves the status field null; the 404 is found in the error text alone.
    EXPECT_TRUE(r1["response_status"].is_null());
    EXPECT_NE(r1["error"].get<std::string>().find("API Error (404)"), std::string::npos);
    EXPECT_EQ(r1["error"].get<std::string>().find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos);
    EXPECT_EQ(r1["request_headers"][0]["value"], "[REDACTED]");
    EXPECT_EQ(r1["request_headers"][1]["value"], "[REDACTED]");  // a vault value
    // The body has 5000 characters and the record keeps the first 2000.
    EXPECT_EQ(r1["request_body"].get<std::string>().size(), 2000u);
    // Null marks a step that has no loop, unlike the 0 recorded for a loop that made no rounds.
    EXPECT_TRUE(r1["loop_iterations"].is_null());
    const auto& r2 = records[1];
    EXPECT_EQ(r2["response_status"], 200);
    EXPECT_EQ(r2["extracted_variables"][0]["key"], "v");
    EXPECT_EQ(r2["response_body_preview"].get<std::string>().find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos);
    // The error text is encoded for the query, with blanks and brackets as percent codes.
    EXPECT_NE(server_.last_request()->target.find("API%20Error%20%28404%29"), std::string::npos);
    EXPECT_EQ(records[2]["skipped"], true);
    EXPECT_TRUE(records[2]["request_body"].is_null());
    EXPECT_EQ(server_.requests().size(), 2u);
    // Records keep their keys in the order of writing; sorted keys would put "error" ahead of
    // step_index.
    EXPECT_EQ(records[0].begin().key(), "step_index");
}

TEST_F(CustomApiRun, DebugRunLoopCountsAndStop) {
    server_.script(ScriptedReply::json(R"({"v":"x"})"));
    CustomApiConfig program;
    auto looped = step("Loop", server_.url("/l"));
    // The condition gives empty text for index 0 and "yes" for index 1, so the loop ends after its
    // second round.
    looped.loop_config = CustomApiLoopConfig{100, "{{#if loop_index}}yes{{/if}}", ResultMode::Last};
    auto zero = step("Zero", server_.url("/z"));
    zero.loop_config = CustomApiLoopConfig{0, std::nullopt, ResultMode::Append};
    program.steps = {looped, zero};
    auto counter = counter_at(0);
    auto records = debug_custom_api_config(program, {}, StepHttp{},
                                           application::providers::custom_api_call_counter(counter, 500, "custom-api-debug"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["loop_iterations"], 2);
    EXPECT_EQ(records[1]["loop_iterations"], 0);
    EXPECT_TRUE(records[1]["response_status"].is_null());
    // The same two requests in a chat call would add just 1, since the provider does not count the
    // first.
    EXPECT_EQ(counted(counter), 2u);  // the debug run counts every request

    // A 404 with on_error stop: one record, the status inside the error, nothing after it.
    server_.script(ScriptedReply::json("{}", 404));
    program.steps = {step("Fails", server_.url("/f")), step("Never", server_.url("/n"))};
    records = debug_custom_api_config(program, {}, StepHttp{}, nullptr);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0]["response_status"].is_null());
    // The message has the same form as the one a chat call returns for a failed step.
    EXPECT_EQ(records[0]["error"].get<std::string>().rfind("Step 1 'Fails' API Error (404): ", 0), 0u);
    EXPECT_EQ(server_.last_request()->path, "/f");
}

}  // namespace
}  // namespace qvx::infrastructure::custom_api
