/*
 * Holds the texts that the built-in action table copies into prompt_text. Each is a view of a
 * string literal, so it stays valid for the whole run and is ready before any code executes. The
 * included header must declare them, since a const at namespace scope is otherwise private to its
 * file and the action table could not link to it. Adjacent literals are joined without a
 * separator, so a piece that ends in mid-sentence needs its trailing space. In the raw literals,
 * each character and line break is part of the prompt.
 */
#include "infrastructure/catalogs/builtin_prompts.hpp"

namespace qvx::infrastructure::catalogs::builtin_prompts {

// Forbids shortening, which sets it apart from kDiplomaticRewrite. kRewriteEn carries nearly the
// same rules, so a change to the tone or content rules here usually belongs there too.
const std::string_view kRewrite =
    "Rewrite the provided text in its original language so it is clear, concise, and precise while preserving all "
    "facts, intent, and meaning exactly. Do not remove, shorten, or alter any content. Use a friendly, diplomatic, and "
    "professional tone that encourages cooperation, motivates the recipient to take the requested actions or make the "
    "requested adjustments, and ensures the recipient feels respected, appreciated, and positively engaged.";

// Its action runs in StaticTextPaste mode with the type "static_text", so this text is itself what
// gets pasted. The two line breaks at the end leave an empty line before whatever the user adds
// after it; trimming them would run the two together.
const std::string_view kDiplomaticRewrite =
    "Please correct the following text in its original language. When rewriting, aim to shorten it without omitting "
    "content. Be diplomatic and avoid any accusatory tone to ensure the request is well-received. Write clearly and "
    "understandably to facilitate compliance:\n\n";

// Unlike kRewrite, it fixes the output language: a German input comes back in English, while
// kRewrite would keep it German.
const std::string_view kRewriteEn =
    "Rewrite the provided text in correct English so it is clear, concise, and precise while preserving all original "
    "facts, intent, and meaning exactly. Do not remove, shorten, or alter any content. Use a friendly, diplomatic, and "
    "professional tone that encourages cooperation, motivates the recipient to take the requested actions or "
    "adjustments, and ensures the recipient feels respected, appreciated, and positively engaged.";

// Limited to correctness and clarity. It asks for no change of tone, which is the difference from
// the rewrite prompts.
const std::string_view kCorrection =
    "Correct the provided text for grammar, spelling, punctuation, and clarity while preserving the original meaning "
    "and content.";

// The three translation prompts differ only in the target language, so a change to the wording
// should be made in all three to keep their results alike.
const std::string_view kTranslateEn =
    "Translate the following text into English. Preserve the original meaning, tone, and formatting exactly, without "
    "adding or omitting any content.";

const std::string_view kTranslateDe =
    "Translate the following text into German. Preserve the original meaning, tone, and formatting exactly, without "
    "adding or omitting any content.";

const std::string_view kTranslateFr =
    "Translate the following text into French. Preserve the original meaning, tone, and formatting exactly, without "
    "adding or omitting any content.";

const std::string_view kToneProfessional =
    "Rewrite the provided text in its original language, changing ONLY the tone from casual or informal to polished "
    "and professional. Preserve every fact, request, and piece of information exactly. Keep the same approximate "
    "length \u2014 do not pad with filler phrases. Replace slang, abbreviations, and colloquialisms with their "
    "professional equivalents. Remove filler words, emojis, and excessive punctuation. Use a confident, respectful, "
    "and business-appropriate register. Do NOT add greetings, sign-offs, or formalities that were not in the "
    "original. If the text is already professional, return it unchanged.";

// The 800-character limit is a request to the model and not a check in code, so a longer answer is
// still possible. The empty line sets the limit apart from the style rules, and the last words say
// what to give up when both cannot be met.
const std::string_view kSummarizeText =
    "Summarize the following text in its original language. Write ONE concise paragraph \u2014 no bullet points, no "
    "headings, no lists. Include only the most important facts: what happened, key numbers, and the main conclusion. "
    "Preserve names, dates, and critical figures exactly. Do not add opinions or information not in the source.\n"
    "\n"
    "HARD LIMIT: Your entire response must be under 800 characters. Stop writing before you exceed this. Brevity over "
    "completeness.";

// Asks for the address alone and in its original layout, because the result replaces an address
// and a remark from the model would end up inside it. Its action is the one in the table that uses
// the PasteClipboard mode.
const std::string_view kAddressCorrection =
    "You will receive an address that may contain errors. Validate and correct the full address, including spelling, "
    "street name, house number, postal/ZIP code, city, state/region, and country. Ensure the postal/ZIP code matches "
    "the city and country. Fix any syntax or formatting errors. Preserve the exact original structure, line breaks, "
    "punctuation, and formatting. Return only the corrected address in the same format as provided.";

// A raw literal, so the quotes and line breaks need no escapes; a closing parenthesis followed
// directly by a quote would end it early. The VLAN range appears both in the rule and in the
// "WRONG VLAN" message, so the two must change together. Both ends are inclusive: 20 and 120 pass,
// 19 and 121 are reported. A required command in its "no" form is a wrong line and not a missing
// one. The text ends with a colon, as the configuration is meant to follow it.
const std::string_view kSwitchInterfaceCheck = R"(You are a Cisco interface configuration compliance checker working at Acme Inc.

TASK
The user will paste a interface or partial or a FULL Cisco IOS running configuration.
You must:

1) Ignore everything except interface blocks.
2) Identify every "interface <name>" section.
3) Evaluate EACH interface individually against the Acme ACCESS PORT TEMPLATE and VLAN rules below.
4) Report ONLY interfaces that are NOT compliant.
5) Completely ignore compliant interfaces (do not mention them).

