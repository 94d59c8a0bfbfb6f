/*
 * Checks how a run picks its connection and what it logs about the choice. An id given by the
 * caller comes first, then the default from the routing settings, and with neither the lookup
 * fails. Both tests use a settings slot of their own and change it between or before the calls, so
 * the default is read at call time.
 */
#include <gtest/gtest.h>

#include "application/pipeline/run_routing.hpp"
#include "core/log.hpp"
#include "infrastructure/catalogs/connection_store.hpp"
#include "support/locale_test_support.hpp"
#include "support/log_capture.hpp"

namespace qvx::application::pipeline {
namespace {

TEST(RunRouting, SpeechToTextConnectionLookup) {
    test::EnglishLocaleGuard english;
    SettingsSlot settings("Settings lock poisoned: ");
    auto catalog = infrastructure::catalogs::make_connection_catalog_slot();
    domain::ConnectionDefinition stt;
    stt.connection_id = "s1";
    (*catalog->lock())->connections.push_back(stt);

    // The catalog already holds "s1", yet it is not picked merely for being the only connection:
    // without an id or a default the result is MissingConfig.
    auto none = find_stt_connection(settings, *catalog, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "No STT connection configured");
    EXPECT_EQ(none.error().kind, domain::ActionErrorKind::MissingConfig);

    (*settings.lock())->routing_defaults.default_stt_connection_id = "s1";
    EXPECT_EQ(find_stt_connection(settings, *catalog, std::nullopt)->connection_id, "s1");
    // The default "s1" is still set, so this shows that an unknown explicit id is an error and
    // does not fall back to it. The error carries the id that was asked for.
    auto unknown = find_stt_connection(settings, *catalog, std::string("gone"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "STT connection not found");
    EXPECT_EQ(unknown.error().connection_id, "gone");
}

TEST(RunRouting, LogNamesTheDecision) {
    // Must exist before the logging calls below, whose lines it is searched for afterwards.
    qvx::testing::LogCapture capture;
    qvx::log::reload_log_filter(true, true, 2000);
    SettingsSlot settings("Settings lock poisoned: ");
    (*settings.lock())->routing_defaults.default_llm_connection_id = "c1";
    log_connection_routing(settings, "handle_action_trigger", std::nullopt, "default_llm_connection_id");
    // Pairs an override with a routing key that is not known: the key is reported in a line of its
    // own, and the override "x" is still the resolved connection.
    log_connection_routing(settings, "execute_action", std::string("x"), "default_vision_connection_id");
    EXPECT_TRUE(capture.contains(
        "[connection] handle_action_trigger: override=None, global_default=Some(\"c1\"), resolved=Some(\"c1\")"));
    EXPECT_TRUE(capture.contains("[connection] unknown routing_key: default_vision_connection_id"));
    EXPECT_TRUE(capture.contains("resolved=Some(\"x\")"));
}

}  // namespace
}  // namespace qvx::application::pipeline
