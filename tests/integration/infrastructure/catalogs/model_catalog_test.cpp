// model_catalog.json: the conversion of a downloaded model list, the file form, the
// lookups and the damaged-file rule; and the provider model-list replies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infrastructure/catalogs/model_catalog.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::catalogs {
namespace {

using nlohmann::json;
using qvx::testing::read_file;
using qvx::testing::write_file;

// Builds a list entry that passes the filters by default: text in, text out. Keys in extra replace
// top-level keys whole, so passing "architecture" drops the default input_modalities as well.
json model(const std::string& id, json extra = json::object()) {
    json m = {{"id", id}, {"architecture", {{"output_modalities", {"text"}}, {"input_modalities", {"text"}}}}};
    for (auto& [key, value] : extra.items()) m[key] = value;
    return m;
}

std::vector<std::string> ids_of(const json& providers, const std::string& provider) {
    std::vector<std::string> ids;
    // Indexing a const json object with an absent key is undefined behaviour, so the provider is
    // looked up first. An absent provider gives an empty list.
    if (!providers.contains(provider)) return ids;
    for (const auto& entry : providers[provider]["llm"]) ids.push_back(entry["model_id"]);
    return ids;
}

TEST(BuildCatalogProviders, ConvertsIdsAndFiltersModels) {
    const ModelCatalog catalog = make_model_catalog("/nowhere");
    json list = {{"data",
                  {model("openai/model-a.b:free"), model("anthropic/claude-3.5-sonnet"),
                   model("anthropic/claude-3.5-sonnet-x"), model("openai/gpt-4o-mini"), model("openai/gpt-4"),
                   model("openai/gpt-4-x"), model("OpenAI/model-b"), model("meta-llama/model-c"),
                   model("google/img", {{"architecture", {{"output_modalities", {"image"}}}}}),
                   json{{"id", "google/no-arch"}}, model("google/old", {{"expiration_date", "2026-01-01"}}),
                   model("google/kept", {{"expiration_date", nullptr}}), model("google/kept:free"), model("noslash"),
                   "not an object"}}};
    json providers = build_catalog_providers(catalog, list);
    // "model-a.b:free" loses its ":free" suffix but keeps its dot. gpt-4 is left out while gpt-4-x
    // stays, so that exclusion is no prefix match. "OpenAI/model-b" is not counted under openai:
    // the prefix is case-sensitive.
    EXPECT_EQ(ids_of(providers, "openai"), (std::vector<std::string>{"model-a.b", "gpt-4-x"}));
    // For this provider the dots become dashes: claude-3.5-sonnet-x turns into
    // claude-3-5-sonnet-x.
    EXPECT_EQ(ids_of(providers, "anthropic"), std::vector<std::string>{"claude-3-5-sonnet-x"});
    // Image output, no architecture and a set expiration date each rule a model out, while a null
    // date does not. "kept" and "kept:free" end up with the same id and are listed once.
    EXPECT_EQ(ids_of(providers, "google"), std::vector<std::string>{"kept"});
    // A provider without models gets no key at all, not an empty list.
    EXPECT_FALSE(providers.contains("mistral"));
    EXPECT_EQ(build_catalog_providers(catalog, json::object()), json::object());
}

TEST(BuildCatalogProviders, CapsLimitsAndOrder) {
    const ModelCatalog catalog = make_model_catalog("/nowhere");
    json both = model("mistralai/both");
    // Given as audio, then image, to show that caps come out in a fixed order: llm, vision, audio.
    both["architecture"]["input_modalities"] = {"audio", "image"};
    json list = {{"data",
                  {model("mistralai/small", {{"context_length", 1000}, {"top_provider", {{"max_completion_tokens", 10}}}}),
                   model("mistralai/float", {{"context_length", 1.5}}), model("mistralai/neg", {{"context_length", -1}}),
                   model("mistralai/text", {{"context_length", "9000"}}),
                   model("mistralai/big-low", {{"context_length", 5000}, {"top_provider", {{"max_completion_tokens", 1}}}}),
                   model("mistralai/big-high",
                         {{"context_length", 5000}, {"top_provider", {{"max_completion_tokens", 99}}}}),
                   both}}};
    json providers = build_catalog_providers(catalog, list);
    // Larger context comes first. At 5000 each, the output limit decides, 99 before 1. Models
    // without a usable context go last and keep the order of the list.
    EXPECT_EQ(ids_of(providers, "mistral"),
              (std::vector<std::string>{"big-high", "big-low", "small", "float", "neg", "text", "both"}));
    const json& entries = providers["mistral"]["llm"];
    EXPECT_EQ(entries[2], (json{{"caps", {"llm"}}, {"context", 1000}, {"max_out", 10}, {"model_id", "small"}}));
    // A context of 1.5 is left out, neither rounded nor written as null.
    EXPECT_EQ(entries[3], (json{{"caps", {"llm"}}, {"model_id", "float"}}));
    EXPECT_EQ(entries[6]["caps"], (json{"llm", "vision", "audio"}));
}

TEST(ModelCatalogFile, SortedKeysAtEveryLevelAndTheLookups) {
    qvx::testing::TempDir dir;
    const ModelCatalog catalog = make_model_catalog(dir.path());
    json list = {{"data", {model("openai/m1", {{"context_length", 8}}), model("deepseek/d1")}}};
    // One time point yields both the version date and fetched_at. The list names openai before
    // deepseek, so the expected text also proves that keys are sorted and not kept in input order.
    auto document = model_catalog_document(build_catalog_providers(catalog, list),
                                           std::chrono::system_clock::from_time_t(1767225600),  // 2026-01-01
                                           "models.example");
    ASSERT_TRUE(save_model_catalog(catalog.path, document));
    EXPECT_EQ(read_file(catalog.path),
              "{\n"
              "  \"catalog_version\": \"2026-01-01\",\n"
              "  \"fetched_at\": \"2026-01-01T00:00:00+00:00\",\n"
              "  \"providers\": {\n"
              "    \"deepseek\": {\n"
              "      \"llm\": [\n"
              "        {\n"
              "          \"caps\": [\n"
              "            \"llm\"\n"
              "          ],\n"
              "          \"model_id\": \"d1\"\n"
              "        }\n"
              "      ]\n"
              "    },\n"
              "    \"openai\": {\n"
              "      \"llm\": [\n"
              "        {\n"
              "          \"caps\": [\n"
              "            \"llm\"\n"
              "          ],\n"
              "          \"context\": 8,\n"
              "          \"model_id\": \"m1\"\n"
              "        }\n"
              "      ]\n"
              "    }\n"
              "  },\n"
              "  \"source\": \"models.example/api/v1/models\",\n"
              "  \"total_models\": 2\n"
              "}");

    // Mixes the accepted entry forms, a plain string and an object with model_id, with junk: the
    // number 3 inside a list and "n", whose value is no list. The lookups skip the junk without
    // failing.
    write_file(catalog.path, R"({"providers": {"x": {"llm": ["a", {"model_id": "b", "caps": []}, 3],
                                                      "other": [{"model_id": "a", "caps": "vision"}], "n": 1}}})");
    auto models = catalog_models_for_provider(catalog.path, "x");
    EXPECT_EQ(models, (std::map<std::string, std::vector<std::string>>{{"llm", {"a", "b"}}, {"other", {"a"}}}));
    auto details = catalog_model_details_for_provider(catalog.path, "x");
    // Here the result is keyed by model and merged over the sections. "a" ends with just "llm";
    // the string "vision", not being a list, adds nothing. An explicit empty caps list stays empty
    // for "b".
    EXPECT_EQ(details, (std::map<std::string, std::vector<std::string>>{{"a", {"llm"}}, {"b", {}}}));
    EXPECT_TRUE(catalog_models_for_provider(catalog.path, "missing").empty());
}