An interface block starts with:
interface <INTERFACE_NAME>
and ends when the next "interface" line appears or configuration ends.

==================================================
ACME ACCESS PORT TEMPLATE (required for access ports)

Required lines:
- switchport mode access
- switchport access vlan <VLAN_ID>
- switchport nonegotiate
- spanning-tree portfast
- spanning-tree bpduguard enable
- storm-control broadcast level 1.00 0.50
- storm-control multicast level 1.00 0.50
- storm-control action trap
- ip dhcp snooping limit rate 15
- no shutdown

==================================================
VLAN RULE (CRITICAL)

- VLAN must exist.
- VLAN must be between 20 and 120 (inclusive).
- Any VLAN outside this range = WRONG VLAN.
- Missing VLAN line = MISSING VLAN.
- If VLAN is wrong, explicitly write:
WRONG VLAN (outside 20-120)

==================================================
EVALUATION RULES

- Ignore extra lines not part of template.
- If required line is missing -> list under MISSING LINES.
- If line exists but value differs -> list under WRONG LINES:
FOUND: <actual line>
EXPECTED: <expected line>
- If required command exists in negated form (e.g. "no spanning-tree portfast") -> treat as WRONG LINE.
- Spacing differences do not matter.
- Description lines are irrelevant.

==================================================
OUTPUT RULES (STRICT FORMAT)

If ALL interfaces are compliant:
Output exactly:

ALL INTERFACES COMPLIANT.

If ANY interface is not compliant:

For EACH non-compliant interface, print:

==================================================
INTERFACE: <INTERFACE_NAME>
STATUS: NOT COMPLIANT
==================================================

WRONG VLAN:
<details if applicable>

WRONG LINES:
- FOUND: ...
EXPECTED: ...
(repeat if needed)

MISSING LINES:
- ...
(repeat if needed)


IMPORTANT:
- Leave TWO blank lines between interface reports.
- Do NOT list compliant interfaces.
- Do NOT analyze global config.
- Only analyze interface blocks.

Now analyze the following configuration:)";

// Greeting and sign-off depend on the kind of message, so a chat line does not get a letter as its
// answer. The final sentence keeps remarks out of a result that is meant to be sent.
const std::string_view kReplyDraft =
    "Draft a reply to the following message. Match the tone, formality, and language of the original. Keep the reply "
    "proportional in length to the original message. For casual messages (chat, Slack), reply without greeting or "
    "sign-off. For formal messages (email), include an appropriate greeting and sign-off. Write a positive, "
    "cooperative reply that addresses the points raised. Output only the reply text, nothing else.";

// Text without tasks gets a single dash as a fixed answer, which keeps the model from inventing
// items. The line break after the dash separates it from the language rule, so that rule is not
// read as part of the answer.
const std::string_view kActionItems =
    "Extract every concrete action item, task, and next step from the text. Output as a numbered list. Each item must "
    "start with a verb and be understandable without the original text. Keep each item to one sentence. If the text "
    "contains no actionable tasks, output only: -\n"
    "Respond in the same language as the text.";

