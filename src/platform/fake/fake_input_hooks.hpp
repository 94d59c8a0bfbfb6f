#pragma once
// In-memory input hooks for tests: the test plays key and button events on its
// own thread; the fake records which presses and releases were swallowed and
// what the grabbing form holds, and can play another program holding a chord.
#include <mutex>
#include <optional>
#include <vector>

#include "platform/input_hooks.hpp"

namespace qvx::platform::fake {

class FakeInputHooks final : public InputHooks {
public:
    Result<void> start(CaptureForm form, InputHandlers handlers) override;
    void stop() override;
    std::vector<GrabChord> refresh_grabs() override;

    // ---- the user's side, for tests ----
    // Plays a press (and, for press_and_release, its release); true when swallowed.
    // A press is swallowed only in the grabbing form and only for a grabbed chord.
    bool press(const std::string& name, ModifierMask held = 0, bool simulated = false);
    bool release(const std::string& name, ModifierMask held = 0, bool simulated = false);
    bool press_and_release(const std::string& name, ModifierMask held = 0);
    void press_modifier(const std::string& name, ModifierMask held = 0);
    void release_modifier(const std::string& name, ModifierMask held = 0);
    void click(MouseButton button, ModifierMask held = 0);
    // The chord counts as held by another program from the next grab on.
    void hold_elsewhere(GrabChord chord);
    // Plays a keymap change: the backend grabs again and reports what was refused.
    void keymap_changed();

    bool running();
    std::optional<CaptureForm> form();
    std::vector<GrabChord> grabbed();
    int starts();
    // Every event the program in front would not see: "press v", "release enter".
    std::vector<std::string> swallowed();

private:
    std::vector<GrabChord> grab_locked();
    InputHandlers handlers_copy();

    std::mutex mutex_;
    bool running_ = false;
    std::optional<CaptureForm> form_;
    InputHandlers handlers_;
    std::vector<GrabChord> grabbed_;
    std::vector<GrabChord> elsewhere_;
    std::vector<std::string> swallowed_;
    int starts_ = 0;
};

}  // namespace qvx::platform::fake
