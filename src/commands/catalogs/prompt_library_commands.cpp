/*
 * Serves the quick prompts, the combined prompt library and saving text to a chosen file. Handlers
 * that change a catalog parse their input before locking, change it under the lock, and send the
 * refresh event after releasing it. The library is not stored as one list: it is built on request
 * from actions, user prompts and connections, the first and last read through replaceable source
 * functions. An update writes only the user prompts and then builds the library again for its
 * reply.
 */
#include "commands/catalogs/prompt_library_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "commands/settings/settings_side_effects.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "domain/quick_prompt.hpp"
#include "infrastructure/catalogs/action_catalog.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/catalogs/prompt_library.hpp"
#include "infrastructure/catalogs/quick_prompt_catalog.hpp"
#include "infrastructure/catalogs/user_prompt_catalog.hpp"
#include "platform/file_dialogs.hpp"

namespace qvx::commands::catalogs {

namespace {

using infrastructure::locale::fill_placeholder;
using infrastructure::locale::translate_key;

// The command layer's text for an argument that does not read as its record.
json argument_error(const CommandContext& ctx, std::string_view key, const std::string& reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, ctx.name(), reason);
}

CommandResult get_quick_prompts(CommandContext& ctx) {
    QVX_TRY_ARG(state, ctx.app_state());
    auto store = state::lock_quick_prompt_catalog(*state);
    if (!store) return reject(store.error());
    return domain::quick_prompt_list_to_json((*store)->catalog.prompts);
}

// Replaces the whole list of quick prompts. Input that does not parse is reported as an argument
// error before any lock is taken.
CommandResult update_quick_prompts(CommandContext& ctx) {
    QVX_TRY_ARG(value, ctx.arg<json>("prompts"));
    auto prompts = domain::quick_prompt_list_from_value(value);
    if (!prompts) return tl::unexpected<json>(argument_error(ctx, "prompts", prompts.error()));
    QVX_TRY_ARG(state, ctx.app_state());
    json reply;
    {
        auto store = state::lock_quick_prompt_catalog(*state);
        if (!store) return reject(store.error());
        if (auto updated = infrastructure::catalogs::update_quick_prompts(**store, std::move(*prompts)); !updated)
            return reject(updated.error());
        // Read back from the catalog, not from the input, so the reply shows what the update left
        // there. It is built inside the block because the prompts may only be read under the lock.
        reply = domain::quick_prompt_list_to_json((*store)->catalog.prompts);
    }
    settings::emit_refresh(ctx.app());
    return reply;
}

CommandResult restore_default_quick_prompts(CommandContext& ctx) {
    QVX_TRY_ARG(state, ctx.app_state());
    infrastructure::catalogs::QuickPromptRestore restored;
    {
        auto store = state::lock_quick_prompt_catalog(*state);
        if (!store) return reject(store.error());
        restored = infrastructure::catalogs::restore_default_quick_prompts(**store);
    }
    // A save error decides the reply before the count is looked at, so no success text or refresh
    // follows it.
    if (restored.save_error) return reject(translate_key("error.restore_qp_defaults") + ": " + *restored.save_error);
    // Restoring nothing changes no list, so the refresh is skipped, yet the reply still states the
    // count: with 0 restored, "{count}" becomes "0".
    if (restored.count > 0) settings::emit_refresh(ctx.app());
    return json(fill_placeholder(translate_key("status.restored_quick_prompts"), "{count}",
                                 std::to_string(restored.count)));
}

CommandResult get_prompt_library(CommandContext& ctx, const PromptLibrarySources& sources) {
    QVX_TRY_ARG(state, ctx.app_state());
    auto library = build_prompt_library(*state, sources);
    if (!library) return reject(library.error());
    return domain::prompt_library_to_json(*library);
}

// Stores the user prompts drawn from the sent entries and answers with the library built afresh,
// so the reply also carries the current action and connection entries.
CommandResult update_prompt_library(CommandContext& ctx, const PromptLibrarySources& sources) {
    QVX_TRY_ARG(value, ctx.arg<json>("entries"));
    auto entries = domain::prompt_library_entries_from_value(value);
    if (!entries) return tl::unexpected<json>(argument_error(ctx, "entries", entries.error()));
    QVX_TRY_ARG(state, ctx.app_state());
    {
        // This block must end before the library is built: build_prompt_library locks the same
        // user catalog, and calling it with the guard still held would lock it twice.
        auto store = state::lock_user_prompt_catalog(*state);
        if (!store) return reject(store.error());
        if (auto replaced =
                infrastructure::catalogs::replace_user_prompts(**store, infrastructure::catalogs::user_prompts_from_library(*entries));
            !replaced)
            return reject(replaced.error());
    }
    settings::emit_refresh(ctx.app());
    auto library = build_prompt_library(*state, sources);
    if (!library) return reject(library.error());
    return domain::prompt_library_to_json(*library);
}

// Writes the text as it is over the chosen path (no temporary file). The file is the
// user's data, so it is readable by its owner only (0600), like every stored file; a file
// saved over keeps no wider mode than that.
Result<void> write_text_file(const std::string& path, const std::string& content) {
    // The mode given to open applies only when the file is created. An existing file is emptied
    // but keeps its old mode, which is why fchmod follows.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error_text(errno));
    // Set before the first byte is written, so the content is not exposed under a wider mode, even
    // briefly.
    if (::fchmod(fd, 0600) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return fail(os_error_text(error));
    }
    std::size_t done = 0;
    int error = 0;
    // One write may take only part of the data: if 4 of 10 bytes go out, the next round asks for 6
    // from offset 4. Empty content skips the loop and leaves an empty file.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        // A signal interrupted the call before anything was written, so the same part is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno and would repeat the loop without progress, so it is
            // counted as an I/O error.
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Closing can report a write failure that was delayed until then. An earlier error is kept,
    // since it is the cause.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return fail(os_error_text(error));
    return ok();
}

// Asks for a path and writes the text there. The reply tells three outcomes apart: the path when
// saved, an empty string when no file was chosen, and a rejection when the dialog or the write
// fails.
CommandResult save_text_to_file(CommandContext& ctx) {
    QVX_TRY_ARG(content, ctx.arg<std::string>("content"));
    QVX_TRY_ARG(default_name, ctx.arg<std::string>("defaultName"));
    auto dialogs = ctx.app().platform.file_dialogs;
    if (!dialogs) return reject(translate_key("error.no_file_dialog"));
    platform::SaveFileRequest request;
    request.default_name = default_name;
    platform::dialog_add_filter(request, "JSON", {"json"});
    auto chosen = dialogs->save_file(request);
    if (!chosen) return reject(chosen.error());
    // The outer result holds a dialog failure, the inner optional the choice; having no choice is
    // a normal answer, not an error.
    if (!*chosen) return json("");
    if (auto written = write_text_file(**chosen, content); !written)
        return reject(translate_key("error.file.write_failed") + ": " + written.error());
    return json(**chosen);
}

}  // namespace

