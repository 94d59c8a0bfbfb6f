/*
 * Declares string views for prompt texts without giving their values, so an includer can read them
 * at run time but cannot use them in constant expressions.
 */
#pragma once
// Prompt texts of the built-in actions.
#include <string_view>

namespace qvx::infrastructure::catalogs::builtin_prompts {

// The extern matters: a const at namespace scope has internal linkage by default, so without it
// each including file would need its own definition.
extern const std::string_view kRewrite;
extern const std::string_view kDiplomaticRewrite;
extern const std::string_view kRewriteEn;
extern const std::string_view kCorrection;
extern const std::string_view kTranslateEn;
extern const std::string_view kTranslateDe;
extern const std::string_view kTranslateFr;
extern const std::string_view kToneProfessional;
extern const std::string_view kSummarizeText;
extern const std::string_view kAddressCorrection;
extern const std::string_view kSwitchInterfaceCheck;
extern const std::string_view kReplyDraft;
extern const std::string_view kActionItems;
extern const std::string_view kCodeExplain;
extern const std::string_view kExplainInMyLanguage;
extern const std::string_view kShorten;
extern const std::string_view kCasualTone;
extern const std::string_view kBulletPoints;
extern const std::string_view kKeyTakeaways;
extern const std::string_view kAmazonLink;

}  // namespace qvx::infrastructure::builtin_prompts
