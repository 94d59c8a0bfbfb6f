/*
 * Checks the JSON rows that list_providers makes from the provider presets: their keys and key
 * order, the sorting of rows, the language of child texts, and the failure on a poisoned registry
 * lock. Each test works on a freshly built registry slot, made directly or through list_all. Rows
 * are then picked by provider id and compared as key lists, single values or dumped text. Those
 * comparisons rely on the ordered JSON alias, which keeps keys in insertion order.
 */
#include <gtest/gtest.h>

#include "application/providers/provider_presets.hpp"
#include "commands/connections/provider_list_commands.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "support/locale_test_support.hpp"

namespace qvx::testing {
namespace {

using json = nlohmann::ordered_json;

// ordered_json iterates in insertion order, so the result shows the order in which the keys were
// written; plain nlohmann::json would sort them and hide a change. A null value yields an empty
// list.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The result is a reference into rows, so rows must outlive it; passing list_all() directly would
// leave it dangling. An unknown id records a non-fatal failure and yields a static null, which
// stays valid after the return.
const json& row_of(const json& rows, const std::string& id) {
    for (const auto& row : rows)
        if (row["provider_id"] == id) return row;
    static const json none;
    ADD_FAILURE() << "no row " << id;
    return none;
}

// On failure the error text is recorded and an empty array comes back, so the absent result is
// never dereferenced and the caller's own checks fail next.
json list_all() {
    auto slot = application::providers::make_provider_registry_slot(application::providers::build_provider_presets());
    auto rows = commands::connections::list_providers(*slot);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    return rows ? *rows : json::array();
}

TEST(ProviderList, RowsCarryTheirKeysInOrderAndLeaveAbsentOnesOut) {
    test::EnglishLocaleGuard english;
    const json rows = list_all();
    ASSERT_EQ(rows.size(), 40u);

    // Every optional key present: openai has them all but the API version.
    const auto& openai = row_of(rows, "openai");
    // Comparing whole vectors pins presence, absence and order at once: a key that is added,
    // dropped or moved fails here.
    EXPECT_EQ(keys_of(openai),
              (std::vector<std::string>{"provider_id", "display_name", "description", "capabilities", "requires_auth",
                                        "requires_endpoint", "provider_class", "hidden", "curated_models",
                                        "model_caps", "setup_hint", "api_key_help_url", "supported_auth_methods",
                                        "child_presets", "recommended_model", "has_custom_config",
                                        "supported_api_formats", "model_discovery", "stt_fallback_model",
                                        "stt_fallback_retry_count", "stt_supports_prompts"}));
    EXPECT_EQ(openai["stt_fallback_retry_count"], 2);
    EXPECT_EQ(openai["recommended_model"], "gpt-5.2");
    EXPECT_EQ(openai["provider_class"], "cloud");
    // Dumped text also pins the key order inside the child preset. The closing bracket at the end
    // of the first raw string belongs to its delimiter, so the joined text reads "(best for
    // transcription)".
    EXPECT_EQ(openai["child_presets"][0].dump(),
              R"({"preset_id":"transcribe","label":"Add Transcribe Model","description":"Speech-to-text (best for )"
              R"(transcription): uses gpt-4o-transcribe.","model_id":"gpt-4o-transcribe","capabilities":["stt"],)"
              R"("default_for":["stt"],"default_priority":0})");
    EXPECT_EQ(openai["child_presets"][1]["default_priority"], 10);
    // rfind with start 0 can match only at the beginning, so this is a prefix test that leaves the
    // rest of the URL open.
    EXPECT_EQ(openai["model_discovery"]["default_base_url"].get<std::string>().rfind("https://", 0), 0u);

