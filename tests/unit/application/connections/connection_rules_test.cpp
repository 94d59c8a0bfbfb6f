/*
 * Checks the rules a connection has to meet, first when it is edited and then when a stored
 * catalog is cleaned up. Field and endpoint checks return an error text and are tested through
 * tables, where an empty expected text means the value passes. Default prompts and the catalog
 * cleanup change their argument in place, so those tests look at the records afterwards. The
 * cleanup test brings the others together, since it fills prompts and clears endpoints for the
 * reason the endpoint check gives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "application/connections/connection_rules.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "support/locale_test_support.hpp"

namespace qvx::application::connections {
namespace {

using domain::Capability;
using domain::ConnectionDefinition;
using domain::CustomRequestField;
using domain::FieldTransport;
using infrastructure::locale::translate_key;

// The smallest valid record; tests change a copy of it, so a refusal comes from that change alone.
// Records built from it share the id "c1" until a test sets another.
ConnectionDefinition record() {
    ConnectionDefinition c;
    c.connection_id = "c1";
    c.display_name = "Work";
    c.provider_id = "openai";
    c.capabilities = {Capability::Llm};
    return c;
}

TEST(ValidateConnectionFields, RefusesEachBrokenRuleWithItsText) {
    // The table compares whole error texts, so the locale must be English.
    test::EnglishLocaleGuard english;
    struct Case {
        const char* what;
        std::function<void(ConnectionDefinition&)> change;
        std::string error;  // empty: passes
    };
    // 66 * 3 + 2 = 200 bytes, exactly at the limit.
    std::string three_byte_200(66 * 3 + 2, 'a');  // 200 bytes
    std::string three_byte_201;
    // 67 characters of 3 bytes make 201 bytes. The name is refused although it has far fewer than
    // 200 characters, which shows that the limit counts bytes.
    for (int i = 0; i < 67; ++i) three_byte_201 += "\xE2\x82\xAC";
    // Limits are tested on both sides where it matters: 1440 minutes pass and 1441 do not, 2.0
    // passes and 2.01 does not. NaN has its own case because it is neither below 0 nor above 2, so
    // a plain range comparison would let it through. The length limit of 10000 holds for plain
    // values, while a secret of 20000 passes. A reserved header name is refused even when the
    // field travels in the query.
    const std::vector<Case> cases{
        {"200-byte name", [&](auto& c) { c.display_name = three_byte_200; }, ""},
        {"201-byte name", [&](auto& c) { c.display_name = three_byte_201; },
         "display_name exceeds maximum length (200 characters)"},
        {"21 custom fields", [](auto& c) { c.custom_fields.assign(21, CustomRequestField{"x", "", {}, false}); },
         "Too many custom fields (maximum 20)"},
        {"empty field name", [](auto& c) { c.custom_fields = {{"", "v", FieldTransport::Header, false}}; }, ""},
        {"long plain value",
         [](auto& c) { c.custom_fields = {{"X-Long", std::string(10001, 'v'), FieldTransport::Body, false}}; },
         "custom_field.X-Long exceeds maximum length (10000 characters)"},
        {"long secret value",
         [](auto& c) { c.custom_fields = {{"X-Key", std::string(20000, 'v'), FieldTransport::Header, true}}; }, ""},
        {"bad name chars", [](auto& c) { c.custom_fields = {{"X Key", "", FieldTransport::Header, false}}; },
         "Custom field name 'X Key' contains invalid characters. Only ASCII alphanumeric, hyphens, and underscores "
         "are allowed."},
        {"Content-Type in the query", [](auto& c) { c.custom_fields = {{"Content-Type", "x", FieldTransport::Query, false}}; },
         "Custom field name 'Content-Type' is a reserved HTTP header and cannot be used."},
        {"max tokens 0", [](auto& c) { c.max_completion_tokens = 0; },
         "max_completion_tokens must be between 1 and 128000"},
        {"max tokens 128000", [](auto& c) { c.max_completion_tokens = 128000; }, ""},
        {"keep alive 1440", [](auto& c) { c.keep_alive_minutes = 1440; }, ""},
        {"keep alive 1441", [](auto& c) { c.keep_alive_minutes = 1441; },
         "keep_alive_minutes must be between 0 and 1440"},
        {"temperature 2.0", [](auto& c) { c.temperature = 2.0; }, ""},
        {"temperature 2.01", [](auto& c) { c.temperature = 2.01; }, "temperature must be between 0 and 2"},
        {"temperature -0.1", [](auto& c) { c.temperature = -0.1; }, "temperature must be between 0 and 2"},
        {"temperature NaN", [](auto& c) { c.temperature = std::nan(""); }, "temperature must be between 0 and 2"},
        {"temperature inf", [](auto& c) { c.temperature = std::numeric_limits<double>::infinity(); },
         "temperature must be between 0 and 2"},
    };
    for (const auto& c : cases) {
        // A fresh record for each case keeps one change from leaking into the next.
        auto r = record();
        c.change(r);
        auto result = validate_connection_fields(r);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.what << ": " << (result ? "" : result.error());
        } else {
            // Stops here on an unexpected pass, because a result that succeeded has no error to
            // read.
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), c.error) << c.what;
        }
    }
}

TEST(CheckConnectionEndpoint, AllowsPlainHttpOnlyWhereTheKeyStaysLocal) {
    test::EnglishLocaleGuard english;
    // Looking the texts up by key keeps the table independent of their wording; the check on
    // localhost_only then pins that one text.
    const std::string localhost_only = translate_key("error.url.http_localhost_only");
    const std::string local_network = translate_key("error.url.http_local_network_only");
    const std::string bad_scheme = translate_key("error.url.invalid_scheme");
    EXPECT_EQ(localhost_only, "HTTP endpoints are only allowed for localhost. Use HTTPS for remote servers.");
    struct Case {
        const char* url;
        bool local;
        std::string error;
    };
    // The same plain HTTP address on a private network passes with local true and is refused with
    // false. A public host over HTTP is refused in both cases, with a different text for each. The
    // link-local address is refused even over HTTPS, with the invalid scheme text, and a blank URL
    // passes as no endpoint.
    const std::vector<Case> cases{
        {"http://localhost:8080/v1", false, ""},
        {"http://127.0.0.1:11434", true, ""},
        {"http://192.168.1.20:1234/v1", true, ""},
        {"http://192.168.1.20:1234/v1", false, localhost_only},
        {"http://api.example.com/v1", true, local_network},
        {"http://api.example.com/v1", false, localhost_only},
        {"ftp://example.com", false, bad_scheme},
        {"https://169.254.169.254/latest", false, bad_scheme},
        {"https://api.example.com/v1", false, ""},
        {"   ", false, ""},
    };
    for (const auto& c : cases) {
        // The flag changes both what is accepted and which message a refusal carries.
        auto result = check_connection_endpoint(c.url, c.local);
        if (c.error.empty())
            EXPECT_TRUE(result) << c.url;
        else
            EXPECT_EQ(result ? std::string("passed") : result.error(), c.error) << c.url;
    }
}

TEST(FillDefaultConnectionPrompts, FillsAbsentPromptsAndKeepsEmptyOnes) {
    test::EnglishLocaleGuard english;
    auto stt = record();
    stt.capabilities = {Capability::Stt};
    // An empty prompt is a choice and differs from an absent one, so filling must leave it empty.
    stt.system_prompt_chat = "";
    fill_default_connection_prompts(stt);
    EXPECT_EQ(stt.system_prompt, kDefaultConnectionSystemPrompt);
    EXPECT_EQ(stt.system_prompt_promptbar, kDefaultPromptbarSystemPrompt);
    EXPECT_EQ(stt.system_prompt_chat, "");
    EXPECT_EQ(stt.system_prompt_transcribe, translate_key("prompt.audio_transcription"));
    // The transcription prompt and the audio mode are filled for the Stt record; the Llm record
    // below keeps both unset.
    EXPECT_EQ(stt.audio_mode, domain::ConnectionAudioMode::Transcribe);

    auto llm = record();
    fill_default_connection_prompts(llm);
    EXPECT_EQ(llm.system_prompt_chat, kDefaultChatSystemPrompt);
    EXPECT_FALSE(llm.system_prompt_transcribe);
    EXPECT_FALSE(llm.audio_mode);
    // The exact lengths make an accidental edit of the default texts fail here.
    EXPECT_EQ(std::string(kDefaultPromptbarSystemPrompt).size(), 396u);
    EXPECT_EQ(std::string(kDefaultChatSystemPrompt).size(), 234u);
}

TEST(SanitizeConnectionCatalog, RepairsDuplicatesUrlsAndChildren) {
    domain::ConnectionCatalog catalog;
    auto first = record();
    first.endpoint_url = "https://api.example.com/v1";
    first.custom_fields = {{"X-Team", "blue", FieldTransport::Header, false}};
    first.system_prompt_chat = "";
    // Shares the id "c1" with first; the earlier record wins, so the name "Second" disappears.
    auto duplicate = record();
    duplicate.display_name = "Second";
    auto ollama = record();
    ollama.connection_id = "o1";
    ollama.provider_id = "ollama";
    ollama.endpoint_url = "http://localhost:11434";
    auto cloud_local = record();
    cloud_local.connection_id = "c2";
    cloud_local.endpoint_url = "http://localhost:11434";
    // A link-local endpoint is cleared even for the provider that may use a local server.
    auto metadata = record();
    metadata.connection_id = "o2";
    metadata.provider_id = "ollama";
    metadata.endpoint_url = "http://169.254.169.254/";
    // Token URLs follow a stricter rule than endpoints: loopback and private hosts are cleared
    // even over HTTPS, and the public one stays.
    auto tokens = record();
    tokens.connection_id = "t";
    tokens.token_url = "https://[::1]:8443/token";
    auto token_private = record();
    token_private.connection_id = "t2";
    token_private.token_url = "https://10.1.2.3/token";
    auto token_public = record();
    token_public.connection_id = "t3";
    token_public.token_url = "https://login.example.com/token";
    // A child takes its endpoint and custom fields from its parent, so this differing endpoint
    // must be overwritten by the one of "c1".
    auto child = record();
    child.connection_id = "k";
    child.parent_id = "c1";
    child.endpoint_url = "https://other.example.com";
    auto cloud_private = record();
    cloud_private.connection_id = "c3";
    cloud_private.endpoint_url = "https://192.168.1.20:8443/v1";
    // The name is set because the report of cleared endpoints repeats it.
    auto cloud_plain = record();
    cloud_plain.connection_id = "c4";
    cloud_plain.display_name = "Plain";
    cloud_plain.endpoint_url = "http://api.example.com/v1";
    catalog.connections = {first,  duplicate,     ollama,       cloud_local, metadata,   tokens,
                           token_private, token_public, child, cloud_private, cloud_plain};

    // The catalog is repaired in place; the return value lists the endpoints that were cleared.
    auto cleared = sanitize_connection_catalog(catalog);
    auto& list = catalog.connections;
    // Eleven records go in and one duplicate is dropped, which leaves ten.
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list[0].display_name, "Work");
    EXPECT_EQ(list[0].system_prompt_chat, "");
    // The cleanup also fills absent prompts, while the empty chat prompt above stays empty.
    EXPECT_EQ(list[0].system_prompt_promptbar, kDefaultPromptbarSystemPrompt);
    EXPECT_EQ(find_connection_by_id(list, "o1")->endpoint_url, "http://localhost:11434");
    // The editor's rule: plain HTTP to this machine and HTTPS to a private address are kept.
    EXPECT_EQ(find_connection_by_id(list, "c2")->endpoint_url, "http://localhost:11434");
    EXPECT_EQ(find_connection_by_id(list, "c3")->endpoint_url, "https://192.168.1.20:8443/v1");
    EXPECT_FALSE(find_connection_by_id(list, "c4")->endpoint_url);
    EXPECT_FALSE(find_connection_by_id(list, "o2")->endpoint_url);
    // What is cleared is reported with the editor's reason.
    ASSERT_EQ(cleared.size(), 2u);
    // Entries follow catalog order, "o2" before "c4". The two cleared token URLs and the child's
    // replaced endpoint are not reported, as the size of 2 shows.
    EXPECT_EQ(cleared[0].connection_id, "o2");
    EXPECT_EQ(cleared[1].connection_id, "c4");
    EXPECT_EQ(cleared[1].display_name, "Plain");
    // The report keeps the old URL, which the record itself no longer has.
    EXPECT_EQ(cleared[1].endpoint_url, "http://api.example.com/v1");
    EXPECT_EQ(cleared[1].reason, "HTTP endpoints are only allowed for localhost. Use HTTPS for remote servers.");
    EXPECT_FALSE(find_connection_by_id(list, "t")->token_url);
    EXPECT_FALSE(find_connection_by_id(list, "t2")->token_url);
    EXPECT_EQ(find_connection_by_id(list, "t3")->token_url, "https://login.example.com/token");
    EXPECT_EQ(find_connection_by_id(list, "k")->endpoint_url, "https://api.example.com/v1");
    EXPECT_EQ(find_connection_by_id(list, "k")->custom_fields, first.custom_fields);
}

}  // namespace
}  // namespace qvx::application::connections
