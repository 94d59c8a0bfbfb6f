/*
 * Carries out the page's clipboard requests. Each handler first unwraps its arguments and the
 * AppState with QVX_TRY_ARG, which returns the error at once, so a malformed call never reaches
 * the clipboard. It then gets a ClipboardService through service_of, hands the work to the
 * clipboard infrastructure and mostly turns the outcome into a JSON reply through reply. The
 * service is shared with the clipboard monitor, which is why full_clear_clipboard counts its own
 * writes and wakes the monitor afterwards.
 */
#include "commands/clipboard/clipboard_commands.hpp"

#include <filesystem>
#include <fmt/format.h>

#include "commands/overlays/result_overlay.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "infrastructure/clipboard/clipboard.hpp"
#include "infrastructure/clipboard/clipboard_monitor.hpp"
#include "infrastructure/clipboard/clipboard_paste.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::clipboard {

namespace locale = infrastructure::locale;
using infrastructure::clipboard::ClipboardService;

namespace {

// Never yields a null pointer, so callers dereference the result without a test. With no service
// in the state, each call makes a new one that lasts only as long as the caller holds it.
std::shared_ptr<ClipboardService> service_of(const state::AppState& app_state) {
    return app_state.clipboard ? app_state.clipboard : std::make_shared<ClipboardService>();
}

// Success becomes JSON null and a failure becomes the error text as a JSON string, the form in
// which a page receives a rejected call.
CommandResult reply(const Result<void>& outcome) {
    if (!outcome) return reject(outcome.error());
    return nullptr;
}

CommandResult get_clipboard_preview(CommandContext& ctx) {
    log::info("[cmd] get_clipboard_preview called");
    QVX_TRY_ARG(app_state, ctx.app_state());
    auto monitor = state::lock_clipboard_monitor(*app_state);
    // The lock guard stays alive until the handler returns, so the snapshot is copied and
    // serialized under it, although the data itself comes from the program-wide monitor.
    if (!monitor) return reject(monitor.error());
    // Before the monitor's first look the page is told the clipboard is empty, never
    // given nothing.
    auto snapshot = infrastructure::clipboard::program_clipboard_monitor().last_snapshot();
    if (!snapshot) {
        snapshot.emplace();
        snapshot->kind = "empty";
    }
    return infrastructure::clipboard::clipboard_snapshot_to_json(*snapshot);
}

CommandResult write_clipboard(CommandContext& ctx) {
    QVX_TRY_ARG(text, ctx.arg<std::string>("text"));
    QVX_TRY_ARG(app_state, ctx.app_state());
    auto service = service_of(*app_state);
    // The outcome is kept instead of returned directly, because the text has to be forgotten after
    // a failed write as well as after a successful one.
    auto written = infrastructure::clipboard::write_clipboard_text(*service, text, false);
    // A later restore of an earlier clipboard leaves this text alone.
    infrastructure::clipboard::forget_own_text(*service);
    return reply(written);
}

CommandResult write_clipboard_files(CommandContext& ctx) {
    QVX_TRY_ARG(paths, ctx.arg<std::vector<std::string>>("paths"));
    QVX_TRY_ARG(app_state, ctx.app_state());
    if (paths.empty()) return reject(locale::translate_key("error.no_files"));
    // All paths are checked before anything is written, so one bad path refuses the whole list and
    // leaves the clipboard as it was.
    for (const auto& path : paths) {
        std::error_code ec;
        (void)std::filesystem::status(path, ec);
        // A set ec covers paths whose status cannot be read, for instance below a folder without
        // access; they are reported like paths that do not exist. The error_code overloads report
        // such failures without throwing.
        if (ec || !std::filesystem::exists(path, ec))
            return reject(locale::translate_key("error.file.not_found") + ": " + path);
    }
    // Not counted as our own write: the monitor takes it like a copy of the user's.
    return reply(infrastructure::clipboard::set_clipboard_file_paths(*service_of(*app_state), paths, std::nullopt));
}

// Prefers the full picture the monitor keeps for a history entry and falls back to the Base64 sent
// by the page. imageBase64 is required even when entryId is given, because the fallback may be
// needed.
CommandResult write_clipboard_image(CommandContext& ctx) {
    QVX_TRY_ARG(image_base64, ctx.arg<std::string>("imageBase64"));
    QVX_TRY_ARG(entry_id, ctx.optional_arg<std::string>("entryId"));
    QVX_TRY_ARG(app_state, ctx.app_state());
    auto service = service_of(*app_state);
    if (entry_id) {
        // Only an id found in the history store is looked up in the monitor. If the store cannot
        // be locked, known stays false and the Base64 is used. The history lock ends with this if
        // statement, before the monitor lock is taken.
        bool known = false;
        if (auto history = state::lock_history_store(*app_state)) {
            for (const auto& entry : (*history)->entries())
                if (entry.id == *entry_id) known = true;
        }
        std::optional<std::string> kept;
        if (known)
            if (auto monitor = state::lock_clipboard_monitor(*app_state))
                kept = infrastructure::clipboard::program_clipboard_monitor().full_image(*entry_id);
        // This path returns before the size limit and the decoding below, which concern only the
        // Base64 argument.
        if (kept) return reply(infrastructure::clipboard::write_image_to_clipboard(*service, *kept));
    }
    // Four Base64 characters carry three bytes, so length * 3 / 4 is compared with the limit,
    // multiplied out to stay in whole numbers. The right side is 209,715,203, so up to 69,905,067
    // characters pass. Testing the length first avoids decoding a huge text just to refuse it.
    if (static_cast<std::uint64_t>(image_base64.size()) * 3 > MAX_CLIPBOARD_IMAGE_BYTES * 4 + 3)
        return reject(image_too_large_text(image_base64.size()));
    auto bytes = base64_decode(image_base64);
    if (!bytes) return reject(locale::translate_key("error.image.invalid_data"));
    return reply(infrastructure::clipboard::write_image_to_clipboard(*service, *bytes));
}

// Shared by paste_text and repaste_last_result so that both paste in the same way. The outcome is
// discarded: their replies say that the paste was asked for, not that it arrived.
void paste_like_paste_text(const std::shared_ptr<ClipboardService>& service, const std::string& text) {
    (void)infrastructure::clipboard::paste_and_enter(service, text, domain::HotkeyExecutionMode::Paste, false, 0, std::nullopt);
}

CommandResult paste_text(CommandContext& ctx) {
    QVX_TRY_ARG(text, ctx.arg<std::string>("text"));
    QVX_TRY_ARG(app_state, ctx.app_state());
    paste_like_paste_text(service_of(*app_state), text);
    return nullptr;
}

// Replies false when the history has nothing to paste again and true once the paste was requested,
// so the page can tell the two apart without an error.
CommandResult repaste_last_result(CommandContext& ctx) {
    QVX_TRY_ARG(app_state, ctx.app_state());
    std::optional<infrastructure::catalogs::RepasteTarget> target;
    {
        // The target is copied out and the history lock released with this block, so the store is
        // not held during the paste or the notice.
        auto history = state::lock_history_store(*app_state);
        if (!history) return reject(history.error());
        target = (*history)->repaste_target();
    }
    if (!target) return false;
    paste_like_paste_text(service_of(*app_state), target->text);
    // cut_at is set when the stored text is shorter than the original result; the notice then
    // tells the user how many characters were pasted.
    if (target->cut_at) overlays::show_notice(ctx.app_ptr(), repaste_shortened_notice_text(*target->cut_at), true, false);
    return true;
}

// Replaces the content with WELCOME_TEXT instead of emptying the clipboard; full_clear_clipboard
// is the command that leaves it empty.
CommandResult clear_clipboard(CommandContext& ctx) {
    QVX_TRY_ARG(app_state, ctx.app_state());
    log::info("[cmd] clear_clipboard called");
    return reply(infrastructure::clipboard::write_clipboard_text(*service_of(*app_state), infrastructure::clipboard::WELCOME_TEXT, false));
}

CommandResult full_clear_clipboard(CommandContext& ctx) {
    QVX_TRY_ARG(app_state, ctx.app_state());
    log::info("[cmd] full_clear_clipboard called");
    auto service = service_of(*app_state);
    infrastructure::clipboard::forget_own_text(*service);
    // Starts as a failure so that a service without a clipboard object skips the block below and
    // is still reported as an error.
    Result<void> cleared = fail("no clipboard on this system");
    if (service->clipboard) {
        std::lock_guard lock(infrastructure::clipboard::CLIPBOARD_LOCK);
        // On X11 only the owner can give a selection up: another program's content is
        // taken over (with an empty text) first, then given up. Each step is one own write.
        cleared = ok();
        if (!service->clipboard->owns(platform::Selection::Clipboard)) {
            platform::ClipboardContent empty;
            empty.text = std::string();
            // The count goes up before the write, so the monitor cannot see the change while it is
            // still uncounted, and comes down again only if the write failed. Clearing another
            // program's content therefore raises it twice, clearing our own content once.
            infrastructure::clipboard::raise_internal_writes(*service);
            cleared = service->clipboard->write(platform::Selection::Clipboard, empty);
            if (!cleared) infrastructure::clipboard::lower_internal_writes(*service);
        }
        if (cleared) {
            infrastructure::clipboard::raise_internal_writes(*service);
            cleared = service->clipboard->clear(platform::Selection::Clipboard);
            if (!cleared) infrastructure::clipboard::lower_internal_writes(*service);
        }
    }
    // Runs after CLIPBOARD_LOCK is released and whatever the outcome, since a failed clear may
    // still have replaced the content with the empty text.
    infrastructure::clipboard::wake_clipboard_monitor(*service);
    if (!cleared) return reject("Failed to clear clipboard: " + cleared.error());
    return nullptr;
}

}  // namespace

