/*
 * Builds the default actions from one constant table. specs() holds a row for each action, and
 * default_action_set turns the rows into ActionDefinition objects, adding by id the few settings
 * that have no column, such as hotkeys and transform patterns. is_builtin_action_id searches the
 * same table, so both functions agree on which ids are built in. A new action needs a row, locale
 * texts for its key and, where required, an id branch in default_action_set.
 */
#include "infrastructure/catalogs/builtin_actions.hpp"

#include <array>

#include "infrastructure/catalogs/builtin_prompts.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::infrastructure::catalogs {

namespace {

using domain::ActionDefinition;
using domain::ActionMode;
using domain::Capability;
using domain::HotkeyExecutionMode;
namespace prompts = builtin_prompts;

// The kind of connection whose first appearance switches the action on. It is a single value, so a
// row can name at most one kind.
enum class AutoEnable { None, Llm, Stt, Tts, Sts };

struct Spec {
    // Stored catalogs refer to this id, also in deleted_default_ids. Renaming it makes
    // ensure_default_customs add the action again under the new id.
    std::string_view id;
    // Selects the locale texts and often differs from the id: default_rewrite uses
    // rewrite_correct.
    std::string_view key;
    // Position in the catalog, independent of the row order: paste_plain has 0 but stands second
    // in the table.
    std::int32_t sequence;
    ActionMode mode;
    bool enabled;
    // Separate from enabled; default_remove_empty_lines, for example, is enabled and hidden at
    // once.
    bool hidden;
    // Empty for actions that need no connection, such as the local transforms.
    std::optional<Capability> needs;
    AutoEnable auto_enable;
    HotkeyExecutionMode execution;
    std::string_view prompt;       // empty: no prompt
    std::string_view prompt_type;  // empty: none
};

constexpr auto Ai = ActionMode::AiTransform;
constexpr auto Local = ActionMode::LocalTransform;
constexpr auto Audio = ActionMode::AudioGeneration;
constexpr auto Paste = HotkeyExecutionMode::Paste;
constexpr auto Overlay = HotkeyExecutionMode::Overlay;

// Production order.
const std::array<Spec, 30>& specs() {
    // Rows are filled by position, so a new field in Spec must be added to each row at the same
    // place. The size has to follow the number of rows: an extra row does not compile, but a
    // missing one leaves an entry with an empty id. The table is built once, on the first call.
    static const std::array<Spec, 30> table{{
        {"default_rewrite", "rewrite_correct", 10, Ai, true, false, Capability::Llm, AutoEnable::Llm, Paste,
         prompts::kRewrite, "prompt"},
        {"paste_plain", "paste_plain_text", 0, Local, true, false, {}, AutoEnable::None, Paste, {}, {}},
        {"stt_paste", "audio_to_text", 2, Ai, false, false, Capability::Stt, AutoEnable::Stt, Paste, {}, {}},
        {"default_diplomatic_rewrite", "diplomatic_rewrite", 1, ActionMode::StaticTextPaste, true, false, {},
         AutoEnable::Llm, Paste, prompts::kDiplomaticRewrite, "static_text"},
        {"default_rewrite_en", "rewrite_correct_en", 11, Ai, false, false, Capability::Llm, AutoEnable::Llm, Paste,
         prompts::kRewriteEn, "prompt"},
        {"default_remove_empty_lines", "remove_empty_lines", 12, Local, true, true, {}, AutoEnable::None, Paste, {},
         {}},
        {"default_correction", "simple_correction", 13, Ai, false, false, Capability::Llm, AutoEnable::Llm, Paste,
         prompts::kCorrection, "prompt"},
        {"default_translate_en", "translate_english", 14, Ai, false, false, Capability::Llm, AutoEnable::Llm, Paste,
         prompts::kTranslateEn, "prompt"},
        {"default_translate_de", "translate_german", 15, Ai, false, false, Capability::Llm, AutoEnable::Llm, Paste,
         prompts::kTranslateDe, "prompt"},
        {"default_translate_fr", "translate_french", 16, Ai, false, false, Capability::Llm, AutoEnable::Llm, Paste,
         prompts::kTranslateFr, "prompt"},
        {"default_tone_professional", "tone_professional", 20, Ai, false, false, Capability::Llm, AutoEnable::Llm,
         Paste, prompts::kToneProfessional, "prompt"},
        {"default_summarize_text", "summarize_text", 21, Ai, false, false, Capability::Llm, AutoEnable::Llm, Paste,
         prompts::kSummarizeText, "prompt"},
        {"default_address_correction", "address_correction", 22, Ai, false, false, Capability::Llm, AutoEnable::Llm,
         HotkeyExecutionMode::PasteClipboard, prompts::kAddressCorrection, "prompt"},
        {"default_switch_interface_check", "network_switch_check", 23, Ai, false, false, Capability::Llm,
         AutoEnable::Llm, Paste, prompts::kSwitchInterfaceCheck, "prompt"},
        {"default_paste_as_markdown", "paste_as_markdown", 24, Local, true, true, {}, AutoEnable::None, Paste, {}, {}},
        {"default_paste_as_json", "paste_as_json", 25, Local, true, true, {}, AutoEnable::None, Paste, {}, {}},
        {"default_reply_draft", "reply_draft", 30, Ai, false, false, Capability::Llm, AutoEnable::Llm, Paste,
         prompts::kReplyDraft, "prompt"},
        {"default_action_items", "action_items", 31, Ai, false, false, Capability::Llm, AutoEnable::Llm, Paste,
         prompts::kActionItems, "prompt"},
        {"default_code_explain", "code_explain", 32, Ai, false, false, Capability::Llm, AutoEnable::Llm, Paste,
         prompts::kCodeExplain, "prompt"},
        {"default_explain_in_my_language", "explain_in_my_language", 33, Ai, false, false, Capability::Llm,
         AutoEnable::Llm, Paste, prompts::kExplainInMyLanguage, "prompt"},
        {"default_shorten", "shorten", 34, Ai, false, false, Capability::Llm, AutoEnable::Llm, Paste, prompts::kShorten,
         "prompt"},
        {"default_casual_tone", "casual_tone", 35, Ai, false, false, Capability::Llm, AutoEnable::Llm, Paste,
         prompts::kCasualTone, "prompt"},
        {"default_bullet_points", "bullet_points", 36, Ai, false, false, Capability::Llm, AutoEnable::Llm, Paste,
         prompts::kBulletPoints, "prompt"},
        {"default_key_takeaways", "key_takeaways", 37, Ai, false, false, Capability::Llm, AutoEnable::Llm, Paste,
         prompts::kKeyTakeaways, "prompt"},
        {"save_to_file", "save_to_file", 101, ActionMode::SaveToFile, true, false, {}, AutoEnable::None, Paste, {}, {}},
        {"default_amazon_link", "amazon_link", 102, Ai, false, false, Capability::Llm, AutoEnable::Llm, Paste,
         prompts::kAmazonLink, "prompt"},
        {"default_tts", "text_to_speech", 200, Audio, false, true, Capability::Tts, AutoEnable::Tts, Overlay, {}, {}},
        {"default_sfx", "sound_effects", 201, Audio, false, true, Capability::Tts, AutoEnable::Tts, Overlay, {}, {}},
        {"default_voice_changer", "voice_changer", 202, Audio, false, true, Capability::Sts, AutoEnable::Sts, Overlay,
         {}, {}},
        {"default_audio_isolation", "audio_isolation", 203, Audio, false, true, Capability::Sts, AutoEnable::Sts,
         Overlay, {}, {}},
    }};
    return table;
}

domain::LocalTransformConfig transform(domain::LocalTransformType type, std::string pattern, std::string replacement) {
    return {type, std::move(pattern), std::move(replacement)};
}

}  // namespace

