#include <gtest/gtest.h>

#include "infrastructure/catalogs/api_call_counter.hpp"
#include "integration/application/connections/connection_harness.hpp"
#include "support/loopback_server.hpp"

namespace qvx::testing {
namespace {

TEST(TestConnectionCommand, CountsAgainstTheSharedDailyLimit) {
    ConnectionHarness h;
    LoopbackServer server;
    server.script(ScriptedReply::json(R"({"choices":[{"message":{"role":"assistant","content":"pong"}}]})"));
    h.state->api_call_counter =
        infrastructure::catalogs::make_api_call_counter_slot(infrastructure::catalogs::load_api_call_counter(h.dir.path()));
    (*h.state->settings->lock())->safety.daily_api_call_limit = 1;
    h.create(ConnectionHarness::json{{"connection_id", "p"}, {"display_name", "P"}, {"provider_id", "openai"},
                                     {"capabilities", {"llm"}}, {"model_id", "gpt-4o"},
                                     {"endpoint_url", server.url("/v1")}});
    ASSERT_TRUE(h.call("save_connection_secret",
                       ConnectionHarness::json{{"connectionId", "p"}, {"payload", {{"secret", "sk-x"}}}}));
    auto args = ConnectionHarness::json{{"connectionId", "p"}, {"testMessage", "ping"}};
    EXPECT_EQ((*h.call("test_connection", args))["success"], true);
    auto refused = h.call("test_connection", args);
    EXPECT_EQ((*refused)["success"], false);
    EXPECT_NE((*refused)["error"].get<std::string>().find("Daily API limit reached (1/1)"), std::string::npos);
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace qvx::testing
