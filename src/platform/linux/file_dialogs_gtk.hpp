#pragma once
// File dialogs on Linux: GtkFileChooserNative, shown on the GTK main thread while
// the asking worker thread waits for the user's answer.
#include <memory>

#include "platform/file_dialogs.hpp"

namespace qvx::platform::linux_gtk {

std::shared_ptr<FileDialogs> make_gtk_file_dialogs();

// Dialogs that show nothing and answer every request with `path`: what a driven
// program (--automation) uses when QVX_AUTOMATION_FILE_DIALOG names a path.
inline constexpr const char* kAutomationFileDialogVariable = "QVX_AUTOMATION_FILE_DIALOG";
std::shared_ptr<FileDialogs> make_answering_file_dialogs(std::string path);

}  // namespace qvx::platform::linux_gtk