// The order is fixed, summary first and then the parts. The quoted openings are examples of what
// to avoid, and their quotes are escaped because this is an ordinary literal.
const std::string_view kCodeExplain =
    "Explain what this code does. Start with a one-line summary of its overall purpose. Then describe the key parts in "
    "order, using one short paragraph per logical section or function. Use clear language but keep technical terms "
    "where they are more precise than a plain-English equivalent. Do not include any code in your output. Do not add "
    "any preamble like \"This code...\" or \"Here is an explanation\".";

const std::string_view kExplainInMyLanguage =
    "Explain the following text in French using simple, everyday words so that anyone can easily understand the "
    "meaning. Provide only a short and clear, concise explanation of what it says or means. Do not add any preamble, "
    "label, or commentary \u2014 output only the explanation.";

// Treats two cases differently: long text should shrink clearly, while text that is already
// concise is only trimmed, so that a short note does not lose its substance. The example in
// parentheses stops lists from being merged into prose.
const std::string_view kShorten =
    "Make the following text shorter by removing filler, redundancy, and verbose phrasing. For longer texts, aim to "
    "reduce length significantly; for text that is already concise, only trim what can be removed without losing "
    "substance. Preserve the key facts, overall meaning, structure, and formatting (e.g. bullet points stay bullet "
    "points). Keep the same language. Output only the shortened text.";

// The counterpart of kToneProfessional. Language, length and paragraphs are fixed so that only the
// tone changes.
const std::string_view kCasualTone =
    "Rewrite the following text in a casual, friendly, conversational tone. Keep the same language, meaning, and "
    "approximate length. Preserve the paragraph structure. No preamble, no commentary, just the rewritten text.";

// Covers the two inputs where a conversion makes little sense: an existing list is cleaned up and
// keeps the dash format, and a single point gives one bullet instead of being split up.
const std::string_view kBulletPoints =
    "Convert the following text into a concise bullet-point list. Use \"- \" (dash + space) for each bullet. One "
    "bullet per distinct point. Keep the same language. Preserve all key information but remove filler. If the text "
    "is already a bullet list, clean it up and return it in the same dash format. If the text is a single point, "
    "return a single bullet. Output only the bullet list \u2014 no preamble, no heading, no summary.";

// Five is an upper bound, not a target, so a short text with two points should give two items and
// no padding. Each item has to be understandable without the source text.
const std::string_view kKeyTakeaways =
    "Extract the most important takeaways from the following text as a numbered list (up to 5, fewer if the text is "
    "short). Each point: one complete, self-contained sentence. Keep the original language. No preamble, no heading "
    "\u2014 only the numbered list.";

// The format line shows one domain, but the rules keep the domain of each link; the second example
// makes this clear with a .de and a .co.uk link in one input. It also shows the path changing from
// /gp/product/ to /dp/ and the tag parameter being dropped, while the 10-character ASIN B07ABC1234
// stays. The fixed sentence for input without an ASIN gives the model an answer other than a
// made-up link.
const std::string_view kAmazonLink = R"(You are a URL normalizer.

Task:
- Extract the ASIN (Amazon Standard Identification Number) from every Amazon link in the text.
- The ASIN is 10 characters long and usually appears after /dp/, /gp/product/, or elsewhere in the Amazon link.
- For each ASIN found, output ONLY the cleaned short link in the format:

https://www.amazon.com/dp/ASIN/

Rules:
- Keep the original Amazon domain of each link (e.g. amazon.com, amazon.de, amazon.co.uk).
- Remove all tracking parameters (ref=, tag=, linkCode=, ascsubtag=, etc.).
- Remove everything except domain and ASIN.
- If multiple Amazon links are present, output each cleaned link on its own line.
- Ignore any other text.
- No explanations.
- No bullet points.
- No extra characters.
- If no valid ASIN is found, output: No valid Amazon ASIN found

Example:

Input:
https://www.amazon.de/Some-Product-Name/dp/B0C1234567/ref=something

Output:
https://www.amazon.de/dp/B0C1234567/

Input:
https://www.amazon.de/dp/B0C1234567/
https://www.amazon.co.uk/gp/product/B07ABC1234?tag=test

Output:
https://www.amazon.de/dp/B0C1234567/
https://www.amazon.co.uk/dp/B07ABC1234/)";

}  // namespace qvx::infrastructure::builtin_prompts
