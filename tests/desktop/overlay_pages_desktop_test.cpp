// The overlay pages of the real program under Xvfb: the result pop-up of an
// overlay-mode run (its answer beside the cursor, shown as text, copied on a click,
// held by hovering and by its pause button, closed by its timer and by Escape, grown
// to its limit), the processing ring while the provider thinks, the paste-trigger
// overlay of a held result (countdown, Enter, cancel, expiry), and pictures of each
// overlay in two looks at two scales.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "desktop_harness.hpp"
#include "road_fixture.hpp"
#include "window_capture.hpp"

namespace qvx::desktop_test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kResult = "result-overlay";
constexpr const char* kRecording = "recording-overlay";
constexpr const char* kPasteTrigger = "paste-trigger-overlay";

class OverlayPagesTest : public ActionRoadTest {
protected:
    // Each test starts once all three overlay pages are up.
    void SetUp() override {
        ActionRoadTest::SetUp();
        if (HasFatalFailure()) return;
        wait_for_overlay_prewarm();
        if (HasFatalFailure()) return;
        for (const char* route : {kResult, kRecording, kPasteTrigger}) {
            ASSERT_TRUE(wait_until(
                [&] {
                    return in_page(route, "return document.readyState === 'complete' && !!document.querySelector("
                                          "'.overlay-box');") == true;
                },
                kStartupTimeout))
                << route << " did not load\n" << harness_.diagnostics();
        }
    }

    std::string page_text(const std::string& route, const std::string& testid) {
        json text = in_page(route, "const e = document.querySelector('[data-testid=\"" + testid +
                                       "\"]'); return e ? e.textContent : null;");
        return text.is_string() ? text.get<std::string>() : std::string();
    }

    // The one overlay window on screen once it is the one showing this route's page: a run shows
    // its processing ring first, whose window stays up until the answer comes.
    std::string overlay_showing(const char* route) {
        std::vector<std::string> overlays;
        EXPECT_TRUE(wait_until(
            [&] {
                for (const char* page : {kResult, kRecording, kPasteTrigger}) {
                    const bool shown = in_page(page, "return document.visibilityState;") == "visible";
                    if (shown != (std::string(page) == route)) return false;
                }
                return (overlays = harness_.overlay_windows()).size() == 1;
            },
            std::chrono::seconds(30)))
            << route << " is not the one overlay on screen\n" << harness_.diagnostics();
        return overlays.empty() ? std::string() : overlays[0];
    }

    std::size_t paste_triggers_shown() {
        const std::string log = harness_.log_text();
        std::size_t count = 0;
        for (auto at = log.find("Paste-trigger overlay shown"); at != std::string::npos;
             at = log.find("Paste-trigger overlay shown", at + 1))
            ++count;
        return count;
    }