std::vector<ActionDefinition> default_action_set(const std::optional<std::string>& desktop_folder) {
    const auto now = domain::current_instant();
    std::vector<ActionDefinition> out;
    out.reserve(specs().size());
    for (const Spec& s : specs()) {
        ActionDefinition a;
        a.id = std::string(s.id);
        a.kind = domain::ActionKind::Custom;
        a.mode = s.mode;
        // For default_rewrite this looks up "action.rewrite_correct.name", so a key needs both a
        // name and a description entry in the locale table.
        a.name = locale::translate_key("action." + std::string(s.key) + ".name");
        a.description = locale::translate_key("action." + std::string(s.key) + ".description");
        a.enabled = s.enabled;
        a.sequence = s.sequence;
        a.hidden = s.hidden;
        a.hotkey_execution_mode = s.execution;
        // Speech and sound effects start from text, so these two copy first. The other two audio
        // actions work on recorded audio and have no text to fetch.
        a.auto_copy_before = s.id == "default_tts" || s.id == "default_sfx";
        if (s.needs) a.capability_requirements.push_back({*s.needs, 1});
        // An empty column leaves the optional unset instead of storing an empty string;
        // prompt_type works the same way.
        if (!s.prompt.empty()) a.prompt_text = std::string(s.prompt);
        if (!s.prompt_type.empty()) a.prompt_type = std::string(s.prompt_type);
        // At most one of these four flags becomes true, and AutoEnable::None leaves them all
        // false.
        a.auto_enable_on_first_llm = s.auto_enable == AutoEnable::Llm;
        a.auto_enable_on_first_stt = s.auto_enable == AutoEnable::Stt;
        a.auto_enable_on_first_tts = s.auto_enable == AutoEnable::Tts;
        a.auto_enable_on_first_sts = s.auto_enable == AutoEnable::Sts;
        a.created_at = now;
        a.updated_at = now;

        using T = domain::LocalTransformType;
        // Default hotkeys must differ from each other, because sanitize_hotkey_conflicts clears a
        // text shared by runnable actions on all of them.
        if (s.id == "default_rewrite") a.direct_hotkey = "<ctrl>+<shift>+<alt>+k";
        // The pattern matches any text and the replacement puts the whole match back, so the
        // wording stays as it is.
        if (s.id == "paste_plain") a.local_transform_config = transform(T::Regex, ".*", "$0");
        // A run of three or more line breaks, LF or CRLF, matches as one. Text with a single empty
        // line has only two breaks in a row and is not matched, so paragraphs stay apart.
        if (s.id == "default_remove_empty_lines")
            a.local_transform_config = transform(T::Regex, "(\\r?\\n){3,}", "\\n\\n");
        // Markdown and Json are chosen by type alone, so pattern and replacement stay empty.
        if (s.id == "default_paste_as_markdown") a.local_transform_config = transform(T::Markdown, "", "");
        if (s.id == "default_paste_as_json") a.local_transform_config = transform(T::Json, "", "");
        if (s.id == "stt_paste") {
            a.direct_hotkey = "<ctrl>+<shift>+<alt>+m";
            a.mouse_trigger = "x2";
            // A default config is enough here; assigning it makes the optional present.
            a.stt_config = domain::SttConfig{};
        }
        if (s.id == "save_to_file") {
            domain::SaveFileConfig save;
            save.save_mode = domain::SaveMode::AutoFolder;
            // Stays unset when the desktop folder is unknown, while the mode remains AutoFolder.
            save.folder_path = desktop_folder;
            a.save_file_config = std::move(save);
        }
        // Each audio action gets a config, which is_runnable and needed_for in the repair passes
        // read to tell the kinds apart. default_tts has no branch below, so it relies on the
        // default generation_type of AudioGenConfig.
        if (s.mode == Audio) {
            domain::AudioGenConfig audio;
            if (s.id == "default_sfx") audio.generation_type = domain::AudioGenerationType::SoundEffects;
            if (s.id == "default_voice_changer") audio.generation_type = domain::AudioGenerationType::VoiceChanger;
            if (s.id == "default_audio_isolation") {
                audio.generation_type = domain::AudioGenerationType::AudioIsolation;
                audio.num_takes = 1;
            }
            a.audio_gen_config = std::move(audio);
        }
        out.push_back(std::move(a));
    }
    return out;
}

// Compares against the table without building any definitions. Hidden and disabled built-ins count
// too, and so does one the user has deleted, since the catalog is not consulted.
bool is_builtin_action_id(std::string_view id) {
    for (const Spec& s : specs())
        if (s.id == id) return true;
    return false;
}

}  // namespace qvx::infrastructure::catalogs
