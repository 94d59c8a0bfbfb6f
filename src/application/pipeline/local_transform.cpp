/*
 * Applies an action's local text transform and returns either the new text or an ActionError. The
 * regex and JSON branches work on the "clipboard" entry of the inputs, while the Markdown branch
 * reads HTML through the clipboard slot and uses that entry only as a fallback. Regex and JSON
 * failures are reported as MissingConfig, a failed clipboard lock as Unknown.
 */
#include "application/pipeline/local_transform.hpp"

#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/transforms/markdown.hpp"
#include "infrastructure/transforms/regex_transform.hpp"
#include "infrastructure/transforms/text_to_json.hpp"

namespace qvx::application::pipeline {

using domain::ActionErrorKind;
namespace transforms = infrastructure::transforms;

tl::expected<std::string, ActionError> transform_result_text(delivery::ClipboardReaderSlot& clipboard,
                                                             const domain::ActionDefinition& action,
                                                             const PlaceholderMap& inputs) {
    using Failure = tl::unexpected<ActionError>;
    std::string input;
    // A missing entry is not an error; the input then stays empty.
    if (auto it = inputs.find("clipboard"); it != inputs.end()) input = it->second;
    // An action without a config gets a default-built one, whose type then picks the branch.
    const domain::LocalTransformConfig config = action.local_transform_config.value_or(domain::LocalTransformConfig{});
    switch (config.type) {
        case domain::LocalTransformType::Regex: {
            auto outcome = transforms::apply_regex_transform(config.pattern, config.replacement, input);
            if (auto* replaced = std::get_if<transforms::RegexReplaced>(&outcome)) return std::move(replaced->text);
            if (auto* invalid = std::get_if<transforms::RegexInvalid>(&outcome))
                return Failure(action_orchestrator::action_error("Invalid regex: " + invalid->engine_error,
                                                                 ActionErrorKind::MissingConfig));
            // The other two outcomes are ruled out above. std::get throws on any further
            // alternative, so a new one needs its own check before this line.
            return Failure(action_orchestrator::action_error(std::get<transforms::RegexRefused>(outcome).message,
                                                             ActionErrorKind::MissingConfig));
        }
        case domain::LocalTransformType::Markdown: {
            // The guard lives to the end of this case, so the HTML is read while the lock is held.
            auto guard = clipboard.lock();
            if (!guard) {
                std::string error = guard.error();
                const std::string prefix = clipboard.prefix();
                // Drops the slot's own prefix, but only at the very start, so the message does not
                // carry two introductions.
                if (error.rfind(prefix, 0) == 0) error = error.substr(prefix.size());
                return Failure(action_orchestrator::action_error("Clipboard lock failed: " + error,
                                                                 ActionErrorKind::Unknown));
            }
            std::optional<std::string> html;
            if (**guard) html = (**guard)->read_html();
            // Covers both a slot without a reader and a read that yields no HTML: the input is
            // returned unchanged.
            if (!html) return input;
            return transforms::html_to_markdown(*html);
        }
        case domain::LocalTransformType::Json: {
            auto converted = transforms::text_to_json(input);
            if (converted) return std::move(*converted);
            using infrastructure::locale::MessageId;
            return Failure(action_orchestrator::action_error(
                infrastructure::locale::fill_placeholder(
                    infrastructure::locale::localized_message_text(MessageId::ErrorJsonTransformFailed), "{detail}",
                    converted.error()),
                ActionErrorKind::MissingConfig));
        }
    }
    // Reached only when the type holds a value with no case above; the input passes through.
    return input;
}

}  // namespace qvx::application::pipeline
