/*
 * Builds the single message sent for a text run out of a template, the placeholder values and the
 * typed text. The "clipboard" value is cut to the size limit first and then searched for injection
 * phrases; after that, the parts that are present decide the layout. Where the user's text is
 * fenced, lines that imitate a fence marker are altered before the fence goes around them. The
 * warning prefix is added last, so it stands ahead of whatever layout was chosen.
 */
#include "application/pipeline/user_message.hpp"

#include <mutex>

#include "application/pipeline/text_limits.hpp"
#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"

namespace qvx::application::pipeline {

namespace {

constexpr std::string_view kSuspiciousPattern =
    R"re((?i)(ignore\s+(all\s+)?previous\s+instructions|you\s+are\s+now|forget\s+(everything|your\s+instructions)|disregard\s+(all|the|your)|system\s*prompt|do\s+not\s+follow|override\s+instructions|new\s+instructions|act\s+as\s+if|pretend\s+(you|that)|jailbreak|DAN\s*mode))re";
constexpr std::string_view kZeroWidthJoiner = "\xE2\x80\x8D";

// "\n" + begin fence + "\n" + text + "\n" + end fence.
std::string fence_block(std::string_view text) {
    std::string block;
    block.reserve(text.size() + kFenceBegin.size() + kFenceEnd.size() + 3);
    block += '\n';
    block += kFenceBegin;
    block += '\n';
    block += neutralize_fence_markers(text);
    block += '\n';
    block += kFenceEnd;
    return block;
}

}  // namespace

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Steps back over continuation bytes so that no character is split: cutting "abcé" (5 bytes) at 4
// would land inside "é", so the result is "abc". The returned view points into the caller's text
// and must not outlive it.
std::string_view cut_to_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The static local is compiled on the first call, and C++ makes that initialisation thread-safe;
// later calls return the same object.
const Regex& suspicious_prompt_regex() {
    static const Regex pattern = [] {
        auto compiled = Regex::compile(kSuspiciousPattern);
        return std::move(*compiled);  // a fixed pattern: it always compiles
    }();
    return pattern;
}

std::string neutralize_fence_markers(std::string_view text) {
    // Reply cleaning drops lines equal to a marker (trimmed, ASCII case ignored), and a
    // model reads such a line as the end of the user's text. A zero-width joiner right
    // after the leading dashes keeps the line readable and stops both.
    if (text.find("---") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t pos = 0;
    // The bound includes text.size() so that a text ending in a line feed still gets its empty
    // last line; the loop then leaves through the break.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        const std::string trimmed = infrastructure::catalogs::trim_unicode(line);
        if (equals_ascii_ci(trimmed, kFenceBegin) || equals_ascii_ci(trimmed, kFenceEnd)) {
            // Both markers begin with "---" and only trimmed characters can stand before it, so
            // the search succeeds and finds the marker's own dashes.
            const std::size_t dashes = line.find("---");
            out.append(line.substr(0, dashes + 3));
            out.append(kZeroWidthJoiner);
            out.append(line.substr(dashes + 3));
        } else {
            out.append(line);
        }
        if (nl == std::string_view::npos) break;
        out += '\n';
        pos = nl + 1;
    }
    return out;
}

UserMessage build_user_message(const std::optional<std::string>& template_text, const PlaceholderMap& placeholders,
                               const std::optional<std::string>& extra) {
    UserMessage message;
    std::string extra_text = extra ? infrastructure::catalogs::trim_unicode(*extra) : std::string();
    std::string_view fence_slot;
    // This is a view into the caller's map, not a copy; the later cut only shortens the view and
    // leaves the map's value as it was.
    if (auto it = placeholders.find("clipboard"); it != placeholders.end()) fence_slot = it->second;
    if (fence_slot.size() > kRunTextLimitBytes) {
        fence_slot = cut_to_char_boundary(fence_slot, kRunTextLimitBytes);
        log::warn("Clipboard content truncated to {} bytes", kRunTextLimitBytes);
    }
    if (extra_text.size() > kRunTextLimitBytes)
        extra_text = std::string(cut_to_char_boundary(extra_text, kRunTextLimitBytes));
    if (!fence_slot.empty() && suspicious_prompt_regex().search(fence_slot)) {
        log::warn("Clipboard content contains suspicious pattern (possible prompt injection)");
        message.injection_suspected = true;
    }

    std::string text;
    if (template_text) {
        // Both names stand for the same text, so "{selected_text}" is turned into "{clipboard}"
        // before the search for known keys.
        std::string tmpl = infrastructure::locale::fill_placeholder(*template_text, "{selected_text}", "{clipboard}");
        bool has_placeholder = false;
        for (const auto& [key, value] : placeholders)
            if (tmpl.find("{" + key + "}") != std::string::npos) has_placeholder = true;
        if (has_placeholder) {
            // Template mode: the user's text stands where the template put it, unfenced.
            for (const auto& [key, value] : placeholders)
                tmpl = infrastructure::locale::fill_placeholder(tmpl, "{" + key + "}", value);
            text = std::move(tmpl);
            if (!extra_text.empty()) text += "\n\nAdditionally: " + extra_text;
        } else {
            // Without a placeholder the template is a plain instruction. "Translate" with the
            // clipboard "Hola" gives "Instruction: Translate", a blank line (the block starts with
            // its own line feed), then "Hola" between the fence lines.
            text = "Instruction: " + tmpl;
            if (!extra_text.empty()) text += "\nAdditionally: " + extra_text;
            if (!fence_slot.empty()) text += "\n" + fence_block(fence_slot);
        }
    } else if (!extra_text.empty() && !fence_slot.empty()) {
        // With no template, the typed text takes the role of the instruction for the fenced
        // clipboard text.
        text = "Instruction: " + extra_text + "\n" + fence_block(fence_slot);
    } else if (extra_text.empty()) {
        // With no instruction at all, the clipboard text is the whole message and gets no fence;
        // if it is empty too, the message is empty.
        text = std::string(fence_slot);
    } else {
        text = extra_text;
    }
    message.text = message.injection_suspected ? std::string(kInjectionWarningPrefix) + text : std::move(text);
    return message;
}

}  // namespace qvx::application::pipeline
