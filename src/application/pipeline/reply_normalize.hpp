#pragma once
// Cleaning of every provider reply of a run: a leading reasoning block, a Markdown code
// fence, JSON wrappers, fence marker lines, the user's strip phrases and, for speech in
// a language that is not Chinese, Japanese or Korean, invented CJK characters.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/pipeline/pipeline_context.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"

namespace qvx::application::pipeline {

struct NormalizedResponse {
    std::string text;
    bool is_meaningful = false;
};

NormalizedResponse normalize_provider_response(std::string_view reply, bool parse_json,
                                               const std::vector<std::string>& strip_phrases,
                                               const std::optional<std::string>& language);

// The reply without a leading "<think>…</think>" block (a local reasoning model's
// thoughts, never the answer), trimmed. A <think> later in the text is kept.
std::string strip_leading_think_block(std::string_view text);

// Lines that repeat a fence marker are dropped (only when the exact marker occurs) and
// every strip phrase is removed wherever it stands; empty phrases are ignored.
std::string strip_marker_and_phrase_lines(std::string_view text, const std::vector<std::string>& strip_phrases);

bool is_meaningful_transcript(std::string_view text, bool check_meta_phrases);

std::vector<std::string> phrase_texts(const std::vector<infrastructure::catalogs::UserPhrase>& phrases);
// "a\n\nb" when b is not blank, else a.
std::string append_paragraph(std::string_view first, std::string_view second);
// The strip phrases of the context's store in store order; empty when there is no store
// or its lock is poisoned.
std::vector<std::string> strip_phrase_texts(const std::shared_ptr<StripPhrasesSlot>& store);

}  // namespace qvx::application::pipeline
