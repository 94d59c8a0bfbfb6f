/*
 * Answers text lookups from two tables: the replaceable one of the active language, then the
 * built-in English one. A shared mutex lets lookups run side by side while a replacement swaps the
 * active table in one step. translate_key builds on the lookup and turns a miss into visible
 * bracketed text.
 */
#include "infrastructure/locale/locale_lookup.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace qvx::infrastructure::locale {

namespace {

constexpr std::string_view kEnglishOnlyPrefixes[] = {"prompt.", "action."};

struct ActiveCatalog {
    std::shared_mutex mutex;
    // Starts empty, which means English, so lookups work before a language has been set.
    std::shared_ptr<const TextMap> table = std::make_shared<const TextMap>();  // guarded by mutex
};

// Both tables live until the process ends (never destroyed, so threads still looking up
// texts during exit find them intact).
ActiveCatalog& active_catalog() {
    static ActiveCatalog* catalog = new ActiveCatalog();
    return *catalog;
}

bool english_only(std::string_view key) {
    for (std::string_view prefix : kEnglishOnlyPrefixes) {
        if (key.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

const TextMap& builtin_english_catalog() {
    static const TextMap* table = new TextMap(build_builtin_english_catalog());
    return *table;
}

void replace_active_locale_catalog(TextMap catalog) {
    // The new table is built before the lock is taken, so lookups wait only for a pointer swap.
    auto next = std::make_shared<const TextMap>(std::move(catalog));
    auto& active = active_catalog();
    std::unique_lock lock(active.mutex);
    active.table.swap(next);
    // `next` now holds the old table; it is freed after the lock is released.
}

std::optional<std::string> lookup_locale_text(std::string_view key) {
    auto& active = active_catalog();
    // Held until the text has been copied out, since a replacement could otherwise free the table
    // during the search.
    std::shared_lock lock(active.mutex);
    const std::string k(key);
    if (!english_only(key) && !active.table->empty()) {
        if (auto it = active.table->find(k); it != active.table->end()) return it->second;
    }
    const auto& english = builtin_english_catalog();
    if (auto it = english.find(k); it != english.end()) return it->second;
    return std::nullopt;
}

std::string translate_key(std::string_view key) {
    if (auto text = lookup_locale_text(key)) return std::move(*text);
    std::string bracketed;
    bracketed.reserve(key.size() + 2);
    bracketed += '[';
    bracketed += key;
    bracketed += ']';
    return bracketed;
}

std::string localized_message_text(MessageId id) { return translate_key(message_key_text(id)); }

// The search runs over the original text, never over the output: "{a}-{a}" with "{a}" replaced by
// "x{a}" gives "x{a}-x{a}".
std::string fill_placeholder(std::string_view text, std::string_view placeholder, std::string_view value) {
    // An empty placeholder would be found at the same position for ever, and the loop below would
    // not end.
    if (placeholder.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(placeholder, pos);
        if (hit == std::string_view::npos) break;
        out.append(text, pos, hit - pos);
        out += value;
        pos = hit + placeholder.size();
    }
    out.append(text, pos, std::string_view::npos);
    return out;
}

}  // namespace qvx::infrastructure::locale
