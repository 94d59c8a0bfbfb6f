#pragma once
// The Clipboard on X11: a thread with its own connection and a hidden window
// owns CLIPBOARD (and PRIMARY when written) and answers every SelectionRequest
// for the targets it holds, with INCR for large data; reads go through
// XConvertSelection with a timeout, receiving INCR; the XFixes selection
// notifications count the owner changes.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/linux/clipboard_formats.hpp"

namespace qvx::platform::linux_x11 {

struct X11ClipboardOptions {
    const char* display_name = nullptr;
    // How long one read waits for the owner's answer (and for each INCR chunk).
    std::chrono::milliseconds read_timeout{250};
};

// None when the display cannot be opened.
std::shared_ptr<Clipboard> make_x11_clipboard(X11ClipboardOptions options = {});

}  // namespace qvx::platform::linux_x11