PromptLibrarySources default_prompt_library_sources() {
    // A catalog whose slot is not in the state contributes nothing.
    PromptLibrarySources sources;
    sources.actions = [](const state::AppState& state) -> Result<std::vector<domain::ActionDefinition>> {
        if (!state.action_catalog) return std::vector<domain::ActionDefinition>{};
        auto store = state.action_catalog->lock();
        if (!store) return fail(std::move(store.error()));
        // The list is copied into the result while the guard is still held, so the caller gets its
        // own data and the lock ends with the return.
        return (*store)->actions;
    };
    sources.connections = [](const state::AppState& state) -> Result<std::vector<domain::ConnectionDefinition>> {
        if (!state.connection_catalog) return std::vector<domain::ConnectionDefinition>{};
        auto catalog = state.connection_catalog->lock();
        if (!catalog) return fail(std::move(catalog.error()));
        return (*catalog)->connections;
    };
    return sources;
}

// Joins the entries in a fixed order: actions, user prompts, connections. A failure in any part
// fails the whole build, so callers get no partial library. The user catalog is locked only in its
// own block, so that lock is not held while the connection source takes its own.
Result<std::vector<domain::PromptLibraryEntry>> build_prompt_library(const state::AppState& state,
                                                                     const PromptLibrarySources& sources) {
    auto actions = sources.actions(state);
    if (!actions) return fail(std::move(actions.error()));
    auto library = infrastructure::catalogs::action_library_entries(*actions);

    {
        auto store = state::lock_user_prompt_catalog(state);
        if (!store) return fail(std::move(store.error()));
        auto users = infrastructure::catalogs::user_library_entries((*store)->catalog.prompts);
        library.insert(library.end(), users.begin(), users.end());
    }

    // The labels are translated once per build; the catalog's lock is taken by the reader.
    auto connections = sources.connections(state);
    if (!connections) return fail(std::move(connections.error()));
    auto entries =
        infrastructure::catalogs::connection_library_entries(*connections, infrastructure::catalogs::translated_connection_field_labels());
    library.insert(library.end(), entries.begin(), entries.end());
    return library;
}

// The sources are moved into one constant object that both library handlers share. The shared
// pointers in the lambdas keep it alive after registration returns, however the table stores or
// copies its handlers.
void register_prompt_library_commands(CommandTable& table, PromptLibrarySources sources) {
    auto shared = std::make_shared<const PromptLibrarySources>(std::move(sources));
    table.add_sync("get_quick_prompts", get_quick_prompts);
    table.add_sync("update_quick_prompts", update_quick_prompts);
    table.add_sync("restore_default_quick_prompts", restore_default_quick_prompts);
    table.add_sync("get_prompt_library", [shared](CommandContext& ctx) { return get_prompt_library(ctx, *shared); });
    table.add_sync("update_prompt_library",
                   [shared](CommandContext& ctx) { return update_prompt_library(ctx, *shared); });
    // Registered as async, unlike the others here, because its handler returns only after the user
    // has answered the file dialog.
    table.add_async("save_text_to_file", save_text_to_file);
}

}  // namespace qvx::commands::catalogs
