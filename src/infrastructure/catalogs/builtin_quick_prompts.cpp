/*
 * Builds the default list of quick prompts from a constant table, one definition per row and in
 * row order. default_quick_prompts passes each row through make_builtin_quick_prompt, which adds
 * the values all built-ins share: the default mark and the left and right actions. The table holds
 * only what differs, so a prompt is added or changed there and a shared value is changed in the
 * maker. There is no shared mutable state.
 */
#include "infrastructure/catalogs/builtin_quick_prompts.hpp"

namespace qvx::infrastructure::catalogs {

using domain::QuickPromptContentType;
using domain::QuickPromptDefinition;

// Takes the arguments as they come: an empty or repeated id is not refused here, so keeping ids
// distinct is up to the caller and, for the built-ins, to the table.
QuickPromptDefinition make_builtin_quick_prompt(std::string_view id, std::string_view label,
                                                std::string_view description, std::string_view prompt_text,
                                                bool enabled, QuickPromptContentType content_type) {
    QuickPromptDefinition p;
    p.id = id;
    p.label = label;
    p.description = description;
    p.prompt_text = prompt_text;
    // Set here and not by the caller, so each definition made by this function counts as a
    // default, including those whose enabled flag is false.
    p.is_default = true;
    p.enabled = enabled;
    p.for_content_type = content_type;
    // A prompt that needs another pair must have it set on the returned definition, as neither the
    // parameters nor the table carry it.
    p.left_action = domain::QuickPromptAction::Fill;
    p.right_action = domain::QuickPromptAction::ExecuteCopy;
    return p;
}

namespace {

// The views point at string literals, which live for the whole program, so the rows can be
// constexpr. Fields are filled by position, and id, label, description and prompt_text share one
// type: swapping two of them in a row still compiles.
struct Row {
    std::string_view id, label, description, prompt_text;
    bool enabled;
    QuickPromptContentType type;
};

constexpr auto kImage = QuickPromptContentType::Image;
constexpr auto kAudio = QuickPromptContentType::Audio;
constexpr auto kLanguage = QuickPromptContentType::TextLanguage;
constexpr auto kText = QuickPromptContentType::TextGeneral;

// Grouped as 5 image, 2 audio, 10 language and 10 general text prompts. Ids are distinct but
// labels are not: Summarize and Extract each occur under image and under general text, so look a
// prompt up by its id. The flag before the type is enabled; 15 rows start enabled and 12, such as
// qp-lang-pt, are listed but switched off.
constexpr Row kRows[] = {
    {"qp-extract", "Extract", "OCR \u2014 read all text from the image",
     "Pull all visible text from the image and return it exactly as written.", true, kImage},
    {"qp-describe", "Describe", "Explain what the image shows", "Explain what's in the image.", true, kImage},
    {"qp-summarize", "Summarize", "Brief overview of the image content", "Short summary of the content.", true,
     kImage},
    {"qp-translate", "Translate", "Translate image text to English", "Translate detected text to english.", true,
     kImage},
    {"qp-analyze", "Analyze", "Spot details, patterns, and anomalies", "Find details, anomalies, or meaning.", true,
     kImage},
    {"qp-audio-transcribe", "Transcribe", "Convert speech to text, word for word",
     "Transcribe the following audio exactly as spoken. Output ONLY the transcription text, nothing else.", true,
     kAudio},
    {"qp-audio-instruct", "Instruct", "Answer a spoken question or command",
     "Listen to the user's audio and respond helpfully in text. Be concise and direct.", true, kAudio},
    {"qp-lang-en", "EN", "Translate to English",
     "Translate the following text into English. Output only the translated text.", true, kLanguage},
    {"qp-lang-es", "ES", "Translate to Spanish",
     "Translate the following text into Spanish. Output only the translated text.", true, kLanguage},
    {"qp-lang-fr", "FR", "Translate to French",
     "Translate the following text into French. Output only the translated text.", true, kLanguage},
    {"qp-lang-de", "DE", "Translate to German",
     "Translate the following text into German. Output only the translated text.", true, kLanguage},
    {"qp-lang-pl", "PL", "Translate to Polish",
     "Translate the following text into Polish. Output only the translated text.", true, kLanguage},
    {"qp-lang-pt", "PT", "Translate to Portuguese",
     "Translate the following text into Portuguese. Output only the translated text.", false, kLanguage},
    {"qp-lang-ja", "JA", "Translate to Japanese",
     "Translate the following text into Japanese. Output only the translated text.", false, kLanguage},
    {"qp-lang-hi", "HI", "Translate to Hindi",
     "Translate the following text into Hindi. Output only the translated text.", false, kLanguage},
    {"qp-lang-ar", "AR", "Translate to Arabic",
     "Translate the following text into Arabic. Output only the translated text.", false, kLanguage},
    {"qp-lang-zh", "ZH", "Translate to Chinese (Simplified)",
     "Translate the following text into Chinese (Simplified). Output only the translated text.", false, kLanguage},
    {"qp-text-rewrite", "Rewrite", "Rephrase for clarity and flow",
     "Rewrite the following text to improve clarity and readability while preserving the original meaning. Output "
     "only the rewritten text.",
     true, kText},
    {"qp-text-correct", "Correct", "Fix grammar, spelling, and punctuation",
     "Fix all grammar, spelling, and punctuation errors in the following text. Output only the corrected text.", true,
     kText},
    {"qp-text-summarize", "Summarize", "Distill the key points",
     "Provide a concise summary of the following text, highlighting the key points. Output only the summary.", true,
     kText},
    {"qp-text-explain", "Explain", "Break it down in simple terms",
     "Explain the meaning and intent of the following text in simple terms. Output only the explanation.", false,
     kText},
    {"qp-text-expand", "Expand", "Add depth while keeping the tone",
     "Expand the following text with additional detail and explanation while keeping the same tone. Output only the "
     "expanded text.",
     false, kText},
    {"qp-text-simplify", "Simplify", "Plain language, easy to understand",
     "Simplify the following text so it is easy to understand. Use plain language. Output only the simplified text.",
     false, kText},
    {"qp-text-formalize", "Formalize", "Professional tone for business use",
     "Rewrite the following text in a formal, professional tone suitable for business communication. Output only "
     "the formalized text.",
     false, kText},
    {"qp-text-extract", "Extract", "Pull out facts, names, and dates",
     "Extract and list the key facts, names, dates, and important items from the following text. Output only the "
     "extracted items.",
     false, kText},
    {"qp-text-structure", "Structure", "Organize with headings and lists",
     "Reorganize the following text into a well-structured format using headings, bullet points, or a table as "
     "appropriate. Output only the structured text.",
     false, kText},
    {"qp-text-classify", "Classify", "Sort by topic and sentiment",
     "Classify the following text by category, topic, and sentiment. Output only the classification.", false, kText},
};

}  // namespace

// Rebuilds the list on each call, so a caller may edit or reorder its result without changing what
// the next caller gets.
std::vector<QuickPromptDefinition> default_quick_prompts() {
    std::vector<QuickPromptDefinition> out;
    // The count comes from the table, so a new row needs no change here, and the vector allocates
    // its room once.
    out.reserve(std::size(kRows));
    for (const auto& row : kRows)
        out.push_back(make_builtin_quick_prompt(row.id, row.label, row.description, row.prompt_text, row.enabled,
                                                row.type));
    return out;
}

}  // namespace qvx::infrastructure::catalogs
