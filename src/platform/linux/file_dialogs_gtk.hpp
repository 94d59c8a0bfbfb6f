#pragma once
// File dialogs on Linux: GtkFileChooserNative, shown on the GTK main thread while
// the asking worker thread waits for the user's answer.
#include <memory>

#include "platform/file_dialogs.hpp"

namespace qvx::platform::linux_gtk {

std::shared_ptr<FileDialogs> make_gtk_file_dialogs();

}  // namespace qvx::platform::linux_gtk
