#pragma once
// Saving for the user: the clipboard content of a save_to_file action (text as .txt,
// a picture as .png, copied files copied into a folder) and a text result, either
// into a folder without asking (numbered names, never over an existing file) or
// through a save dialog. A save answers the saved path (several paths joined by a
// line feed), the empty text when the user cancelled a dialog, or an error text.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "domain/action_definition.hpp"
#include "infrastructure/clipboard/clipboard_service.hpp"
#include "platform/file_dialogs.hpp"
#include "state/app_state.hpp"

namespace qvx::application::delivery {

inline constexpr const char* kSaveFileSeqName = "save_file_seq.txt";
inline constexpr const char* kSaveFallbackName = "clipboard";

struct SaveTargets {
    std::shared_ptr<infrastructure::clipboard::ClipboardService> clipboard;
    std::shared_ptr<platform::FileDialogs> dialogs;
    std::filesystem::path data_dir;  // holds the {seq} counter
    std::optional<std::string> default_save_folder;
};

// "Failed to save file: <error>" in the active language (and logged).
std::string write_error_text(const std::string& error);

// The action's folder when set, else the default; it must be an existing directory.
Result<std::filesystem::path> resolve_save_folder_or_default(const std::optional<domain::SaveFileConfig>& config,
                                                             const std::optional<std::string>& default_folder);

Result<std::string> write_result_text_file(const SaveTargets& targets, const domain::ActionDefinition& action,
                                           const std::string& text, const std::string& name);
Result<std::string> save_action_result_to_file(const SaveTargets& targets, const domain::ActionDefinition& action,
                                               const std::string& name);
Result<std::string> copy_files_into_folder(const std::filesystem::path& folder, const std::vector<std::string>& sources);
// The clipboard, the data folder and default_save_folder of the state, with the dialogs.
SaveTargets save_targets_of(const state::AppState& state, std::shared_ptr<platform::FileDialogs> dialogs);
// A save_to_file action run: save_action_result_to_file with the action's own name.
Result<std::string> run_save_to_file_action(const state::AppState& state,
                                            std::shared_ptr<platform::FileDialogs> dialogs,
                                            const domain::ActionDefinition& action);

// Whether a failed save should bring the main window forward: not for an empty clipboard
// or a busy one, which the user fixes where they are.
bool save_failure_brings_to_front(const std::string& message);

// The save settings of one run with the caller's override: "save_dialog" asks where to
// save, "save_auto" saves into the folder (an action that asked by dialog forgets its
// folder, so the default folder is used).
enum class SaveModeChoice { Dialog, Auto };
domain::SaveFileConfig apply_save_mode_override(domain::SaveFileConfig config, SaveModeChoice choice);

Result<std::string> encode_png_for_save(const std::string& rgba, std::uint32_t width, std::uint32_t height);

}  // namespace qvx::application::delivery
