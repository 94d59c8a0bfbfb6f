#pragma once
// Drives the main window's page the way a user does: clicks, typing into fields, and
// waiting for what the page shows.
#include <chrono>
#include <string>

#include "desktop_harness.hpp"

namespace qvx::desktop_test {

// A script listing the visible texts and labels (placeholder, title, aria-label) of a page
// that are still locale keys rather than their texts: "prefix.name" for one of the
// `prefixes`, given as a regular expression alternation ("label|tab|hint").
inline std::string raw_keys_script(const std::string& prefixes) {
    return "const re = /^(" + prefixes + R"JS()\.[A-Za-z0-9_.]+$/;
const bad = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
while (walker.nextNode()) {
  const s = walker.currentNode.textContent.trim();
  if (re.test(s)) bad.push(s);
}
for (const e of document.querySelectorAll('[placeholder],[title],[aria-label]'))
  for (const a of ['placeholder', 'title', 'aria-label']) {
    const v = (e.getAttribute(a) || '').trim();
    if (re.test(v)) bad.push(a + '=' + v);
  }
return bad;)JS";
}

// An asynchronous script that answers once the page's running transitions and animations
// that end have ended (an endless spinner is left running) and two frames have been drawn
// since: what a picture of the page should show.
inline constexpr const char* kPaintedScript = R"JS(const done = arguments[arguments.length - 1];
const ending = document.getAnimations().filter((a) => a.playState === 'running' &&
  Number.isFinite(a.effect ? a.effect.getComputedTiming().endTime : Infinity));
Promise.all(ending.map((a) => a.finished.catch(() => null))).then(() =>
  requestAnimationFrame(() => requestAnimationFrame(() => done(true))));)JS";

class PageDriver {
public:
    explicit PageDriver(DesktopHarness& harness) : harness_(harness) {}

    nlohmann::json js(const std::string& script, const nlohmann::json& args = nlohmann::json::array()) {
        return harness_.execute(script, args);
    }
    // True when the selector matched an enabled element and it was clicked.
    bool click(const std::string& selector) {
        return js(R"JS(const e = document.querySelector(arguments[0]);
if (!e || e.disabled) return false;
e.click();
return true;)JS",
                  nlohmann::json::array({selector})) == true;
    }
    // The value, then input and change events, as typing and leaving the field make them.
    bool type(const std::string& selector, const std::string& value) {
        return js(R"JS(const e = document.querySelector(arguments[0]);
if (!e) return false;
e.focus();
e.value = arguments[1];
e.dispatchEvent(new Event('input', { bubbles: true }));
e.dispatchEvent(new Event('change', { bubbles: true }));
return true;)JS",
                  nlohmann::json::array({selector, value})) == true;
    }
    std::string text(const std::string& selector) {
        auto value = js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                        nlohmann::json::array({selector}));
        return value.is_string() ? value.get<std::string>() : std::string();
    }
    bool exists(const std::string& selector) {
        return js("return document.querySelector(arguments[0]) !== null;", nlohmann::json::array({selector})) == true;
    }
    bool wait_for(const std::string& selector, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        return wait_until([&] { return exists(selector); }, timeout);
    }
    // Clicks once the element is there and enabled; false at the timeout.
    bool click_when_ready(const std::string& selector, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        return wait_until([&] { return click(selector); }, timeout);
    }

private:
    DesktopHarness& harness_;
};

}  // namespace qvx::desktop_test