TEST(ModelCatalogFile, MissingEmptyAndDamagedFiles) {
    qvx::testing::LogCapture logs;
    qvx::testing::TempDir dir;
    const ModelCatalog catalog = make_model_catalog(dir.path());
    EXPECT_EQ(load_model_catalog(catalog.path), json::object());
    // A missing file is a normal state and is not logged, unlike a damaged one.
    EXPECT_EQ(logs.text().find("ModelCatalog"), std::string::npos);

    write_file(catalog.path, "[]");
    // Valid JSON of the wrong shape is returned unchanged, so callers cannot count on an object.
    // The lookup copes and gives an empty result.
    EXPECT_EQ(load_model_catalog(catalog.path), json::array());
    EXPECT_TRUE(catalog_model_details_for_provider(catalog.path, "openai").empty());

    write_file(catalog.path, "{\"providers\": ");
    EXPECT_EQ(load_model_catalog(catalog.path), json::object());
    EXPECT_TRUE(logs.contains("ModelCatalog: failed to parse " + catalog.path.string()));
    EXPECT_EQ(read_file(dir / "model_catalog.json.bak"), "{\"providers\": ");
    EXPECT_EQ(read_file(catalog.path), "{\"providers\": ");  // left in place
}

TEST(ProviderModelList, GoogleAndOtherForms) {
    // One entry per rule: the "models/" prefix is stripped, a bare name is accepted,
    // generateContent may stand anywhere among the methods, a model without it is dropped, and a
    // repeated name counts once.
    json google = {{"models",
                    {{{"name", "models/x"}, {"supportedGenerationMethods", {"generateContent"}}},
                     {{"name", "y"}, {"supportedGenerationMethods", {"countTokens", "generateContent"}}},
                     {{"name", "models/z"}, {"supportedGenerationMethods", {"embedContent"}}},
                     {{"name", "models/x"}, {"supportedGenerationMethods", {"generateContent"}}}}}};
    EXPECT_EQ(parse_provider_model_list(true, google), (std::vector<std::string>{"x", "y"}));
    // The blank id, the second "a" and the numeric id are all dropped, and the first-seen order is
    // kept.
    json other = {{"data", {{{"id", "a"}}, {{"id", " "}}, {{"id", "a"}}, {{"id", "b"}}, {{"id", 3}}}}};
    EXPECT_EQ(parse_provider_model_list(false, other), (std::vector<std::string>{"a", "b"}));
    // The flag decides which form is read. A reply in the "models" form yields nothing when read
    // as the "data" form, and an array at the top level is tolerated.
    EXPECT_TRUE(parse_provider_model_list(false, google).empty());
    EXPECT_TRUE(parse_provider_model_list(true, json::array()).empty());
}

TEST(PreviewText500, CutsOnCharactersAndHidesSecrets) {
    std::string text;
    for (int i = 0; i < 600; ++i) text += "\u00e9";
    // Each character takes two bytes in UTF-8, so 500 characters are 1000 bytes. A limit counted
    // in bytes would stop after 250 characters.
    EXPECT_EQ(preview_text_500(text), text.substr(0, 1000));
    // The key stands near the start, well within the first 500 characters, so its absence from the
    // preview must come from redaction and not from the cut.
    std::string with_key = "key sk-proj-abcdefghijklmnopqrstuvwxyz0123456789 " + std::string(600, 'x');
    auto preview = preview_text_500(with_key);
    EXPECT_NE(preview.find("[REDACTED]"), std::string::npos);
    EXPECT_EQ(preview.find("abcdefghijklmnop"), std::string::npos);
}

}  // namespace
}  // namespace qvx::infrastructure::catalogs
