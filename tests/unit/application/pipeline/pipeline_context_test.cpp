/*
 * Checks that a pipeline context built from the application state works on the same stores as that
 * state, and that cancellation depends on when the context was built. A second test records the
 * overlay hooks that a panel guard calls when it is created, disarmed and destroyed. The cancel
 * generation and the hooks are set through free functions and outlive a single object, so the
 * order of the steps matters in both tests.
 */
#include <gtest/gtest.h>

#include "application/action_orchestrator/panel_overlay_guard.hpp"
#include "application/pipeline/pipeline_context.hpp"
#include "application/pipeline/text_pipeline.hpp"
#include "application/providers/provider_presets.hpp"
#include "infrastructure/catalogs/connection_store.hpp"
#include "state/app_state.hpp"
#include "support/locale_test_support.hpp"

namespace qvx::application::pipeline {
namespace {

TEST(PipelineContext, SharesTheStoresOfTheApplicationState) {
    test::EnglishLocaleGuard english;
    state::AppState app_state;
    // These slots are filled by hand, while the clipboard is deliberately left unset for the run
    // further down.
    app_state.connection_catalog = infrastructure::catalogs::make_connection_catalog_slot();
    app_state.provider_registry = providers::make_provider_registry_slot(providers::ProviderRegistry{});
    app_state.api_call_counter = infrastructure::catalogs::make_api_call_counter_slot({});
    auto context = pipeline_context_from_state(app_state);
    EXPECT_EQ(context.settings, app_state.settings);
    EXPECT_EQ(context.connection_catalog, app_state.connection_catalog);
    EXPECT_EQ(context.strip_phrases, app_state.strip_phrases);
    // A change made after the context was built is seen through it.
    (*app_state.connection_catalog->lock())->connections.push_back({});
    EXPECT_EQ((*context.connection_catalog->lock())->connections.size(), 1u);
    // An unfilled clipboard reads as busy instead of crashing the run.
    domain::ActionDefinition action;
    action.mode = domain::ActionMode::LocalTransform;
    // The busy clipboard is reported even for a local transform, which calls no provider.
    auto run = run_text_pipeline(std::nullopt, context, action);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, domain::ActionErrorKind::ClipboardBusy);

    // An empty result means the attempt may go ahead.
    EXPECT_FALSE(check_cancelled_before_attempt(context, "pipeline/audio", 1, 3));
    // Raising the generation cancels contexts that already exist. The old context now reports
    // cancellation, while one built afterwards from the same state starts with the new generation
    // and is not cancelled.
    action_orchestrator::raise_cancel_generation();
    auto cancelled = check_cancelled_before_attempt(context, "pipeline/audio", 1, 3);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->message, "Processing cancelled.");
    EXPECT_FALSE(check_cancelled_before_attempt(pipeline_context_from_state(app_state), "pipeline/audio", 1, 3));
}

TEST(PanelOverlayGuard, HidesOnlyWhatItShowedWhileActive) {
    using action_orchestrator::PanelOverlayGuard;
    // The hooks hold this vector by reference, so they are replaced with empty ones before the
    // test returns.
    std::vector<std::string> calls;
    action_orchestrator::set_panel_overlay_hooks(
        {[&](state::AppHandle&) { calls.push_back("show"); }, [&](state::AppHandle&) { calls.push_back("hide"); },
         [&](state::AppHandle&) { calls.push_back("arm"); }, [&](state::AppHandle&) { calls.push_back("off"); }});
    auto app = std::make_shared<state::AppHandle>();
    { auto guard = PanelOverlayGuard::show(app, false); }
    {
        auto guard = PanelOverlayGuard::show(app, true);
        // A disarmed guard leaves the overlay alone when it goes out of scope, so this block adds
        // "show" without "hide".
        guard.disarm();
    }
    { auto guard = PanelOverlayGuard::show(app, true); }
    action_orchestrator::set_panel_overlay_hooks({});
    // The guard made with false accounts for "arm" and "off", the disarmed one for the first
    // "show", and the last one for "show" followed by "hide".
    EXPECT_EQ(calls, (std::vector<std::string>{"arm", "off", "show", "show", "hide"}));
}

}  // namespace
}  // namespace qvx::application::pipeline
