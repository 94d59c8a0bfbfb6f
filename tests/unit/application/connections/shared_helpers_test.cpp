/*
 * Pins down small parsing and matching helpers used by the connections code: capability names,
 * model lists in JSON, reorder slots and file names from paths. Each helper is called directly
 * with literal input and nothing is shared between the tests. Input of the wrong shape gives an
 * empty result or is skipped, never an error.
 */
#include <gtest/gtest.h>

#include "application/connections/shared_helpers.hpp"

namespace qvx::application::connections {
namespace {

using nlohmann::json;

TEST(SharedHelpers, CapabilityNamesAreExactAndLowerCase) {
    EXPECT_EQ(capability_from_str("llm"), domain::Capability::Llm);
    EXPECT_EQ(capability_from_str("sts"), domain::Capability::Sts);
    // Matching is on the whole string: a capital letter, a leading space or an empty string gives
    // no capability.
    for (const char* bad : {"LLM", "", " llm", "audio"}) EXPECT_FALSE(capability_from_str(bad)) << bad;

    domain::ActionDefinition action;
    action.auto_enable_on_first_tts = true;
    EXPECT_TRUE(capability_flag("tts", action));
    EXPECT_FALSE(capability_flag("vision", action));
    EXPECT_FALSE(capability_flag("llm", action));
}

TEST(SharedHelpers, ModelListReaders) {
    // A bare string or an object with a string model_id counts; the numeric id, the number and the
    // object with another key are dropped, and the order is kept.
    EXPECT_EQ(collect_model_ids({json("a"), json{{"model_id", "b"}}, json{{"model_id", 3}}, json(4), json{{"id", "c"}}}),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(json_id_field(json{{"id", "x"}}), "x");
    EXPECT_FALSE(json_id_field(json("x")));
    EXPECT_EQ(json_string_value(json("s")), "s");
    EXPECT_FALSE(json_string_value(json(1)));

    auto entries = json::parse(R"([
        {"name": "models/gemini-pro", "supportedGenerationMethods": ["generateContent", "countTokens"]},
        {"name": "models/embedding", "supportedGenerationMethods": ["embedContent"]},
        {"name": "plain", "supportedGenerationMethods": ["generateContent"]},
        {"name": 5, "supportedGenerationMethods": ["generateContent"]},
        "models/not-an-object"
    ])");
    // The "models/" prefix is cut off when present, so "plain" passes unchanged. The embedding
    // entry lacks generateContent, and the last two have a non-string name or are no object.
    EXPECT_EQ(filter_models_by_generation_method(entries), (std::vector<std::string>{"gemini-pro", "plain"}));
}

TEST(SharedHelpers, ReorderSlotsTakeOnlyUnplacedChildrenOfTheParent) {
    domain::ConnectionDefinition child;
    child.connection_id = "c1";
    child.parent_id = "p";
    EXPECT_TRUE(connection_matches_slot(child, "p", {}, {}));
    EXPECT_FALSE(connection_matches_slot(child, "q", {}, {}));
    // The two trailing sets exclude independently: being in either one is enough to refuse the
    // child.
    EXPECT_FALSE(connection_matches_slot(child, "p", {"c1"}, {}));
    EXPECT_FALSE(connection_matches_slot(child, "p", {}, {"c1"}));

    std::map<std::string, domain::ConnectionDefinition> by_id{{"c1", child}};
    EXPECT_TRUE(map_contains_name("c1", by_id, "p", {}));
    EXPECT_FALSE(map_contains_name("c2", by_id, "p", {}));
    EXPECT_FALSE(map_contains_name("c1", by_id, "p", {"c1"}));

    EXPECT_EQ(path_file_name("/tmp/notes.txt"), "notes.txt");
    // A path ending in a slash has no file name, so the result is empty rather than "".
    EXPECT_FALSE(path_file_name("/tmp/"));
}

}  // namespace
}  // namespace qvx::application::connections