    // The mock row: empty description, no endpoint, hint, key page, recommendation or fallback.
    const auto& mock = row_of(rows, "mock");
    for (const char* key : {"description", "default_endpoint_url", "setup_hint", "api_key_help_url",
                            "recommended_model", "default_api_version", "stt_fallback_model",
                            "stt_fallback_retry_count"})
        EXPECT_FALSE(mock.contains(key)) << key;
    EXPECT_EQ(mock["hidden"], true);
    EXPECT_EQ(mock["provider_class"], "local");
    EXPECT_EQ(mock["model_discovery"].dump(), R"({"kind":"unsupported"})");

    // A live discovery without a default base: the key is there with null.
    EXPECT_EQ(row_of(rows, "ollama")["model_discovery"].dump(),
              R"({"kind":"live","path":"/models","format":"openai_data","auth":{"type":"bearer"},)"
              R"("extra_headers":[],"default_base_url":null})");
    const auto& anthropic = row_of(rows, "anthropic")["model_discovery"];
    EXPECT_EQ(anthropic["auth"].dump(), R"({"type":"header","name":"x-api-key"})");
    EXPECT_EQ(anthropic["extra_headers"].dump(), R"([["anthropic-version","2023-06-01"]])");
    const auto& azure = row_of(rows, "azure-openai");
    EXPECT_EQ(azure["model_discovery"].dump(), R"({"kind":"deployment_name"})");
    EXPECT_EQ(azure["default_api_version"], "2024-08-01-preview");
    EXPECT_EQ(azure["supported_auth_methods"].dump(), R"(["api_key","oauth2"])");
    EXPECT_EQ(azure["supported_api_formats"].dump(), R"(["legacy","v1"])");
    EXPECT_EQ(row_of(rows, "elevenlabs")["stt_supports_prompts"], false);
    EXPECT_EQ(row_of(rows, "custom_api")["supported_auth_methods"].dump(), R"(["none"])");
}

TEST(ProviderList, RowsFollowThePriorityAndTheSameOrderEachTime) {
    test::EnglishLocaleGuard english;
    auto slot = application::providers::make_provider_registry_slot(application::providers::build_provider_presets());
    auto first = commands::connections::list_providers(*slot);
    auto second = commands::connections::list_providers(*slot);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->dump(), second->dump());
    EXPECT_EQ((*first)[0]["provider_id"], "openai");  // priority 10, the smallest
    EXPECT_EQ((*first)[1]["provider_id"], "anthropic");
    std::vector<std::string> tail;
    for (std::size_t i = first->size() - 2; i < first->size(); ++i) tail.push_back((*first)[i]["provider_id"]);
    // The two rows tie on priority and their mutual order is not pinned here, so the names are
    // sorted before comparing.
    std::sort(tail.begin(), tail.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"custom_api", "mock"}));  // both 999
}

TEST(ProviderList, ChildTextsComeFromTheActiveLanguage) {
    test::EnglishLocaleGuard english;
    // A language whose description names the model twice and that has no label text.
    infrastructure::locale::replace_active_locale_catalog(
        {{"child_preset.transcribe_desc", "{model_id} / {model_id}"}});
    const json rows = list_all();
    const auto& children = row_of(rows, "openai")["child_presets"];
    // Both placeholders must be filled; replacing just the first would leave a literal {model_id}
    // after the slash.
    EXPECT_EQ(children[0]["description"], "gpt-4o-transcribe / gpt-4o-transcribe");
    EXPECT_EQ(children[0]["label"], "Add Transcribe Model");  // English stands in for the missing text
}

TEST(ProviderList, APoisonedRegistryLockFailsTheList) {
    auto slot = application::providers::make_provider_registry_slot(application::providers::build_provider_presets());
    try {
        // The guard needs a name to hold the lock until the throw. Unwinding destroys it before
        // the catch block runs, while the exception is in flight, and this leaves the lock
        // poisoned for the next user.
        auto guard = slot->lock();
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    auto rows = commands::connections::list_providers(*slot);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().rfind("Provider registry lock poisoned: ", 0), 0u) << rows.error();
}

}  // namespace
}  // namespace qvx::testing
