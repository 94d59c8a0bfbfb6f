/*
 * Writes clipboard content or a result text to disk, by one of two routes: a numbered new file in
 * a resolved folder, or a path the user picks in a dialog. run_save_to_file_action gathers the
 * targets from the state and hands them to save_action_result_to_file, which tries copied files,
 * then text, then a picture. Text and pictures get their name from the action's template, while
 * copied files keep their own. Errors travel up as texts ready for display, and an empty success
 * means the user cancelled, so callers must test for both.
 */
#include "application/delivery/save_to_file.hpp"

#include <fstream>
#include <iterator>

#include "core/log.hpp"
#include "infrastructure/clipboard/clipboard.hpp"
#include "infrastructure/user_files/file_naming.hpp"
#include "infrastructure/documents/image_thumbnail.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "platform/folder_picker.hpp"

namespace qvx::application::delivery {
namespace {

namespace fs = std::filesystem;
using infrastructure::locale::translate_key;

// The empty text counts as blank too, because the search then finds nothing.
bool blank_text(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// An action without save settings answers false and so takes the dialog route.
bool auto_folder(const domain::ActionDefinition& action) {
    return action.save_file_config && action.save_file_config->save_mode == domain::SaveMode::AutoFolder;
}

std::string action_file_name(const SaveTargets& targets, const domain::ActionDefinition& action,
                             const std::string& text, const std::string& name) {
    infrastructure::user_files::FileNameTemplate request;
    // Without save settings the defaults of SaveFileConfig fill the template fields, so a name can
    // be rendered for an action that was never configured.
    const domain::SaveFileConfig config = action.save_file_config.value_or(domain::SaveFileConfig{});
    request.template_text = config.filename_template;
    request.default_template = domain::default_filename_template();
    request.fallback_name = kSaveFallbackName;
    request.name = name;
    request.text = text;
    request.text_max_chars = config.filename_text_max_chars;
    request.custom_text = config.filename_custom_text;
    request.counter_file = targets.data_dir / kSaveFileSeqName;
    return infrastructure::user_files::render_file_name_template(request);
}

Result<std::string> save_new_file(const fs::path& folder, const std::string& stem, const std::string& extension,
                                  const std::string& bytes) {
    auto path = infrastructure::user_files::create_numbered_file(folder, stem, extension, bytes);
    if (!path) return fail(write_error_text(path.error()));
    return path->string();
}

// Cancel: the empty text.
Result<std::string> save_through_dialog(const SaveTargets& targets, const std::string& proposed,
                                        const std::string& filter_name, const std::string& extension,
                                        const std::string& bytes) {
    // Saving into a folder needs no dialogs, so a null pointer is an error only once this route is
    // reached.
    if (!targets.dialogs) return fail(write_error_text(translate_key("error.no_file_dialog")));
    platform::SaveFileRequest request;
    request.default_name = proposed;
    if (!extension.empty()) platform::dialog_add_filter(request, filter_name, {extension});
    auto chosen = targets.dialogs->save_file(request);
    if (!chosen) return fail(write_error_text(chosen.error()));
    // Two layers: a failed result is a dialog error, while a successful one without a path is the
    // user's cancel.
    if (!*chosen) return std::string();
    if (auto written = infrastructure::user_files::write_file_over(**chosen, bytes); !written)
        return fail(write_error_text(written.error()));
    return **chosen;
}

Result<std::string> read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("read error");
    return bytes;
}

Result<std::string> save_copied_files(const SaveTargets& targets, const domain::ActionDefinition& action,
                                      const std::vector<std::string>& files) {
    // Folders are counted before anything is written, so one folder among three copied items
    // refuses all three and leaves no partial copy. A path that cannot be examined is not counted
    // here.
    std::size_t folders = 0;
    for (const auto& f : files) {
        std::error_code ec;
        if (fs::is_directory(f, ec)) ++folders;
    }
    if (folders > 0) {
        log::warn("[save_to_file] {} of {} copied item(s) are folders — refused", folders, files.size());
        return fail(translate_key("error.save_to_file.folder_copied"));
    }
    if (auto_folder(action)) {
        auto folder = resolve_save_folder_or_default(action.save_file_config, targets.default_save_folder);
        if (!folder) return fail(folder.error());
        return copy_files_into_folder(*folder, files);
    }
    // A single file goes through the save dialog under its own name; several files ask once for a
    // folder instead of once per file.
    if (files.size() == 1) {
        const fs::path source(files[0]);
        auto bytes = read_whole_file(files[0]);
        if (!bytes) return fail(write_error_text(bytes.error()));
        std::string extension = source.extension().string();
        // The path library returns the extension with its dot, the dialog filter takes it without:
        // "report.pdf" gives ".pdf", then "pdf".
        if (!extension.empty()) extension.erase(0, 1);
        return save_through_dialog(targets, source.filename().string(), "File", extension, *bytes);
    }
    auto* picker = platform::folder_picker(targets.dialogs.get());
    if (!picker) return fail(write_error_text("no folder picker on this system"));
    auto folder = picker->pick_folder();
    if (!folder) return fail(write_error_text(folder.error()));
    if (!*folder) return std::string();
    return copy_files_into_folder(**folder, files);
}

}  // namespace

// Each call logs, so wrap a raw error exactly once; texts that are already worded, such as the
// missing-folder one, are passed on as they are.
std::string write_error_text(const std::string& error) {
    log::error("[save_to_file] write failed: {}", error);
    return translate_key("error.save_to_file.write_failed") + ": " + error;
}

Result<fs::path> resolve_save_folder_or_default(const std::optional<domain::SaveFileConfig>& config,
                                                const std::optional<std::string>& default_folder) {
    std::optional<std::string> chosen;
    // The desktop folder an action was given by default is made when it is missing.
    if (config && config->folder_path && !config->folder_path->empty()) {
        // The action's own folder decides alone: if it turns out unusable the save fails, and the
        // default folder is not tried in its place.
        chosen = qvx::config::usable_default_save_folder(config->folder_path);
    } else if (default_folder && !default_folder->empty()) {
        chosen = qvx::config::usable_default_save_folder(default_folder);
    }
    std::error_code ec;
    // The error-code form of the check keeps an unreachable path from throwing; it ends as the
    // same missing-folder error.
    if (!chosen || !fs::is_directory(*chosen, ec)) return fail(translate_key("error.save_to_file.folder_missing"));
    return fs::path(*chosen);
}

Result<std::string> write_result_text_file(const SaveTargets& targets, const domain::ActionDefinition& action,
                                           const std::string& text, const std::string& name) {
    const std::string stem = action_file_name(targets, action, text, name);
    if (auto_folder(action)) {
        auto folder = resolve_save_folder_or_default(action.save_file_config, targets.default_save_folder);
        if (!folder) return fail(folder.error());
        return save_new_file(*folder, stem, "txt", text);
    }
    return save_through_dialog(targets, stem + ".txt", "Text", "txt", text);
}

Result<std::string> save_action_result_to_file(const SaveTargets& targets, const domain::ActionDefinition& action,
                                               const std::string& name) {
    if (!targets.clipboard) return fail(translate_key("error.clipboard.busy"));
    auto& clipboard = *targets.clipboard;
    // The order matters: a file manager may also offer the copied paths as text, so files are
    // asked for first, or the path list would be saved as a .txt. No text at all is reported as a
    // busy clipboard, while blank text moves on to the picture.
    if (auto files = infrastructure::clipboard::read_clipboard_file_paths(clipboard); !files.empty())
        return save_copied_files(targets, action, files);
    auto text = infrastructure::clipboard::read_clipboard_text(clipboard);
    if (!text) return fail(translate_key("error.clipboard.busy"));
    if (!blank_text(*text)) return write_result_text_file(targets, action, *text, name);
    auto image = infrastructure::clipboard::read_clipboard_image(clipboard);
    if (!image) return fail(translate_key("error.save_to_file.clipboard_empty"));
    // The clipboard holds PNG already; decoding checks it before it is saved.
    auto rgba = infrastructure::documents::decode_image_rgba(image->png);
    if (!rgba) return fail(translate_key("error.save_to_file.write_failed"));
    auto png = encode_png_for_save(rgba->pixels, rgba->width, rgba->height);
    if (!png) return fail(png.error());
    // A picture has no text to offer the name template, so the empty text is passed.
    const std::string stem = action_file_name(targets, action, "", name);
    if (auto_folder(action)) {
        auto folder = resolve_save_folder_or_default(action.save_file_config, targets.default_save_folder);
        if (!folder) return fail(folder.error());
        return save_new_file(*folder, stem, "png", *png);
    }
    return save_through_dialog(targets, stem + ".png", "Image", "png", *png);
}

// Each file is read whole and saved under its own stem: "notes.tar.gz" splits into "notes.tar" and
// "gz". The first failure ends the loop with its error, and files copied before it stay in the
// folder. Two sources give "path1", a line feed, "path2", without a trailing line feed.
Result<std::string> copy_files_into_folder(const fs::path& folder, const std::vector<std::string>& sources) {
    std::string out;
    for (const auto& source : sources) {
        const fs::path path(source);
        std::string extension = path.extension().string();
        if (!extension.empty()) extension.erase(0, 1);
        auto bytes = read_whole_file(source);
        if (!bytes) return fail(write_error_text(bytes.error()));
        auto saved = save_new_file(folder, path.stem().string(), extension, *bytes);
        if (!saved) return saved;
        if (!out.empty()) out += '\n';
        out += *saved;
    }
    return out;
}

SaveTargets save_targets_of(const state::AppState& state, std::shared_ptr<platform::FileDialogs> dialogs) {
    SaveTargets targets;
    targets.clipboard = state.clipboard;
    targets.dialogs = std::move(dialogs);
    targets.data_dir = state.data_dir;
    // If the settings cannot be locked the default folder stays unset, and only an action with its
    // own folder can then save without a dialog.
    if (auto settings = state.settings->lock()) targets.default_save_folder = (*settings)->app.default_save_folder;
    return targets;
}

Result<std::string> run_save_to_file_action(const state::AppState& state,
                                            std::shared_ptr<platform::FileDialogs> dialogs,
                                            const domain::ActionDefinition& action) {
    if (!action.save_file_config) return fail(translate_key("error.save_to_file.folder_missing"));
    auto saved = save_action_result_to_file(save_targets_of(state, std::move(dialogs)), action, action.name);
    // An empty path is a cancelled dialog, so nothing is logged as saved.
    if (saved && !saved->empty()) log::info("[save_to_file] action {} saved to {}", action.id, *saved);
    return saved;
}

bool save_failure_brings_to_front(const std::string& message) {
    // The whole translated texts are compared, so the message must arrive unchanged and in the
    // language still active; anything else counts as a failure worth bringing forward.
    return message != translate_key("error.save_to_file.clipboard_empty") && message != translate_key("error.clipboard.busy");
}

domain::SaveFileConfig apply_save_mode_override(domain::SaveFileConfig config, SaveModeChoice choice) {
    // Reads the old mode, so it must run before the next line overwrites it. Dialog with folder
    // "/a" switched to Auto drops "/a"; AutoFolder with "/a" switched to Auto keeps it.
    if (config.save_mode == domain::SaveMode::Dialog && choice == SaveModeChoice::Auto) config.folder_path.reset();
    config.save_mode = choice == SaveModeChoice::Dialog ? domain::SaveMode::Dialog : domain::SaveMode::AutoFolder;
    return config;
}

Result<std::string> encode_png_for_save(const std::string& rgba, std::uint32_t width, std::uint32_t height) {
    // Four bytes per pixel: 100 by 50 needs 20000 bytes, and a shorter buffer is refused before
    // the encoder could read past its end. Two full 32-bit sizes times four exceed 64 bits, hence
    // the 128-bit product.
    if (static_cast<unsigned __int128>(width) * 4u * height > rgba.size())
        return fail(translate_key("error.save_to_file.write_failed"));
    auto png = infrastructure::documents::encode_png_rgba(rgba, width, height);
    if (!png) return fail(write_error_text(png.error()));
    return png;
}

}  // namespace qvx::application::delivery
