/*
 * Plays input events into the handlers given to start and works out which ones would be swallowed.
 * Event methods copy the handlers under the mutex and call them with it released, so a handler may
 * call back into this object. The grab_set handler is the exception: grab_locked runs it with the
 * mutex held, so it must not call methods here. Grabs are taken by refresh_grabs, by
 * keymap_changed and after a handled press, not by start itself.
 */
#include "platform/fake/fake_input_hooks.hpp"

#include <algorithm>

namespace qvx::platform::fake {

Result<void> FakeInputHooks::start(CaptureForm form, InputHandlers handlers) {
    std::lock_guard lock(mutex_);
    running_ = true;
    form_ = form;
    handlers_ = std::move(handlers);
    ++starts_;
    return ok();
}

// Dropping the handlers makes later events do nothing; the form, the start count, the swallowed
// log and the chords held elsewhere are kept.
void FakeInputHooks::stop() {
    std::lock_guard lock(mutex_);
    running_ = false;
    handlers_ = {};
    grabbed_.clear();
}

// The caller must hold mutex_. Rebuilds grabbed_ from scratch and returns the refused chords: if
// the handler wants A and B and B is held elsewhere, grabbed_ becomes A and the result is B. When
// stopped, or without a grab_set handler, both end up empty.
std::vector<GrabChord> FakeInputHooks::grab_locked() {
    std::vector<GrabChord> taken;
    grabbed_.clear();
    if (!running_ || !handlers_.grab_set) return taken;
    for (auto& chord : handlers_.grab_set()) {
        if (std::find(elsewhere_.begin(), elsewhere_.end(), chord) != elsewhere_.end()) {
            taken.push_back(chord);
        } else {
            grabbed_.push_back(chord);
        }
    }
    return taken;
}

std::vector<GrabChord> FakeInputHooks::refresh_grabs() {
    std::lock_guard lock(mutex_);
    return grab_locked();
}

InputHandlers FakeInputHooks::handlers_copy() {
    std::lock_guard lock(mutex_);
    // Empty handlers stand for the stopped state, so callers need only test the handler they want.
    return running_ ? handlers_ : InputHandlers{};
}

bool FakeInputHooks::press(const std::string& name, ModifierMask held, bool simulated) {
    auto handlers = handlers_copy();
    if (!handlers.key_press) return false;
    KeyInput key{name, false, held, simulated};
    // The grab in place when the key went down decides, even if the handler lets it go.
    bool was_grabbed = false;
    {
        std::lock_guard lock(mutex_);
        was_grabbed = std::find(grabbed_.begin(), grabbed_.end(), GrabChord{name, held}) != grabbed_.end();
    }
    // Runs without the lock, since the handler may refresh the grabs or stop the hooks; that is
    // also why running_ is read again below.
    const bool consumed = handlers.key_press(key);
    std::lock_guard lock(mutex_);
    // The backend takes the grab set again after every press, as the real one does.
    if (running_) grab_locked();
    // Both are needed: a handler can claim a chord that was not grabbed, and the program in front
    // would still get it.
    if (consumed && was_grabbed) {
        swallowed_.push_back("press " + name);
        return true;
    }
    return false;
}

bool FakeInputHooks::release(const std::string& name, ModifierMask held, bool simulated) {
    auto handlers = handlers_copy();
    if (!handlers.key_release) return false;
    const bool swallow = handlers.key_release(KeyInput{name, false, held, simulated});
    std::lock_guard lock(mutex_);
    // Unlike a press, a release is not matched against grabbed_; the handler's answer and the
    // grabbing form decide.
    if (swallow && form_ == CaptureForm::Grab) {
        swallowed_.push_back("release " + name);
        return true;
    }
    return false;
}

bool FakeInputHooks::press_and_release(const std::string& name, ModifierMask held) {
    // Only the press decides the result; whether the release was swallowed shows in swallowed().
    bool swallowed = press(name, held);
    release(name, held);
    return swallowed;
}

void FakeInputHooks::press_modifier(const std::string& name, ModifierMask held) {
    auto handlers = handlers_copy();
    // The true marks the key as a modifier. The handler's answer is dropped, so modifier events
    // are never logged as swallowed, and no grabs are retaken.
    if (handlers.key_press) handlers.key_press(KeyInput{name, true, held, false});
}

void FakeInputHooks::release_modifier(const std::string& name, ModifierMask held) {
    auto handlers = handlers_copy();
    if (handlers.key_release) handlers.key_release(KeyInput{name, true, held, false});
}

void FakeInputHooks::click(MouseButton button, ModifierMask held) {
    auto handlers = handlers_copy();
    if (handlers.button_press) handlers.button_press(ButtonInput{button, held});
}

// Chords already in grabbed_ stay there until the next grab pass.
void FakeInputHooks::hold_elsewhere(GrabChord chord) {
    std::lock_guard lock(mutex_);
    elsewhere_.push_back(std::move(chord));
}

void FakeInputHooks::keymap_changed() {
    std::vector<GrabChord> taken;
    std::function<void(const std::vector<GrabChord>&)> report;
    {
        std::lock_guard lock(mutex_);
        taken = grab_locked();
        // Copied out so that the report runs after the lock is released; it is called even when
        // nothing was refused, with an empty list.
        report = handlers_.grabs_refused;
    }
    if (report) report(taken);
}

bool FakeInputHooks::running() {
    std::lock_guard lock(mutex_);
    return running_;
}

// The form of the latest start, still set after stop; nullopt before the first start.
std::optional<CaptureForm> FakeInputHooks::form() {
    std::lock_guard lock(mutex_);
    return form_;
}

std::vector<GrabChord> FakeInputHooks::grabbed() {
    std::lock_guard lock(mutex_);
    return grabbed_;
}

int FakeInputHooks::starts() {
    std::lock_guard lock(mutex_);
    return starts_;
}

std::vector<std::string> FakeInputHooks::swallowed() {
    std::lock_guard lock(mutex_);
    return swallowed_;
}

}  // namespace qvx::platform::fake
