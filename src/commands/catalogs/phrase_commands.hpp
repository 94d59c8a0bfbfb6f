#pragma once
// The retry-phrase and strip-phrase commands of the front end.
#include <functional>
#include <memory>

#include "commands/command.hpp"
#include "core/guarded.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"

namespace qvx::commands::catalogs {

inline constexpr const char* kRetryPhrasesLockPrefix = "User retry phrases lock poisoned: ";
inline constexpr const char* kStripPhrasesLockPrefix = "User strip phrases lock poisoned: ";

struct PhraseSlots {
    std::shared_ptr<Guarded<infrastructure::catalogs::UserRetryPhrasesStore>> retry;
    std::shared_ptr<Guarded<infrastructure::catalogs::UserStripPhrasesStore>> strip;
    infrastructure::catalogs::PhraseUploader upload;
};
// Where the application state keeps the two phrase stores.
using PhraseSlotsOf = std::function<PhraseSlots(const state::AppState&)>;

// get_user_retry_phrases, add_user_retry_phrase, remove_user_retry_phrase,
// update_user_retry_phrases_settings, get_user_strip_phrases, add_user_strip_phrase,
// remove_user_strip_phrase.
void register_phrase_commands(CommandTable& table, PhraseSlotsOf slots_of);

}  // namespace qvx::commands::catalogs
