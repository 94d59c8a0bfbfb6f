/*
 * Turns a raw model reply into plain text and judges whether a transcript says anything.
 * normalize_provider_response runs its steps in a fixed order, each on the output of the one
 * before: think block, code fence, JSON if asked for, marker lines and phrases, then the CJK
 * filter if a language is given. JSON inside a code fence is therefore already bare when the JSON
 * step looks at it. An unwrapping step that does not recognise its shape hands the text back
 * unchanged. The code keeps no state of its own; only strip_phrase_texts takes a lock, to copy the
 * phrases out.
 */
#include "application/pipeline/reply_normalize.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "application/pipeline/text_limits.hpp"
#include "application/pipeline/transcript_filters.hpp"
#include "application/pipeline/unicode_text.hpp"
#include "application/pipeline/user_message.hpp"
#include "core/json/outside_json.hpp"
#include "core/log.hpp"

namespace qvx::application::pipeline {

using infrastructure::catalogs::trim_unicode;

namespace {

// The order is the priority: the first of these keys that holds a string wins, so
// {"message":"a","text":"b"} gives "b".
constexpr std::array<std::string_view, 10> kReplyKeys = {"text",    "result",  "response", "content",
                                                         "output",  "message", "insert",   "transcription",
                                                         "final_transcription", "prompt"};
// Compared with the part of the language tag before the first "-" or "_", so "zh-TW" and "ja_JP"
// both match.
constexpr std::array<std::string_view, 4> kCjkLanguages = {"zh", "ja", "ko", "yue"};
// Both ends of a range are included. Full-width Latin letters and digits lie outside the ranges
// and survive the filter.
constexpr std::array<std::pair<char32_t, char32_t>, 14> kCjkRanges = {{{0x1100, 0x11FF},
                                                                       {0x3000, 0x303F},
                                                                       {0x3040, 0x309F},
                                                                       {0x30A0, 0x30FF},
                                                                       {0x3130, 0x318F},
                                                                       {0x31F0, 0x31FF},
                                                                       {0x3400, 0x4DBF},
                                                                       {0x4E00, 0x9FFF},
                                                                       {0xAC00, 0xD7AF},
                                                                       {0xF900, 0xFAFF},
                                                                       {0xFE30, 0xFE4F},
                                                                       {0xFF65, 0xFF9F},
                                                                       {0x20000, 0x2A6DF},
                                                                       {0x2F800, 0x2FA1F}}};
// A transcript is rejected only when it equals one of these words as a whole; a sentence that
// contains one is kept.
constexpr std::array<std::string_view, 3> kModeWords = {"transcribe", "instruct", "translate"};
// Searched for as substrings of lower-cased text, so an entry with a capital letter would never
// match.
constexpr std::array<std::string_view, 19> kSttMetaPhrases = {
    "provide the audio",     "transcribe it exactly",   "i'll transcribe",
    "provide me with",       "i can only help with transcribing", "i'll be happy to assist",
    "if you have audio in",  "thank you for watching",  "thanks for watching",
    "subtitles by",          "amara.org",               "please subscribe",
    "see you next time",     "transcript emily beynon", "untertitelung des zdf",
    "untertitel im auftrag des zdf", "untertitelung im auftrag des zdf", "fürs zuschauen",
    "für's zuschauen"};

bool contains_text(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::string unwrap_code_fence(const std::string& text) {
    // Six bytes is the shortest text in which the opening and closing fences do not share
    // backticks; five backticks in a row also start and end with three.
    if (text.size() <= 5 || text.rfind("```", 0) != 0 || text.compare(text.size() - 3, 3, "```") != 0) return text;
    std::string_view inner(text);
    inner = inner.substr(3, inner.size() - 6);
    // A further fence inside means more than one block, as in "```a``` and ```b```". Taking off
    // the outer pair would leave the inner fences unbalanced.
    if (contains_text(inner, "```")) return text;
    if (auto nl = inner.find('\n'); nl != std::string_view::npos) {
        const std::string first = trim_unicode(inner.substr(0, nl));
        // A short first line without a space is taken for the language tag, so "```json\n{}\n```"
        // gives "{}". A first line that has a space or is longer than 20 bytes stays as content.
        if (!first.empty() && first.size() <= 20 && first.find(' ') == std::string::npos) inner = inner.substr(nl + 1);
        else if (first.empty()) inner = inner.substr(nl + 1);
    }
    return trim_unicode(inner);
}

// Needs a non-empty text, because front() is read without a check; the caller tests for that.
std::string unwrap_json(const std::string& text) {
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    // Quoted text that does not parse to a single JSON string is returned with its quotes.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        auto value = json::parse_outside_json(text);
        if (value.is_string()) return value.get<std::string>();
        return text;
    }
    if (text.front() != '{') return text;
    auto value = json::parse_outside_json(text);
    if (value.is_object()) {
        for (auto key : kReplyKeys) {
            auto it = value.find(std::string(key));
            if (it != value.end() && it->is_string()) return it->get<std::string>();
        }
        // With no known key, the string with the most bytes is taken. Only a strictly longer one
        // replaces it, so {"a":"xx","b":"yy"} gives "xx". The pointer refers into value and is
        // copied from before value goes away.
        const std::string* longest = nullptr;
        std::string longest_key;
        for (auto it = value.begin(); it != value.end(); ++it) {  // keys in byte order
            if (it->is_string() && (!longest || it->get_ref<const std::string&>().size() > longest->size())) {
                longest = &it->get_ref<const std::string&>();
                longest_key = it.key();
            }
        }
        if (longest) {
            log::debug("[normalize_provider_response] unknown JSON key \"{}\", used string fallback", longest_key);
            return *longest;
        }
        log::debug("[normalize_provider_response] JSON with no string values ({} bytes)", text.size());
        return text;
    }
    // Only text that failed to parse and is enclosed in braces goes on: "{hello}" becomes "hello".
    // As it starts with "{" and ends with "}", it has at least two bytes, which the subtraction
    // below relies on.
    if (!value.is_discarded() || text.back() != '}') return text;
    log::debug("[normalize_provider_response] stripped non-JSON braces wrapper");
    std::string inner = trim_unicode(std::string_view(text).substr(1, text.size() - 2));
    if (inner.empty()) return text;
    if (inner.size() > 1 && inner.front() == '"' && inner.back() == '"') {
        std::string unquoted = trim_unicode(std::string_view(inner).substr(1, inner.size() - 2));
        // When nothing but blanks stands between the quotes, the quotes are kept, so this step
        // does not turn a reply into an empty one.
        return unquoted.empty() ? inner : unquoted;
    }
    return inner;
}

bool in_cjk_range(char32_t c) {
    for (auto [lo, hi] : kCjkRanges)
        if (c >= lo && c <= hi) return true;
    return false;
}

}  // namespace

std::string strip_leading_think_block(std::string_view text) {
    std::string trimmed = trim_unicode(text);
    constexpr std::string_view kOpen = "<think>", kClose = "</think>";
    if (trimmed.rfind(kOpen, 0) != 0) return trimmed;
    // The first closing tag ends the block. Without one the text is returned whole, since nothing
    // shows where the thoughts end; a reply that is only a closed block gives an empty string.
    const std::size_t close = trimmed.find(kClose);
    if (close == std::string::npos) return trimmed;
    return trim_unicode(std::string_view(trimmed).substr(close + kClose.size()));
}

NormalizedResponse normalize_provider_response(std::string_view reply, bool parse_json,
                                               const std::vector<std::string>& strip_phrases,
                                               const std::optional<std::string>& language) {
    std::string text = strip_leading_think_block(reply);
    if (text.empty()) return {};
    text = unwrap_code_fence(text);
    // An empty fence such as "``````" leaves nothing here, and unwrap_json must not be given an
    // empty text.
    if (parse_json && !text.empty()) text = unwrap_json(text);
    text = strip_marker_and_phrase_lines(text, strip_phrases);
    if (language) {
        std::string_view prefix(*language);
        // Without a separator the search gives npos and the whole tag is kept: "pt-BR" becomes
        // "pt", "de" stays "de".
        prefix = prefix.substr(0, prefix.find_first_of("-_"));
        bool cjk = false;
        for (auto code : kCjkLanguages) cjk = cjk || equals_ascii_ci(prefix, code);
        if (!cjk) {
            std::string filtered;
            // The ranges are code points, so the text is decoded before the test and encoded
            // again: "Hello 世界" becomes "Hello" once trimmed.
            for (char32_t c : decode_utf8(text))
                if (!in_cjk_range(c)) append_utf8(filtered, c);
            filtered = trim_unicode(filtered);
            if (filtered != text) {
                log::debug(
                    "[normalize_provider_response] stripped CJK hallucination chars from non-CJK STT response "
                    "(lang={})",
                    *language);
                // A reply made up only of removed characters ends as the default result, with
                // empty text and is_meaningful false.
                if (filtered.empty()) return {};
            }
            text = std::move(filtered);
        }
    }
    NormalizedResponse out;
    // Has to come before the move below, which leaves text without a defined value.
    out.is_meaningful = is_meaningful_transcript(text, true);
    out.text = std::move(text);
    return out;
}

std::string strip_marker_and_phrase_lines(std::string_view text, const std::vector<std::string>& strip_phrases) {
    const bool markers = contains_text(text, kFenceBegin) || contains_text(text, kFenceEnd);
    bool phrases = false;
    for (const auto& p : strip_phrases) phrases = phrases || (!p.empty() && contains_text(text, p));
    // With nothing to remove the text comes back untrimmed; after a removal pass the result is
    // trimmed.
    if (!markers && !phrases) return std::string(text);
    std::string out;
    if (markers) {
        std::size_t pos = 0;
        bool first = true;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            // The carriage return is dropped as well, so CRLF text that goes through the marker
            // pass comes out with plain line feeds.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            const std::string trimmed = trim_unicode(line);
            // The exact marker is needed to start this pass, but inside it lines are compared
            // without ASCII case. Only a line that is nothing but a marker goes; one that mentions
            // it among other words is kept.
            if (!equals_ascii_ci(trimmed, kFenceBegin) && !equals_ascii_ci(trimmed, kFenceEnd)) {
                if (!first) out += '\n';
                out.append(line);
                first = false;
            }
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
    } else {
        out = std::string(text);
    }
    // Each phrase goes until none is left; an empty phrase would never stop, so it is skipped.
    for (const auto& phrase : strip_phrases) {
        if (phrase.empty()) continue;
        // One pass is not enough, because a removal can join two halves into a new match: taking
        // "ab" out of "aabb" leaves "ab" again. Each pass shortens the text, so the loop ends.
        while (contains_text(out, phrase)) {
            std::string next;
            next.reserve(out.size());
            std::size_t pos = 0;
            for (std::size_t at; (at = out.find(phrase, pos)) != std::string::npos; pos = at + phrase.size())
                next.append(out, pos, at - pos);
            next.append(out, pos, std::string::npos);
            out = std::move(next);
        }
    }
    return trim_unicode(out);
}

bool is_meaningful_transcript(std::string_view text, bool check_meta_phrases) {
    // Trimmed and lower-cased once, so that the comparisons below can use lower-case literals.
    const std::string t = infrastructure::catalogs::unicode_lower(trim_unicode(text));
    if (t.empty() || contains_text(t, "nospeech") || is_nospeech_marker(t) || is_annotation_only(t, false)) return false;
    for (auto word : kModeWords)
        if (t == word) return false;
    // Long speech may well contain "thanks for watching"; only a text of up to 100 characters is
    // rejected for it. The count is in code points, so accented letters do not use up the limit
    // faster.
    if (check_meta_phrases && count_code_points(t) <= 100) {
        for (auto phrase : kSttMetaPhrases)
            if (contains_text(t, phrase)) return false;
    }
    return true;
}

std::vector<std::string> phrase_texts(const std::vector<infrastructure::catalogs::UserPhrase>& phrases) {
    std::vector<std::string> out;
    out.reserve(phrases.size());
    for (const auto& p : phrases) out.push_back(p.phrase);
    return out;
}

std::string append_paragraph(std::string_view first, std::string_view second) {
    // Only the second text is tested for being blank. An empty first text would put the blank line
    // at the start of the result.
    if (trim_unicode(second).empty()) return std::string(first);
    std::string out(first);
    out += "\n\n";
    out += second;
    return out;
}

std::vector<std::string> strip_phrase_texts(const std::shared_ptr<StripPhrasesSlot>& store) {
    if (!store) return {};
    auto guard = store->lock();
    if (!guard) return {};
    // The copy is made while the guard is still held, so callers work on the phrases without the
    // lock.
    return phrase_texts((*guard)->data.phrases);
}

}  // namespace qvx::application::pipeline