    // Where an element of an overlay's page lies on the screen (the window's origin plus the element's box).
    std::pair<int, int> screen_centre_of(const std::string& window, const std::string& route,
                                         const std::string& selector) {
        auto g = harness_.window_geometry(window).value_or(WindowGeometry{});
        json box = in_page(route, "const r = document.querySelector('" + selector +
                                      "').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
        if (!box.is_array()) return {g.x + g.width / 2, g.y + g.height / 2};
        return {g.x + static_cast<int>(box[0].get<double>()), g.y + static_cast<int>(box[1].get<double>())};
    }
    // Puts the pointer on an element of an overlay's page and waits until the page has it under the
    // pointer (the window may still be moving into place when it maps: each try aims anew).
    bool point_at(const std::string& window, const std::string& route, const std::string& selector) {
        return wait_until(
            [&] {
                auto [x, y] = screen_centre_of(window, route, selector);
                pointer_to(x, y);
                return in_page(route, "const e = document.querySelector('" + selector +
                                          "'); return !!e && e.matches(':hover');") == true;
            },
            std::chrono::seconds(20));
    }
    // Clicks the element of an overlay's page once it is under the pointer.
    bool click_on(const std::string& window, const std::string& route, const std::string& selector) {
        if (!point_at(window, route, selector)) return false;
        harness_.run_tool({"xdotool", "click", "1"});
        return true;
    }

    void show_result(const std::string& text, int duration_secs) {
        auto shown = harness_.invoke("show_result_overlay",
                                     {{"text", text}, {"position", "cursor"}, {"durationSecs", duration_secs}});
        ASSERT_TRUE(shown.ok) << shown.value.dump() << harness_.diagnostics();
        ASSERT_TRUE(wait_until([&] { return page_text(kResult, "result-text") != ""; }, 20s)) << harness_.diagnostics();
    }

    // Runs the action on a selection in the text field and waits for the answer's pop-up.
    void run_on_selection(const std::string& selected) {
        ASSERT_TRUE(field_->set(selected));
        ASSERT_TRUE(activate_field());
        auto g = harness_.window_geometry(field_id()).value_or(WindowGeometry{});
        pointer_to(g.x + 40, g.y + 30);
        press_hotkey();
    }
};

TEST_F(OverlayPagesTest, AnOverlayRunShowsTheAnswerBesideTheCursorAsTextAndRunsNothingInIt) {
    const std::string answer =
        "**Bold** answer <img src=x onerror=\"window.__pwned=1\"> and\n<script>window.__pwned=2</script>";
    AnswerServer server(0ms, [&](int) { return answer; });
    set_up_action(server.endpoint(), "overlay", "immediate", {{"overlay_duration_secs", 0}});
    open_field();
    run_on_selection("show me the answer");

    const std::string popup = overlay_showing(kResult);
    ASSERT_FALSE(popup.empty());
    ASSERT_TRUE(wait_until([&] { return page_text(kResult, "result-text").find("answer") != std::string::npos; }, 20s))
        << harness_.diagnostics();
    // Beside the program the user works in (not over it), lined up with the pointer; that program keeps the focus.
    // The pop-up is sized to the answer and placed as it maps: wait until the window manager has it there.
    auto field = harness_.window_geometry(field_id()).value_or(WindowGeometry{});
    const int px = field.x + 40, py = field.y + 30;  // where run_on_selection put the pointer
    WindowGeometry g;
    bool apart = false, lined_up = false;
    EXPECT_TRUE(wait_until(
        [&] {
            g = harness_.window_geometry(popup).value_or(WindowGeometry{});
            apart = g.x >= field.x + field.width || g.x + g.width <= field.x || g.y >= field.y + field.height ||
                    g.y + g.height <= field.y;
            lined_up = (px >= g.x - 2 && px <= g.x + g.width) || (py >= g.y - 2 && py <= g.y + g.height);
            return g.width > 0 && apart && lined_up;
        },
        20s))
        << (apart ? "" : "the pop-up covers the field; ") << "pointer " << px << "," << py << " pop-up " << g.x
        << "," << g.y << " " << g.width << "x" << g.height;
    EXPECT_EQ(harness_.active_window(), field_id());

    // The markup is text; nothing of it became an element or ran.
    EXPECT_EQ(page_text(kResult, "result-text"),
              "Bold answer <img src=x onerror=\"window.__pwned=1\"> and<script>window.__pwned=2</script>");
    EXPECT_EQ(in_page(kResult, "return document.querySelectorAll('#result-overlay img, #result-overlay script').length;"),
              0);
    EXPECT_EQ(in_page(kResult, "return document.querySelector('#result-overlay strong').textContent;"), "Bold");
    EXPECT_EQ(in_page(kResult, "return typeof window.__pwned;"), "undefined");

    harness_.run_tool({"xdotool", "key", "Escape"});
    EXPECT_TRUE(no_overlay_within(20s)) << harness_.diagnostics();
    EXPECT_EQ(harness_.active_window(), field_id());
}

// The pop-up's figure is the run's own response time, on the hotkey road and from the panel: a provider
// that takes 1.2 s to answer gives a figure of at least 1.2 s, no more than the time from the start to
// the pop-up, and the one the run's history entry keeps.
TEST_F(OverlayPagesTest, ThePopUpShowsTheRunsOwnResponseTime) {
    constexpr auto kDelay = 1200ms;
    AnswerServer server(kDelay);
    set_up_action(server.endpoint(), "overlay", "immediate", {{"overlay_duration_secs", 0}});
    open_field();
    const auto check_run = [&](const std::string& road, const std::function<void()>& start, int call) {
        SCOPED_TRACE(road);
        const auto started = std::chrono::steady_clock::now();
        start();
        ASSERT_FALSE(overlay_showing(kResult).empty());
        ASSERT_TRUE(wait_until([&] { return page_text(kResult, "result-text") == AnswerServer::answer(call); }, 20s))
            << harness_.diagnostics();
        std::string line;
        ASSERT_TRUE(wait_until([&] { return (line = page_text(kResult, "result-tokens")).find("\u00a0s") != std::string::npos; },
                               20s))
            << line << harness_.diagnostics();
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // "5 + 4 = 9 tok · 1.3 s": the figure before the seconds' unit.
        const auto unit = line.rfind("\u00a0s");
        const auto from = line.find_last_not_of("0123456789.", unit - 1) + 1;
        const double shown = std::stod(line.substr(from, unit - from));
        EXPECT_GE(shown, 1.2) << line;
        EXPECT_LE(shown, waited + 0.05) << line;

        json kept;
        ASSERT_TRUE(wait_until(
            [&] {
                auto history = harness_.invoke("get_history");
                for (const auto& entry : history.value)
                    if (entry.value("output_preview", "") == AnswerServer::answer(call)) kept = entry["duration"];
                return kept.is_number();
            },
            20s));
        EXPECT_NEAR(shown, kept.get<double>(), 0.051) << line << " / history " << kept;
        ASSERT_TRUE(harness_.invoke("hide_result_overlay").ok);
        ASSERT_TRUE(no_overlay_within(10s));
    };
    check_run("hotkey", [&] { run_on_selection("time this run"); }, 1);
    check_run("panel",
              [&] {
                  ASSERT_TRUE(harness_.invoke("write_clipboard", {{"text", "time this run too"}}).ok);
                  auto ran = harness_.invoke("execute_action", {{"actionId", "default_rewrite"},
                                                                {"request", {{"execution_mode", "overlay"}}}});
                  ASSERT_TRUE(ran.ok) << ran.value.dump();
              },
              2);
}

TEST_F(OverlayPagesTest, AClickOnTheAnswerCopiesIt) {
    auto probe = harness_.invoke("write_clipboard", {{"text", "probe"}});
    if (!probe.ok && probe.value.dump().find("not found") != std::string::npos) {
        GTEST_SKIP() << "this build has no write_clipboard command, which the pop-up copies through";
    }
    AnswerServer server;
    set_up_action(server.endpoint(), "overlay", "immediate", {{"overlay_duration_secs", 0}});
    open_field();
    run_on_selection("copy me");
    const std::string popup = overlay_showing(kResult);
    ASSERT_TRUE(wait_until([&] { return page_text(kResult, "result-text") == AnswerServer::answer(1); }, 20s));

    ASSERT_TRUE(click_on(popup, kResult, "[data-testid=\"result-text\"]")) << harness_.diagnostics();
    EXPECT_TRUE(wait_until([&] { return clipboard_as("UTF8_STRING") == AnswerServer::answer(1); }, 20s))
        << harness_.diagnostics();
    EXPECT_TRUE(wait_until([&] { return page_text(kResult, "result-hint") == "Copied!"; }, 10s));
}

TEST_F(OverlayPagesTest, HoverAndThePauseButtonHoldTheTimerWhichOtherwiseClosesThePopUp) {
    // Every placement keeps the pop-up 20 px inside the work area: the corner is never under it.
    const auto pointer_in_corner = [&] { pointer_to(5, 5); };
    const auto past = [&](std::chrono::seconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        wait_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + 5s);
    };

