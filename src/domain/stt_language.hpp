/*
 * Pairs a language code with its readable name and declares the starting list.
 */
#pragma once
#include <string>
#include <vector>

namespace qvx::domain {

struct SttLanguage {
    std::string code;
    std::string name;
    bool operator==(const SttLanguage&) const = default;
};

std::vector<SttLanguage> default_stt_languages();

}  // namespace qvx::domain