// The length is that of the Base64 text, so the size shown is an estimate: 80,000,000 characters
// give 60,000,000 bytes, shown as "57.2 MB, max 50 MB".
std::string image_too_large_text(std::size_t base64_length) {
    const double megabytes = static_cast<double>(static_cast<std::uint64_t>(base64_length) * 3 / 4) / 1'048'576.0;
    return fmt::format("{} ({:.1f} MB, max {} MB)", locale::translate_key("error.image.too_large"), megabytes,
                       MAX_CLIPBOARD_IMAGE_BYTES / 1'048'576);
}

std::string repaste_shortened_notice_text(std::uint64_t count) {
    return locale::fill_placeholder(locale::translate_key("label.repaste_shortened"), "{count}", std::to_string(count));
}

// The preview only reads a snapshot and is registered Sync; the commands that write or paste are
// Async. The names are what the page calls, so they must match its calls exactly.
void register_clipboard_commands(CommandTable& table) {
    table.add_sync("get_clipboard_preview", get_clipboard_preview);
    table.add_async("write_clipboard", write_clipboard);
    table.add_async("write_clipboard_files", write_clipboard_files);
    table.add_async("write_clipboard_image", write_clipboard_image);
    table.add_async("paste_text", paste_text);
    table.add_async("repaste_last_result", repaste_last_result);
    table.add_async("clear_clipboard", clear_clipboard);
    table.add_async("full_clear_clipboard", full_clear_clipboard);
}

}  // namespace qvx::commands::clipboard