    // Untouched, it closes when its time is up.
    pointer_in_corner();
    show_result("closes by itself", 2);
    EXPECT_TRUE(no_overlay_within(30s)) << harness_.diagnostics();

    // Hovered, it stays past its duration; once the pointer leaves, the rest of its time runs out.
    show_result("held while hovered", 10);
    std::string popup = the_overlay();
    ASSERT_TRUE(point_at(popup, kResult, "[data-testid=\"result-overlay\"]")) << harness_.diagnostics();
    past(12s);
    EXPECT_EQ(harness_.overlay_windows().size(), 1u) << "the pop-up closed while the pointer was on it";
    EXPECT_NE(page_text(kResult, "result-countdown"), "");
    pointer_in_corner();
    EXPECT_TRUE(no_overlay_within(30s)) << harness_.diagnostics();

    // Paused with its button, it stays with the pointer away until closed.
    show_result("paused with the button", 10);
    popup = the_overlay();
    ASSERT_TRUE(click_on(popup, kResult, "[data-testid=\"result-pause\"]")) << harness_.diagnostics();
    pointer_in_corner();
    ASSERT_TRUE(wait_until(
        [&] { return in_page(kResult, "return document.querySelector('[data-testid=\"result-pause\"]')"
                                      ".getAttribute('aria-pressed');") == "true"; },
        10s));
    past(12s);
    EXPECT_EQ(harness_.overlay_windows().size(), 1u) << "the paused pop-up closed";
    ASSERT_TRUE(click_on(popup, kResult, "[data-testid=\"result-close\"]"));
    EXPECT_TRUE(no_overlay_within(20s)) << harness_.diagnostics();
}

