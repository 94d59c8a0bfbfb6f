#include <gtest/gtest.h>

#include "application/connections/shared_helpers.hpp"

namespace qvx::application::connections {
namespace {

using nlohmann::json;

TEST(SharedHelpers, CapabilityNamesAreExactAndLowerCase) {
    EXPECT_EQ(connections::capability_from_str("llm"), domain::Capability::Llm);
    EXPECT_EQ(connections::capability_from_str("sts"), domain::Capability::Sts);
    for (const char* bad : {"LLM", "", " llm", "audio"}) EXPECT_FALSE(connections::capability_from_str(bad)) << bad;

    domain::ActionDefinition action;
    action.auto_enable_on_first_tts = true;
    EXPECT_TRUE(connections::capability_flag("tts", action));
    EXPECT_FALSE(connections::capability_flag("vision", action));
    EXPECT_FALSE(connections::capability_flag("llm", action));
}

TEST(SharedHelpers, ModelListReaders) {
    EXPECT_EQ(connections::collect_model_ids({json("a"), json{{"model_id", "b"}}, json{{"model_id", 3}}, json(4), json{{"id", "c"}}}),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(connections::json_id_field(json{{"id", "x"}}), "x");
    EXPECT_FALSE(connections::json_id_field(json("x")));
    EXPECT_EQ(connections::json_string_value(json("s")), "s");
    EXPECT_FALSE(connections::json_string_value(json(1)));

    auto entries = json::parse(R"([
        {"name": "models/gemini-pro", "supportedGenerationMethods": ["generateContent", "countTokens"]},
        {"name": "models/embedding", "supportedGenerationMethods": ["embedContent"]},
        {"name": "plain", "supportedGenerationMethods": ["generateContent"]},
        {"name": 5, "supportedGenerationMethods": ["generateContent"]},
        "models/not-an-object"
    ])");
    EXPECT_EQ(connections::filter_models_by_generation_method(entries), (std::vector<std::string>{"gemini-pro", "plain"}));
}

TEST(SharedHelpers, ReorderSlotsTakeOnlyUnplacedChildrenOfTheParent) {
    domain::ConnectionDefinition child;
    child.connection_id = "c1";
    child.parent_id = "p";
    EXPECT_TRUE(connections::connection_matches_slot(child, "p", {}, {}));
    EXPECT_FALSE(connections::connection_matches_slot(child, "q", {}, {}));
    EXPECT_FALSE(connections::connection_matches_slot(child, "p", {"c1"}, {}));
    EXPECT_FALSE(connections::connection_matches_slot(child, "p", {}, {"c1"}));

    std::map<std::string, domain::ConnectionDefinition> by_id{{"c1", child}};
    EXPECT_TRUE(connections::map_contains_name("c1", by_id, "p", {}));
    EXPECT_FALSE(connections::map_contains_name("c2", by_id, "p", {}));
    EXPECT_FALSE(connections::map_contains_name("c1", by_id, "p", {"c1"}));

    EXPECT_EQ(connections::path_file_name("/tmp/notes.txt"), "notes.txt");
    EXPECT_FALSE(connections::path_file_name("/tmp/"));
}

}  // namespace
}  // namespace qvx::application::connections
