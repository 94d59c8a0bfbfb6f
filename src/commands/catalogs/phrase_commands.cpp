/*
 * Serves the user's lists of retry and strip phrases. Each handler fetches the store slots anew,
 * locks the one store it needs, applies its change through the catalog functions and answers with
 * the full list as it stands after the change. The lock is held until the reply is built, so no
 * other change slips in between. Only the retry side uses the language setting and the uploader.
 */
#include "commands/catalogs/phrase_commands.hpp"

#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::commands::catalogs {

namespace {

using infrastructure::catalogs::retry_phrases_to_json;
using infrastructure::catalogs::strip_phrases_to_json;

// Locks either kind of store and gives the guard to the caller, who holds the lock for as long as
// that guard lives. An absent slot is reported like a failed lock, with the list's own prefix in
// front of the shared text, so handlers need no null check.
template <typename Store>
tl::expected<typename Guarded<Store>::Guard, json> lock_store(const std::shared_ptr<Guarded<Store>>& slot,
                                                              const char* prefix) {
    if (!slot) return tl::unexpected<json>(json(std::string(prefix) + kPoisonedLockText));
    auto guard = slot->lock();
    if (!guard) return tl::unexpected<json>(json(guard.error()));
    return std::move(*guard);
}

}  // namespace

// Wraps the slot lookup so that it first obtains the application state and passes on its error.
// Each handler captures a copy of this wrapper, so the handlers stay valid after registration
// returns.
void register_phrase_commands(CommandTable& table, PhraseSlotsOf slots_of) {
    auto slots = [slots_of](CommandContext& ctx) -> ArgResult<PhraseSlots> {
        auto state = ctx.app_state();
        if (!state) return tl::unexpected<json>(state.error());
        return slots_of(**state);
    };

    table.add_sync("get_user_retry_phrases", [slots](CommandContext& ctx) -> CommandResult {
        log::info("[cmd] get_user_retry_phrases called");
        // The slots must be declared before the guard: locals are destroyed in reverse order, so
        // the lock is released while the shared pointer still keeps the store alive.
        QVX_TRY_ARG(s, slots(ctx));
        QVX_TRY_ARG(store, lock_store(s.retry, kRetryPhrasesLockPrefix));
        return retry_phrases_to_json(store->data);
    });
    table.add_sync("add_user_retry_phrase", [slots](CommandContext& ctx) -> CommandResult {
        log::info("[cmd] add_user_retry_phrase called");
        QVX_TRY_ARG(phrase, ctx.arg<std::string>("phrase"));
        QVX_TRY_ARG(s, slots(ctx));
        QVX_TRY_ARG(state, ctx.app_state());
        // Trimming serves only this test: a phrase of nothing but blanks is refused, while any
        // other is passed on as it was typed.
        if (infrastructure::catalogs::trim_unicode(phrase).empty())
            return reject(infrastructure::locale::translate_key("error.stt_retry_phrase_empty"));
        std::string language;
        {
            // The language is copied and the settings lock released before the phrase store is
            // locked, so this handler does not hold both at once and sets up no lock order between
            // them.
            auto settings = state::lock_settings(*state);
            if (!settings) return reject(settings.error());
            language = (*settings)->app.language;
        }
        QVX_TRY_ARG(store, lock_store(s.retry, kRetryPhrasesLockPrefix));
        if (auto done = infrastructure::catalogs::add_user_retry_phrase(*store, phrase, language, s.upload); !done)
            return reject(done.error());
        return retry_phrases_to_json(store->data);
    });
    table.add_sync("remove_user_retry_phrase", [slots](CommandContext& ctx) -> CommandResult {
        log::info("[cmd] remove_user_retry_phrase called");
        QVX_TRY_ARG(phrase, ctx.arg<std::string>("phrase"));
        QVX_TRY_ARG(s, slots(ctx));
        QVX_TRY_ARG(store, lock_store(s.retry, kRetryPhrasesLockPrefix));
        if (auto done = infrastructure::catalogs::remove_user_retry_phrase(*store, phrase, s.upload); !done)
            return reject(done.error());
        return retry_phrases_to_json(store->data);
    });
    table.add_sync("update_user_retry_phrases_settings", [slots](CommandContext& ctx) -> CommandResult {
        log::info("[cmd] update_user_retry_phrases_settings called");
        // Both settings are optional and are handed on as such, so the catalog function can tell
        // an omitted value from one that was sent, such as false or 0.
        QVX_TRY_ARG(share, ctx.optional_arg<bool>("shareEnabled"));
        QVX_TRY_ARG(max_length, ctx.optional_arg<std::int64_t>("maxResponseLength"));
        QVX_TRY_ARG(s, slots(ctx));
        QVX_TRY_ARG(store, lock_store(s.retry, kRetryPhrasesLockPrefix));
        if (auto done = infrastructure::catalogs::update_user_retry_phrases_settings(*store, share, max_length, s.upload); !done)
            return reject(done.error());
        return retry_phrases_to_json(store->data);
    });

    table.add_sync("get_user_strip_phrases", [slots](CommandContext& ctx) -> CommandResult {
        log::info("[cmd] get_user_strip_phrases called");
        QVX_TRY_ARG(s, slots(ctx));
        QVX_TRY_ARG(store, lock_store(s.strip, kStripPhrasesLockPrefix));
        return strip_phrases_to_json(store->data);
    });
    // The strip list takes no language and no uploader, so the settings are not locked; a refusal
    // by the catalog function becomes the command's error.
    table.add_sync("add_user_strip_phrase", [slots](CommandContext& ctx) -> CommandResult {
        log::info("[cmd] add_user_strip_phrase called");
        QVX_TRY_ARG(phrase, ctx.arg<std::string>("phrase"));
        QVX_TRY_ARG(s, slots(ctx));
        QVX_TRY_ARG(store, lock_store(s.strip, kStripPhrasesLockPrefix));
        if (auto done = infrastructure::catalogs::add_user_strip_phrase(*store, phrase); !done) return reject(done.error());
        return strip_phrases_to_json(store->data);
    });
    table.add_sync("remove_user_strip_phrase", [slots](CommandContext& ctx) -> CommandResult {
        log::info("[cmd] remove_user_strip_phrase called");
        QVX_TRY_ARG(phrase, ctx.arg<std::string>("phrase"));
        QVX_TRY_ARG(s, slots(ctx));
        QVX_TRY_ARG(store, lock_store(s.strip, kStripPhrasesLockPrefix));
        if (auto done = infrastructure::catalogs::remove_user_strip_phrase(*store, phrase); !done) return reject(done.error());
        return strip_phrases_to_json(store->data);
    });
}

}  // namespace qvx::commands::catalogs
