#pragma once
// The operating system's folder picker, offered by the file dialogs backends beside
// FileDialogs: the chosen folder, or none when the user cancelled. Blocks the calling
// thread until the user answers; never call it from the main (window) thread.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/file_dialogs.hpp"

namespace qvx::platform {

class FolderPicker {
public:
    virtual ~FolderPicker() = default;
    // No title, start folder or filter.
    virtual Result<std::optional<std::string>> pick_folder() = 0;
};

inline FolderPicker* folder_picker(FileDialogs* dialogs) { return dynamic_cast<FolderPicker*>(dialogs); }

}  // namespace qvx::platform