TEST_F(OverlayPagesTest, ALongAnswerGrowsThePopUpToItsLimitAndScrollsBeyondIt) {
    ASSERT_TRUE(wait_until([&] { return harness_.page_visibility() == "visible"; }, kStartupTimeout));
    pointer_to(300, 100);
    // Fourteen lines of wide letters: each fits one line of the size estimate, but wraps on screen.
    std::string text;
    for (int i = 0; i < 14; ++i) text += "WWWWWWWWW WWWWWWWWW WWWWWWWWW WWWWWWWWW WWWWWWWWW WWW" + std::to_string(i) + "\n";
    show_result(text, 0);
    const std::string popup = the_overlay();
    const int estimated = static_cast<int>((48 + 20 * 15) * 1.4 + 0.5);  // fifteen lines, scale 1.4
    const int limit = static_cast<int>(400 * 1.4 + 0.5);
    WindowGeometry g;
    EXPECT_TRUE(wait_until(
        [&] {
            g = harness_.window_geometry(popup).value_or(WindowGeometry{});
            return g.height == limit;
        },
        20s))
        << "height " << g.height << ", estimated " << estimated;
    EXPECT_GT(limit, estimated);
    json scroll = in_page(kResult, "const b = document.querySelector('[data-testid=\"result-body\"]'); b.scrollTop = 1e6;"
                                   "return [b.scrollHeight, b.clientHeight, b.scrollTop];");
    ASSERT_TRUE(scroll.is_array()) << scroll.dump();
    EXPECT_GT(scroll[0].get<double>(), scroll[1].get<double>());
    EXPECT_GT(scroll[2].get<double>(), 0);
    ASSERT_TRUE(harness_.invoke("close_result_overlay").ok);
}

TEST_F(OverlayPagesTest, TheProcessingRingShowsWhileTheProviderThinksAndGoesWithTheAnswer) {
    AnswerServer server;
    server.hold_replies();
    set_up_action(server.endpoint(), "overlay", "immediate", {{"overlay_duration_secs", 0}});
    open_field();
    run_on_selection("think about it");

    ASSERT_TRUE(wait_until([&] { return server.calls() == 1; }, 30s)) << harness_.diagnostics();
    const std::string box = the_overlay();
    EXPECT_TRUE(wait_until(
        [&] { return in_page(kRecording, "return document.querySelector('[data-testid=\"processing-ring\"]') !== null;") ==
                     true; },
        20s))
        << harness_.diagnostics();
    EXPECT_EQ(harness_.window_geometry(box).value_or(WindowGeometry{}).width, 196);  // 140 at scale 1.4
    EXPECT_EQ(server.answered(), 0);

    server.release_replies();
    ASSERT_TRUE(wait_until([&] { return page_text(kResult, "result-text") == AnswerServer::answer(1); }, 30s))
        << harness_.diagnostics();
    std::vector<std::string> overlays;
    EXPECT_TRUE(wait_until(
        [&] {
            overlays = harness_.overlay_windows();
            return overlays.size() == 1 && harness_.window_geometry(overlays[0]).value_or(WindowGeometry{}).width != 196;
        },
        20s));
    harness_.run_tool({"xdotool", "key", "Escape"});
    EXPECT_TRUE(no_overlay_within(20s));
}

