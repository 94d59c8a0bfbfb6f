/*
 * Saves one history entry's picture, sound or text to disk and lets the user choose a folder. A
 * save copies the entry out of the history store, turns it into bytes plus an extension, and
 * builds a file name from the action name and a timestamp. It then writes into the default save
 * folder or to the path picked in a dialog, and replies with that path. An empty string in the
 * reply means the user picked nothing, while failures come back as rejections carrying a text.
 */
#include "commands/delivery/save_file_commands.hpp"

#include "application/action_orchestrator/run_helpers.hpp"
#include "application/delivery/save_to_file.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "infrastructure/clipboard/clipboard_monitor.hpp"
#include "infrastructure/user_files/file_naming.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "platform/folder_picker.hpp"

namespace qvx::commands::delivery {

namespace locale = infrastructure::locale;

namespace {

// Bounds the search, so an entry past this position is reported as not found even if the store
// holds it.
constexpr std::size_t kHistoryCopyLimit = 9'999;

struct EntryContent {
    std::string bytes;
    std::string extension;
};

Result<std::string> decode_media(const std::string& base64) {
    auto decoded = base64_decode_any(base64);
    if (!decoded) return fail(locale::translate_key("error.base64_decode") + ": " + decoded.error());
    return decoded;
}

CommandResult save_history_entry_to_file(CommandContext& ctx) {
    QVX_TRY_ARG(entry_id, ctx.arg<std::string>("entryId"));
    QVX_TRY_ARG(use_dialog, ctx.arg<bool>("useDialog"));
    QVX_TRY_ARG(app_state, ctx.app_state());
    std::optional<domain::HistoryEntry> found;
    {
        // The entry is copied inside this block so that the history lock is gone before the slow
        // part: decoding, file writing and a dialog that may stay open for minutes.
        auto history = state::lock_history_store(*app_state);
        if (!history) return reject(locale::translate_key("error.history_lock") + ": " + history.error());
        std::size_t seen = 0;
        for (const auto& entry : (*history)->entries()) {
            // The counter is compared before it grows: the 9,999th entry sees 9,998 and is
            // examined, the 10,000th sees 9,999 and ends the loop.
            if (seen++ >= kHistoryCopyLimit) break;
            if (entry.id == entry_id) {
                found = entry;
                break;
            }
        }
    }
    if (!found) return reject(locale::translate_key("error.save_to_file.entry_not_found"));

    EntryContent content;
    if (found->image_base64) {
        std::optional<std::string> kept;
        // An image kept by the clipboard monitor is preferred to the one stored in the entry.
        // Failing to get the lock is no error here; the stored base64 is decoded instead.
        if (auto monitor = state::lock_clipboard_monitor(*app_state))
            kept = infrastructure::clipboard::program_clipboard_monitor().full_image(entry_id);
        if (kept) {
            content.bytes = std::move(*kept);
        } else {
            auto decoded = decode_media(*found->image_base64);
            if (!decoded) return reject(decoded.error());
            content.bytes = std::move(*decoded);
        }
        // The extension follows from the bytes about to be written, since they may come from
        // either source above.
        content.extension = image_extension_of(content.bytes);
    } else if (found->audio_base64) {
        auto decoded = decode_media(*found->audio_base64);
        if (!decoded) return reject(decoded.error());
        content.bytes = std::move(*decoded);
        content.extension = application::action_orchestrator::detect_audio_format(content.bytes);
    } else {
        // The first non-empty text wins, full texts before previews. With output_full empty and
        // input_full "hello", the file holds "hello" even if output_preview has text.
        for (const std::string* text : {&found->output_full, &found->input_full, &found->output_preview,
                                        &found->input_preview}) {
            if (!text->empty()) {
                content.bytes = *text;
                break;
            }
        }
        if (content.bytes.empty()) return reject(locale::translate_key("error.save_to_file.no_content"));
        content.extension = "txt";
    }
    const std::string name = found->action_name.empty() ? application::delivery::kSaveFallbackName
                                                        : infrastructure::user_files::sanitize_file_name_part(found->action_name);
    // The stem carries no extension, because create_numbered_file takes it separately and the
    // dialog branch appends it itself.
    const std::string stem = name + "_" + infrastructure::user_files::file_timestamp_now();

    if (!use_dialog) {
        std::optional<std::string> folder;
        // If the settings can't be locked, folder stays empty and the resolver is left to choose
        // the default.
        if (auto settings = state::lock_settings(*app_state)) folder = (*settings)->app.default_save_folder;
        auto target = application::delivery::resolve_save_folder_or_default(std::nullopt, folder);
        if (!target) return reject(target.error());
        auto path = infrastructure::user_files::create_numbered_file(*target, stem, content.extension, content.bytes);
        if (!path) return reject(application::delivery::write_error_text(path.error()));
        return json(path->string());
    }
    auto dialogs = ctx.app().platform.file_dialogs;
    if (!dialogs) return reject(application::delivery::write_error_text(locale::translate_key("error.no_file_dialog")));
    platform::SaveFileRequest request;
    request.default_name = stem + "." + content.extension;
    platform::dialog_add_filter(request, "File", {content.extension});
    auto chosen = dialogs->save_file(request);
    if (!chosen) return reject(application::delivery::write_error_text(chosen.error()));
    // Two layers are unwrapped: a failed dialog was rejected above, whereas an empty choice is a
    // normal cancel and gives an empty path.
    if (!*chosen) return json("");
    if (auto written = infrastructure::user_files::write_file_over(**chosen, content.bytes); !written)
        return reject(application::delivery::write_error_text(written.error()));
    return json(**chosen);
}

CommandResult pick_folder(CommandContext& ctx) {
    auto* picker = platform::folder_picker(ctx.app().platform.file_dialogs.get());
    if (!picker) return reject(std::string("no folder picker on this system"));
    auto chosen = picker->pick_folder();
    if (!chosen) return reject(chosen.error());
    return json(chosen->value_or(""));
}

}  // namespace

// Compares leading signature bytes, and checks the length first so that short or empty input
// matches nothing and falls through to "png".
std::string image_extension_of(std::string_view b) {
    auto starts = [&](std::string_view magic, std::size_t at = 0) {
        return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
    };
    if (starts("\x89PNG\r\n\x1a\n")) return "png";
    if (starts("\xFF\xD8\xFF")) return "jpg";
    if (starts("GIF87a") || starts("GIF89a")) return "gif";
    if (starts("BM")) return "bmp";
    // RIFF is a container shared with other formats such as WAV, so the type at offset 8 must
    // match too; that takes at least 12 bytes.
    if (starts("RIFF") && starts("WEBP", 8)) return "webp";
    // The explicit length 4 is needed because these signatures contain a zero byte. Built from the
    // bare literal, the views would stop at it and compare just "II*" and "MM".
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return "tiff";
    return "png";
}

void register_save_file_commands(CommandTable& table) {
    table.add_async("save_history_entry_to_file", save_history_entry_to_file);
    table.add_async("pick_folder", pick_folder);
}

}  // namespace qvx::commands::delivery
