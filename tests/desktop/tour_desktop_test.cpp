// The guided tours in the real program: a new user completes the set-up wizard and is shown the
// post-wizard tour; it is still due after a restart; its Start Tour button starts the panel tour,
// which the keys walk through without reaching the page behind, and Escape closes it. Every card
// lies whole inside the window, as the X server shows it.
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "answer_server.hpp"
#include "desktop_harness.hpp"
#include "page_driver.hpp"
#include "window_capture.hpp"

namespace qvx::desktop_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// What keeps the open card from being read whole: outside the window, content scrolled away,
// a control sticking out of it, a text cut.
constexpr const char* kTourCardProblems = R"JS(
const out = [];
const card = document.querySelector('#tour-card');
if (!card) return ['no card'];
const r = card.getBoundingClientRect();
if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight)
  out.push(`card outside the window: ${r.left},${r.top} to ${r.right},${r.bottom} in ${innerWidth}x${innerHeight}`);
if (card.scrollHeight > card.clientHeight + 1) out.push(`card content scrolls: ${card.scrollHeight} > ${card.clientHeight}`);
for (const e of card.querySelectorAll('*')) {
  const b = e.getBoundingClientRect();
  if (b.width === 0 || b.height === 0) continue;
  if (b.left < r.left - 1 || b.right > r.right + 1 || b.bottom > r.bottom + 1)
    out.push('sticks out: ' + (e.id || e.textContent.trim().slice(0, 40)));
  const s = getComputedStyle(e);
  if (s.overflowX !== 'visible' && e.scrollWidth > e.clientWidth + 1) out.push('cut: ' + e.textContent.trim().slice(0, 40));
}
return out;)JS";

bool tour_page_ready(DesktopHarness& h) {
    try {
        return h.execute("var w = document.querySelector('.window'); return !!w && w.dataset.ready === 'true';") == true;
    } catch (const std::exception&) {
        return false;
    }
}

json tour_setting(DesktopHarness& h) {
    auto reply = h.invoke("get_settings");
    return reply.ok ? reply.value.value("post_wizard_tour_pending", json()) : json();
}

class TourDesktopTest : public ::testing::Test {
protected:
    // The program's start-up under the driver is not what this test looks at: a start that does not
    // come up (the driver's session lost on a loaded machine) is tried once more, with its logs shown.
    static void start_tour_harness(DesktopHarness& h) {
        try {
            h.start();
            return;
        } catch (const std::exception& e) {
            std::cerr << "start-up did not come up, trying once more: " << e.what() << "\n" << h.diagnostics();
        }
        h.stop();
        h.start();
    }

    static HarnessOptions options(const fs::path& kept = {}) {
        HarnessOptions o{.session_bus = true, .keyring = true};
        if (!kept.empty()) {
            o.prepare_home = [kept](const fs::path& home) { fs::copy(kept, home / ".quorvalentix", fs::copy_options::recursive); };
        }
        return o;
    }

    static fs::path screenshot_dir() {
        if (const char* env = std::getenv("QVX_SCREENSHOT_DIR"); env && *env) return env;
        return fs::read_symlink("/proc/self/exe").parent_path() / "screenshots";
    }

