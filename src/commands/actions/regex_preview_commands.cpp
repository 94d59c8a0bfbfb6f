/*
 * Lets the front end try a regular-expression replacement on sample text. The command reads its
 * three arguments and hands them to the preview function, which checks the size, runs the shared
 * transform and turns each of its outcomes into replaced text or an error text. Nothing is kept
 * between calls.
 */
#include "commands/actions/regex_preview_commands.hpp"

#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/transforms/regex_transform.hpp"

namespace qvx::commands::actions {

namespace transforms = infrastructure::transforms;

tl::expected<std::string, std::string> preview_regex_transform(const std::string& pattern,
                                                               const std::string& replacement,
                                                               const std::string& test_input) {
    using infrastructure::locale::MessageId;
    // The limit counts bytes, not characters: 600000 bytes pass, 600001 are refused before the
    // regex engine sees them.
    if (test_input.size() > kMaxPreviewInputBytes)
        return tl::unexpected<std::string>(infrastructure::locale::localized_message_text(MessageId::ErrorInputTooLarge));
    auto outcome = transforms::apply_regex_transform(pattern, replacement, test_input);
    if (auto* replaced = std::get_if<transforms::RegexReplaced>(&outcome)) return std::move(replaced->text);
    if (auto* invalid = std::get_if<transforms::RegexInvalid>(&outcome))
        return tl::unexpected<std::string>(infrastructure::locale::translate_key("error.regex_apply") + ": " +
                                           invalid->engine_error);
    // The two checks above have returned for their outcomes, so a refusal is what remains;
    // std::get throws if a new alternative is added without its own branch.
    return tl::unexpected<std::string>(std::get<transforms::RegexRefused>(outcome).message);
}

void register_regex_preview_commands(CommandTable& table) {
    table.add_sync("preview_regex_transform", [](CommandContext& ctx) -> CommandResult {
        QVX_TRY_ARG(pattern, ctx.arg<std::string>("pattern"));
        QVX_TRY_ARG(replacement, ctx.arg<std::string>("replacement"));
        QVX_TRY_ARG(test_input, ctx.arg<std::string>("testInput"));
        auto result = preview_regex_transform(pattern, replacement, test_input);
        if (!result) return reject(std::move(result.error()));
        return json(std::move(*result));
    });
}

}  // namespace qvx::commands::actions