TEST_F(OverlayPagesTest, AHeldResultCountsDownPastesOnEnterCancelsAndExpiresBackToTheUsersClipboard) {
    AnswerServer server;
    set_up_action(server.endpoint(), "paste", "wait_for_enter");
    open_field();

    // Enter in the target program pastes; the overlay goes and the earlier clipboard comes back.
    user_copies("earlier copy", "UTF8_STRING");
    run_on_selection("paste here on enter");
    the_overlay();
    ASSERT_TRUE(wait_until([&] { return page_text(kPasteTrigger, "paste-trigger-message") == "Press Enter to paste"; },
                           20s))
        << harness_.diagnostics();
    const int first = std::atoi(page_text(kPasteTrigger, "paste-trigger-remaining").c_str());
    EXPECT_GT(first, 0);
    EXPECT_LE(first, 30);
    EXPECT_TRUE(wait_until(
        [&] { return std::atoi(page_text(kPasteTrigger, "paste-trigger-remaining").c_str()) < first; }, 10s));
    EXPECT_EQ(field_->text(), "paste here on enter");
    harness_.run_tool({"xdotool", "key", "Return"});
    EXPECT_TRUE(wait_until([&] { return field_->text() == AnswerServer::answer(1); }, 20s))
        << "the field holds '" << field_->text().value_or("?") << "'\n" << harness_.diagnostics();
    EXPECT_TRUE(no_overlay_within(20s));
    EXPECT_TRUE(wait_until([&] { return clipboard_as("UTF8_STRING") == "earlier copy"; }, 10s));

    // The overlay's cancel button gives the result up: nothing pasted, the clipboard back.
    user_copies("copy before the cancel", "UTF8_STRING");
    run_on_selection("cancel this one");
    // The processing ring's window comes first, and the hidden trigger page still holds the
    // last run's message: wait for this run's trigger to be shown.
    ASSERT_TRUE(wait_until([&] { return paste_triggers_shown() == 2; }, 30s)) << harness_.diagnostics();
    ASSERT_TRUE(wait_until([&] { return page_text(kPasteTrigger, "paste-trigger-message") != ""; }, 20s));
    in_page(kPasteTrigger, "document.querySelector('[data-testid=\"paste-trigger-cancel\"]').click(); return true;");
    EXPECT_TRUE(no_overlay_within(20s)) << harness_.diagnostics();
    EXPECT_TRUE(wait_until([&] { return clipboard_as("UTF8_STRING") == "copy before the cancel"; }, 10s));
    EXPECT_EQ(field_->text(), "cancel this one");

    // Left alone, the countdown runs out: the overlay goes and the user's clipboard comes back.
    user_copies("copy before the wait", "UTF8_STRING");
    run_on_selection("let it expire");
    the_overlay();
    EXPECT_TRUE(wait_until(
        [&] { return harness_.log_text().find("countdown expired") != std::string::npos; }, 60s))
        << harness_.diagnostics();
    EXPECT_TRUE(wait_until(
        [&] {
            auto overlays = harness_.overlay_windows();
            // The "Paste expired" notice may stand in the result pop-up meanwhile.
            return overlays.empty() || page_text(kPasteTrigger, "paste-trigger-message").empty();
        },
        20s));
    EXPECT_TRUE(wait_until([&] { return clipboard_as("UTF8_STRING") == "copy before the wait"; }, 10s));
    EXPECT_EQ(field_->text(), "let it expire");
}

