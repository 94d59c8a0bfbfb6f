#pragma once
// What a clipboard backend may offer beyond Clipboard: a listener called on every
// change of the CLIPBOARD owner (so a watcher sleeps instead of polling), and
// whether the owner marked its content secret (x-kde-passwordManagerHint: secret,
// as password managers do). Both the X11 backend and the fake offer it.
#include <functional>

#include "platform/clipboard.hpp"

namespace qvx::platform {

class ClipboardWatch {
public:
    virtual ~ClipboardWatch() = default;
    // Called on any thread after each owner change; none: no listener. Once it
    // returns, the previous listener is no longer called.
    virtual void set_change_listener(std::function<void()> listener) = 0;
    // Whether the content on CLIPBOARD now carries the secret hint (ours included).
    virtual bool marked_secret() = 0;
};

// The watch of a clipboard backend, when it offers one.
inline ClipboardWatch* clipboard_watch(Clipboard* clipboard) { return dynamic_cast<ClipboardWatch*>(clipboard); }

}  // namespace qvx::platform
