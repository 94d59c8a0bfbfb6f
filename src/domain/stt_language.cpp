/*
 * Supplies the language list an SttConfig starts with, including an "all" entry.
 */
#include "domain/stt_language.hpp"

namespace qvx::domain {

std::vector<SttLanguage> default_stt_languages() {
    return {{"en", "English"}, {"es", "Spanish"}, {"fr", "French"},
            {"de", "German"},  {"pl", "Polish"},  {"all", "All Languages"}};
}

}  // namespace qvx::domain