    // The open card, pictured from the X server: whole inside the window and inside the picture.
    static void expect_card_whole(DesktopHarness& h, const std::string& name) {
        PageDriver page(h);
        ASSERT_TRUE(wait_until([&] { return page.exists("#tour-card"); }, 15s)) << name;
        // Let the card settle in its place: two animation frames.
        h.execute_async("const done = arguments[arguments.length - 1];"
                        "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        EXPECT_EQ(page.js(kTourCardProblems), json::array()) << name;
        const auto window = h.wait_for_window("^Quorvalentix$");
        ASSERT_TRUE(window) << name;
        fs::create_directories(screenshot_dir());
        const WindowPicture picture =
            capture_window_png(h.display(), std::stoul(*window), screenshot_dir() / ("tour_" + name + ".png"));
        const json card = page.js(
            "const r = document.querySelector('#tour-card').getBoundingClientRect();"
            "return [r.right * devicePixelRatio, r.bottom * devicePixelRatio];");
        EXPECT_LE(card[0].get<double>(), picture.width + 0.5) << name;
        EXPECT_LE(card[1].get<double>(), picture.height + 0.5) << name;
    }

    // Real key presses in the main window, as the user makes them.
    static void press(DesktopHarness& h, const std::string& key) {
        const auto window = h.wait_for_window("^Quorvalentix$");
        ASSERT_TRUE(window);
        ASSERT_TRUE(h.activate_window(*window));
        h.run_tool({"xdotool", "key", "--clearmodifiers", key});
    }

    static std::string step_of(DesktopHarness& h) {
        auto v = h.execute("const t = document.querySelector('#tour'); return t ? t.dataset.tour + ':' + t.dataset.step : '';");
        return v.is_string() ? v.get<std::string>() : "";
    }

    static void complete_wizard(DesktopHarness& h, const AnswerServer& server) {
        PageDriver page(h);
        ASSERT_TRUE(page.wait_for("#setup-wizard", 30s)) << h.diagnostics();
        if (page.exists("#setup-wizard[data-step='language']")) {
            ASSERT_TRUE(page.click_when_ready("#wizard-lang-no"));
        }
        ASSERT_TRUE(page.click_when_ready("#setup-wizard[data-step='welcome'] #wizard-yes"));
        ASSERT_TRUE(page.click_when_ready("#setup-wizard [data-provider='openai-compat-local']"));
        ASSERT_TRUE(page.wait_for("#setup-wizard[data-step='form'] #wizard-endpoint"));
        ASSERT_TRUE(page.type("#wizard-endpoint", server.endpoint()));
        ASSERT_TRUE(page.type("#wizard-key", kLoopbackKey));
        ASSERT_TRUE(page.click_when_ready("#wizard-test-save"));
        ASSERT_TRUE(page.wait_for("#setup-wizard[data-step='outcome']", 30s)) << page.text("#setup-wizard");
        ASSERT_TRUE(page.click_when_ready("#wizard-done"));
        // The audio offer and the defaults step come only when there is something to choose.
        ASSERT_TRUE(wait_until(
            [&] {
                page.click("#setup-wizard[data-step='audio_offer'] #wizard-audio-no");
                page.click("#setup-wizard[data-step='defaults'] #wizard-defaults-done");
                return !page.exists("#setup-wizard");
            },
            30s))
            << page.text("#setup-wizard");
    }
};

TEST_F(TourDesktopTest, PostWizardTourStaysDueOverARestartAndLeadsIntoThePanelTourTheKeysWalk) {
    AnswerServer server;
    const fs::path kept = fs::temp_directory_path() / ("qvx-tour-restart-" + std::to_string(::getpid()));
    fs::remove_all(kept);
    {
        DesktopHarness first(options());
        ASSERT_NO_THROW(start_tour_harness(first)) << first.diagnostics();
        ASSERT_TRUE(wait_until([&] { return tour_page_ready(first); }, 30s)) << first.diagnostics();
        complete_wizard(first, server);
        if (HasFatalFailure()) {
            std::cerr << first.diagnostics();
            return;
        }
        PageDriver page(first);
        ASSERT_TRUE(wait_until([&] { return step_of(first) == "post_wizard:0"; }, 30s)) << page.text("body");
        EXPECT_EQ(page.text("#tour-title"), "You’re All Set!");
        EXPECT_EQ(page.text("#tour-start"), "Start Tour");
        // It points at the Help button of the panel.
        EXPECT_TRUE(wait_until([&] { return page.exists("#panel-help[data-tour-target]"); }, 15s)) << page.text("#panel");
        EXPECT_EQ(tour_setting(first), true);
        expect_card_whole(first, "post_wizard");
        EXPECT_EQ(first.sanitizer_report(), "");
        // The program ends with the tour still open: the next start shows it again.
        fs::copy(first.home() / ".quorvalentix", kept, fs::copy_options::recursive);
        first.stop();
    }

    DesktopHarness h(options(kept));
    ASSERT_NO_THROW(start_tour_harness(h)) << h.diagnostics();
    fs::remove_all(kept);
    ASSERT_TRUE(wait_until([&] { return tour_page_ready(h); }, 30s)) << h.diagnostics();
    PageDriver page(h);
    ASSERT_TRUE(wait_until([&] { return step_of(h) == "post_wizard:0"; }, 30s)) << page.text("body");
    EXPECT_FALSE(page.exists("#setup-wizard"));

    // A question typed in the instruction field, which Enter would send.
    ASSERT_TRUE(page.click_when_ready("#tour-start"));
    ASSERT_TRUE(wait_until([&] { return step_of(h) == "panel:0"; }, 15s)) << page.text("#tour");
    EXPECT_TRUE(wait_until([&] { return tour_setting(h) == false; }, 15s));
    ASSERT_TRUE(page.js("const f = document.querySelector('#panel-instruction'); f.value = 'what is the time?';"
                        "f.dispatchEvent(new Event('input', { bubbles: true })); f.focus(); return true;") == true);
    const std::size_t sent = server.bodies().size();

    // Enter and → go on, ← goes back; every step's card is whole.
    expect_card_whole(h, "panel_0");
    press(h, "Return");
    ASSERT_TRUE(wait_until([&] { return step_of(h) == "panel:1"; }, 15s)) << step_of(h);
    press(h, "Left");
    ASSERT_TRUE(wait_until([&] { return step_of(h) == "panel:0"; }, 15s)) << step_of(h);
    for (int step = 1; step < 13; ++step) {
        press(h, step % 2 ? "Right" : "Return");
        ASSERT_TRUE(wait_until([&] { return step_of(h) == "panel:" + std::to_string(step); }, 15s)) << step_of(h);
        expect_card_whole(h, "panel_" + std::to_string(step));
    }
    EXPECT_EQ(page.text("#tour-title"), "That’s the Panel!");
    EXPECT_EQ(page.text("#tour-to-settings"), "Jump to Settings Tour");
    EXPECT_FALSE(page.exists("#tour-next"));
    press(h, "Escape");
    EXPECT_TRUE(wait_until([&] { return !page.exists("#tour"); }, 15s)) << step_of(h);

    // None of those keys reached the panel: the question was not sent and is still there.
    EXPECT_EQ(server.bodies().size(), sent);
    EXPECT_EQ(page.js("return document.querySelector('#panel-instruction').value;"), "what is the time?");
    EXPECT_EQ(page.js("return document.querySelector('#panel').dataset.executing;"), "false");
    EXPECT_EQ(tour_setting(h), false);
    EXPECT_EQ(h.sanitizer_report(), "");
    if (HasFailure()) std::cerr << h.diagnostics();
    h.stop();
}

}  // namespace
}  // namespace qvx::desktop_test
