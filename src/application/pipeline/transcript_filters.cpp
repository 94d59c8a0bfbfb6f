/*
 * Tells replies without real speech from transcripts by walking them as code points, so that
 * trimming and punctuation tests work on whole characters. The annotation scan cuts out the
 * content of a bracket pair, encodes it back to UTF-8 and hands it to the smaller tests for
 * speech, length and event names. The word tests work on a normalised form of the text, which the
 * phrase table has to match. No state is shared: a result depends only on the arguments.
 */
#include "application/pipeline/transcript_filters.hpp"

#include <array>
#include <vector>

#include "application/pipeline/unicode_text.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"

namespace qvx::application::pipeline {

namespace {

// Entries must be lower case with single spaces, because they are searched for in normalised text:
// "[BLANK_AUDIO]" is compared as "blank audio".
constexpr std::array<std::string_view, 10> kNoSpeechEvents = {"blank audio", "silence",  "music",    "noise",
                                                              "inaudible",   "no speech", "applause", "laughter",
                                                              "pause",       "static"};
constexpr std::array<char32_t, 8> kSentenceEnds = {U'.', U'!', U'?', U'\u2026', U'\u3002', U'\uFF01', U'\uFF1F',
                                                   U'\uFF61'};

std::string encode(const std::vector<char32_t>& cps, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) append_utf8(out, cps[i]);
    return out;
}

std::vector<std::string> split_spaces(std::string_view text) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = text.find(' ', pos);
        if (next == std::string_view::npos) next = text.size();
        if (next > pos) words.emplace_back(text.substr(pos, next - pos));
        pos = next + 1;
    }
    return words;
}

}  // namespace

bool is_nospeech_marker(std::string_view text) {
    auto cps = decode_utf8(infrastructure::catalogs::trim_unicode(text));
    // Only the end is stripped: "nospeech..." passes, while "[NOSPEECH]" keeps its opening
    // bracket, has 9 code points left and fails.
    while (!cps.empty() && (is_ascii_punctuation(cps.back()) || is_white_space(cps.back()) || cps.back() == U'\u2026'))
        cps.pop_back();
    if (cps.size() != 8) return false;
    constexpr std::u32string_view kMarker = U"NOSPEECH";
    for (std::size_t i = 0; i < 8; ++i) {
        char32_t c = cps[i];
        if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
        if (c != kMarker[i]) return false;
    }
    return true;
}

std::string normalize_annotation_words(std::string_view text) {
    std::string lower = infrastructure::catalogs::unicode_lower(text);
    std::string out, word;
    for (char32_t c : decode_utf8(lower)) {
        if (c != U'_' && is_letter_or_digit(c)) {
            append_utf8(word, c);
            continue;
        }
        // A separator closes the word in progress, and a space is added only between two words, so
        // "Don't  stop!" gives "don t stop" with no space at either end.
        if (!word.empty()) {
            if (!out.empty()) out += ' ';
            out += word;
            word.clear();
        }
    }
    if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

bool names_no_speech_event(std::string_view inner) {
    // The added spaces make the search match whole words, even at the start or end: "background
    // music" contains " music ", "musical" does not.
    const std::string padded = " " + normalize_annotation_words(inner) + " ";
    for (auto phrase : kNoSpeechEvents)
        if (padded.find(" " + std::string(phrase) + " ") != std::string::npos) return true;
    return false;
}

bool is_short_annotation(std::string_view inner, bool allow_line_breaks) {
    if (has_more_code_points_than(inner, 80)) return false;
    if (inner.empty()) return true;
    if (inner.find_first_of("[(") != std::string_view::npos) return false;
    if (!allow_line_breaks && inner.find('\n') != std::string_view::npos) return false;
    return true;
}

bool looks_like_spoken_sentence(std::string_view inner) {
    const auto words = split_spaces(normalize_annotation_words(inner));
    // One word said over and over is ruled out before the end mark is looked at, so "Ha, ha, ha!"
    // is not speech although it ends with "!".
    if (words.size() >= 2) {
        bool all_same = true;
        for (const auto& w : words) all_same = all_same && w == words.front();
        if (all_same) return false;
    }
    auto cps = decode_utf8(inner);
    while (!cps.empty() && is_white_space(cps.back())) cps.pop_back();
    if (!cps.empty()) {
        for (char32_t end : kSentenceEnds)
            if (cps.back() == end) return true;
    }
    // Words are counted between white space in the original text, so "don't" is one word here but
    // two in the normalised form.
    std::size_t count = 0;
    bool in_word = false;
    for (char32_t c : cps) {
        if (is_white_space(c)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++count;
        }
    }
    return count > 6;
}

bool is_annotation_only(std::string_view text, bool lenient) {
    const auto cps = decode_utf8(infrastructure::catalogs::trim_unicode(text));
    bool marker = false;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        if (c == U'\u266A' || c == U'\u266B') {
            marker = true;
            continue;
        }
        // Brackets are ASCII punctuation too, so a closer without its opener must be refused
        // before the punctuation test below would skip it.
        if (c == U')' || c == U']') return false;
        if (c == U'(' || c == U'[') {
            const char32_t closer = c == U'(' ? U')' : U']';
            std::size_t j = i + 1;
            while (j < cps.size() && cps[j] != closer) ++j;
            if (j >= cps.size()) return false;
            const std::string inner = encode(cps, i + 1, j);
            // Only round brackets get the speech test: "(Thanks for watching.)" ends with a full
            // stop and makes the whole text a transcript.
            if (c == U'(' && looks_like_spoken_sentence(inner)) return false;
            bool is_marker = false;
            if (lenient)
                is_marker = is_short_annotation(inner, c == U'[') || names_no_speech_event(inner);
            else
                is_marker = names_no_speech_event(inner);
            if (!is_marker) return false;
            marker = true;
            // Jumps to the closer, which the loop's own step then passes; otherwise the label's
            // letters would be read as spoken text.
            i = j;
            continue;
        }
        if (is_white_space(c) || is_ascii_punctuation(c) || c == U'\u2026') continue;
        return false;
    }
    // An empty text or bare punctuation gets here without a marker and is not an annotation.
    return marker;
}

}  // namespace qvx::application::pipeline
