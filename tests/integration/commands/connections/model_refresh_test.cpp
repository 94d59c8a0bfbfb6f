// refresh_model_catalog against an HTTPS loopback server standing in for the public
// model list; the program's own provider registry receives the lists.
#include "commands/maintenance_harness.hpp"
#include "commands/connections/model_refresh_commands.hpp"
#include "support/loopback_server.hpp"

namespace qvx::commands::connections {
namespace {

namespace fs = std::filesystem;
using qvx::testing::LoopbackServer;
using qvx::testing::read_file;
using qvx::testing::ScriptedReply;

// Text in and text out is what makes an entry count as an LLM model in the checks below.
json model(const std::string& id) {
    return json{{"id", id}, {"architecture", {{"input_modalities", {"text"}}, {"output_modalities", {"text"}}}}};
}

// `per_vendor` models for each vendor, padded with unknown vendors to `total` entries.
std::string model_list(const std::map<std::string, int>& per_vendor, int total) {
    json data = json::array();
    for (const auto& [vendor, count] : per_vendor)
        for (int i = 0; i < count; ++i) data.push_back(model(vendor + "/model-q" + std::to_string(i)));
    // Adds nothing if the vendors already reach the total. With 4, 3 and 3 models and a total of
    // 25, it appends other/x0 to other/x14.
    for (int i = 0; static_cast<int>(data.size()) < total; ++i) data.push_back(model("other/x" + std::to_string(i)));
    return json{{"data", data}}.dump();
}

class ModelRefresh : public qvx::testing::MaintenanceHarness {
protected:
    // open() goes first because the next statement needs app. The source registered here sends the
    // command to the loopback server, whose certificate is accepted through the CA passed with it.
    void SetUp() override {
        open();
        app->managed.manage(
            std::make_shared<ModelListSource>(ModelListSource{"127.0.0.1:" + std::to_string(server.port()), server.ca_pem()}));
    }
    // The reply has to be scripted before the command asks for it. A refused list is still an
    // ordinary reply with status "error", so ok serves both outcomes.
    json refresh(std::string body, int status = 200) {
        server.script(ScriptedReply::json(std::move(body), status));
        return ok("refresh_model_catalog");
    }
    bool catalog_written() { return fs::exists(data_dir() / "model_catalog.json"); }

    LoopbackServer server{LoopbackServer::Scheme::Https};
};

TEST_F(ModelRefresh, ImplausibleListsAreRefusedWithTheirTextsAndWriteNothing) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string message;
    };
    // Each list is built to fail one check and pass those before it. The first has three vendors
    // with enough models, but 15 plus 4 fillers make 19. In the third, 20 fillers lift the total
    // to 30, yet "other" is no known provider.
    const std::vector<Case> cases{
        {"19 models", model_list({{"openai", 5}, {"anthropic", 5}, {"google", 5}}, 19), 200,
         "API returned only 19 models (need >= 20)"},
        {"an array", "[1,2,3]", 200, "API returned only 0 models (need >= 20)"},
        {"2 known providers", model_list({{"openai", 5}, {"google", 5}}, 30), 200,
         R"(Only found 2 known providers (need >= 3): {"google", "openai"})"},
        {"2 LLM models", model_list({{"openai", 5}, {"anthropic", 2}, {"google", 5}, {"mistralai", 3}}, 30), 200,
         "Provider 'anthropic' has only 2 LLM models (need >= 3)"},
        {"status 503", "{}", 503, "Failed to fetch from model API: HTTP 503"},
        {"not JSON", "<html>", 200, "Failed to fetch from model API: "},
    };
    for (const auto& c : cases) {
        const auto reply = refresh(c.body, c.status);
        EXPECT_EQ(reply["status"], "error") << c.name;
        // Only the start is compared, because the text for a body that isn't JSON goes on with
        // details not pinned here.
        EXPECT_TRUE(reply["message"].get<std::string>().starts_with(c.message)) << c.name << ": " << reply["message"];
        EXPECT_EQ(reply["total_models"], 0) << c.name;
        // All cases share one data folder, so a file written by one would also fail those after
        // it.
        EXPECT_FALSE(catalog_written()) << c.name;
    }
    EXPECT_EQ(server.last_request()->path, "/api/v1/models");
    // Exactly 150 characters stay whole; anything beyond is cut there and the dots come on top.
    EXPECT_EQ(shorten_error_detail(std::string(160, 'e')), std::string(150, 'e') + "...");
    EXPECT_EQ(shorten_error_detail(std::string(150, 'e')), std::string(150, 'e'));
}

TEST_F(ModelRefresh, ASuccessWritesTheCatalogAndTheProvidersOfferTheNewModels) {
    // Of the 25 entries only 4 + 3 + 3 = 10 belong to known providers, and total_models counts
    // just those. Anthropic and Google have the minimum of three.
    const auto reply = refresh(model_list({{"openai", 4}, {"anthropic", 3}, {"google", 3}}, 25));
    // Comparing the dumped text pins the order of the fields as well as their values.
    EXPECT_EQ(reply.dump(),
              R"({"status":"ok","message":"Model catalog updated","total_models":10,"providers_updated":3})");
    const auto file = nlohmann::json::parse(read_file(data_dir() / "model_catalog.json"));
    EXPECT_EQ(file["source"], "127.0.0.1:" + std::to_string(server.port()) + "/api/v1/models");
    EXPECT_EQ(file["total_models"], 10);

    const auto providers = ok("get_providers");
    bool found = false;
    for (const auto& p : providers) {
        if (p["provider_id"] != "anthropic") continue;
        const auto& llm = p["curated_models"]["llm"];
        // The id is offered without its vendor prefix. model-q2 is the last of the three sent for
        // this provider, and if the provider is absent, found stays false.
        found = std::find(llm.begin(), llm.end(), "model-q2") != llm.end();
    }
    EXPECT_TRUE(found) << providers.dump();
}

}  // namespace
}  // namespace qvx::commands::connections
