#pragma once
// Key lookup in the active language with English as the fallback, and placeholder filling.
// Every operation may be called from any thread; none fails.
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/locale/english_table.hpp"
#include "infrastructure/locale/message_id.hpp"

namespace qvx::infrastructure::locale {

// The built-in English table, built on first use (every caller waits for that one build)
// and never changed afterwards.
const TextMap& builtin_english_catalog();

// Replaces the active language's table as a whole: empty for English, otherwise the
// complete text map of the language. Lookups see the old or the new table, never a mix.
void replace_active_locale_catalog(TextMap catalog);

// The text of a key in the active language (an owned copy), or nothing. Keys beginning
// "prompt." or "action." are always answered from the English table.
std::optional<std::string> lookup_locale_text(std::string_view key);

// The text of a key; "[" key "]" when no table holds it.
std::string translate_key(std::string_view key);

// The text of a built-in message's key, as translate_key gives it.
std::string localized_message_text(MessageId id);

// Replaces every occurrence of the placeholder, left to right without overlap; inserted
// values are not searched again. An empty placeholder leaves the text unchanged.
std::string fill_placeholder(std::string_view text, std::string_view placeholder, std::string_view value);

}  // namespace qvx::infrastructure::locale