TEST_F(OverlayPagesTest, AShortAnswerKeepsItsHintOnOneLineAndNoTooltipCoversItsCountdown) {
    AnswerServer server;
    set_up_action(server.endpoint(), "overlay");
    for (double scale : {1.0, 1.5}) {
        SCOPED_TRACE(scale);
        patch({{"result_overlay_scale", scale}});
        pointer_to(300, 300);
        show_result("Done.", 30);
        the_overlay();
        ASSERT_TRUE(wait_until([&] { return page_text(kResult, "result-countdown") != ""; }, 10s));
        // "Click to copy" on one line, the footer within the pop-up.
        EXPECT_EQ(in_page(kResult, "const h = document.querySelector('[data-testid=\"result-hint\"]');"
                                   "const r = document.createRange(); r.selectNodeContents(h);"
                                   "return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;"),
                  1);
        EXPECT_EQ(in_page(kResult, "const f = document.querySelector('.footer');"
                                   "return f.scrollWidth <= f.clientWidth + 1;"),
                  true);
        // Nothing in the pop-up carries a tooltip that would open over its own countdown and buttons.
        EXPECT_EQ(in_page(kResult, "return [...document.querySelectorAll('.overlay-box [title]')]"
                                   ".filter((e) => !e.closest('.footer')).length;"),
                  0);
        ASSERT_TRUE(harness_.invoke("hide_result_overlay").ok);
        ASSERT_TRUE(no_overlay_within(10s));
    }
}

// ---------------------------------------------------------------- pictures

fs::path picture_dir() {
    const char* dir = std::getenv("QVX_SCREENSHOT_DIR");
    fs::path path = dir && *dir ? fs::path(dir) : fs::current_path() / "overlay-screenshots";
    fs::create_directories(path);
    return path;
}

TEST_F(OverlayPagesTest, PicturesOfEachOverlayInTwoLooksAtTwoScales) {
    AnswerServer server;
    set_up_action(server.endpoint(), "paste", "wait_for_enter");
    open_field();
    auto presets = harness_.invoke("get_theme_presets");
    ASSERT_TRUE(presets.ok) << presets.value.dump();
    const fs::path dir = picture_dir();
    const std::string sample =
        "## Summary\n\nThe **quick** brown fox *jumps* over the `lazy` dog.\n\n- first point\n- second point with "
        "[a link](https://example.com)\n\n```\nlet answer = 42;\n```";

    for (const std::string preset : {"aurora", "paper"}) {
        const json look = theme_look(presets.value, preset);
        ASSERT_TRUE(look.is_object()) << preset;
        for (double scale : {1.0, 1.5}) {
            SCOPED_TRACE(preset + " at " + std::to_string(scale));
            patch({{"app", look}, {"result_overlay_scale", scale}, {"recording_overlay_scale", scale}});
            const std::string tag = preset + "-" + (scale == 1.0 ? "1.0" : "1.5");
            auto capture = [&](const std::string& window, const std::string& name) {
                // The page paints the payload (fonts and all) after the window got its size: the
                // picture is taken once two in a row are the same.
                wait_until([&] { return in_page(name, "return document.fonts.status;") == "loaded"; }, 10s);
                in_page(name, "document.getAnimations().forEach((a) => a.pause()); return true;");  // the ring stands still
                const fs::path file = dir / (name + "-" + tag + ".png");
                const auto shot = capture_settled_window_png(harness_.display(), std::stoul(window), file, 15s);
                EXPECT_TRUE(shot.settled) << name << " did not settle (" << shot.picture.distinct_colours << " colours)";
            };

            pointer_to(200, 200);
            show_result(sample, 0);
            capture(the_overlay(), kResult);
            ASSERT_TRUE(harness_.invoke("hide_result_overlay").ok);
            ASSERT_TRUE(no_overlay_within(10s));

            server.hold_replies();
            run_on_selection("a picture of " + tag);
            const std::string ring = the_overlay();
            ASSERT_TRUE(wait_until([&] { return in_page(kRecording, "return document.querySelector("
                                                                    "'[data-testid=\"processing-ring\"]') !== null;") == true; },
                                   20s));
            capture(ring, kRecording);
            server.release_replies();
            ASSERT_TRUE(wait_until([&] { return page_text(kPasteTrigger, "paste-trigger-message") != ""; }, 30s))
                << harness_.diagnostics();
            capture(overlay_showing(kPasteTrigger), kPasteTrigger);
            harness_.run_tool({"xdotool", "key", "Escape"});
            ASSERT_TRUE(no_overlay_within(20s)) << harness_.diagnostics();
        }
    }
    std::printf("[pictures] written to %s\n", dir.c_str());
}

}  // namespace
}  // namespace qvx::desktop_test
