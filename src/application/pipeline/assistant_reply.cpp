// is_assistant_reply: a speech model that talks to the user instead of transcribing
// (refuses, asks for the audio or the text, announces that it will transcribe). English
// and German phrasings.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "application/pipeline/transcript_filters.hpp"
#include "application/pipeline/unicode_text.hpp"
#include "infrastructure/catalogs/phrase_stores.hpp"

namespace qvx::application::pipeline {

namespace {

using Words = std::vector<std::string>;
// The length is spelled out for each table and has to match its entries. Too many entries fail to
// compile, while too few leave empty views at the end, and an empty entry in kEchoPhrases would be
// found in every text.
template <std::size_t N>
using List = std::array<std::string_view, N>;

// Entries are compared with the normalised reply, so they must be lowercase, with straight
// apostrophes and single spaces. An opener alone proves nothing: "sorry i'm late" is ordinary
// dictation, so an echo phrase or a cannot-help ending has to back it up.
constexpr List<20> kRefusalOpeners = {"i'm sorry", "i am sorry", "sorry", "i apologize", "i apologise", "unfortunately",
                                      "i can't", "i cannot", "i can only", "i'm unable", "i am unable", "i'm not able",
                                      "i am not able", "as an ai", "es tut mir leid", "tut mir leid", "entschuldigung",
                                      "leider", "ich kann", "als ki"};
// Searched as plain substrings, so a cut stem such as "audio transkrib" also matches "audio
// transkribieren".
constexpr List<20> kEchoPhrases = {"transcribe audio", "transcribing audio", "transcription of audio", "transcribe it",
                                   "only transcribe", "exactly as spoken", "audio clip", "provide an audio",
                                   "provide the audio", "assist with that", "assist you with that",
                                   "help with that request", "language model", "audio transkrib", "nur transkrib",
                                   "transkription von audio", "transkription des audio", "audioclip", "audiodatei",
                                   "sprachmodell"};
// Accepted only as the last words of the reply, so a longer sentence that merely contains one is
// not caught by this table.
constexpr List<29> kCannotHelpEndings = {
    "help with that", "help with this", "help you with that", "help you with this", "assist with that",
    "assist with this", "assist you with that", "assist you with this", "help with that request",
    "help with this request", "assist with that request", "assist with this request", "comply with that request",
    "comply with this request", "fulfill that request", "fulfill this request", "fulfil that request",
    "fulfil this request", "dabei nicht helfen", "damit nicht helfen", "dabei kann ich nicht helfen",
    "damit kann ich nicht helfen", "dabei kann ich dir nicht helfen", "dabei kann ich ihnen nicht helfen",
    "dabei nicht behilflich sein", "damit nicht behilflich sein", "bei dieser anfrage nicht helfen",
    "diese anfrage nicht erfüllen", "dieser anfrage nicht nachkommen"};
constexpr List<32> kCourtesyOpeners = {"please", "kindly", "could you", "can you", "would you", "sure", "of course",
                                       "certainly", "absolutely", "okay", "ok", "i'd be happy", "i would be happy",
                                       "i'd be glad", "i would be glad", "happy to help", "no problem", "go ahead",
                                       "bitte", "könntest du", "kannst du", "könnten sie", "können sie", "würdest du",
                                       "würden sie", "gerne", "gern", "klar", "natürlich", "sicher",
                                       "selbstverständlich", "kein problem"};
constexpr List<19> kObjectWords = {"text", "audio", "message", "content", "passage", "sentence", "paragraph",
                                   "recording", "document", "file", "clip", "input", "nachricht", "inhalt", "satz",
                                   "absatz", "aufnahme", "datei", "dokument"};
// Each entry is compared with one split word, so an entry of two words would never match. "hoch"
// and "bereit" are detached parts of German verbs, as in "lade die datei hoch".
constexpr List<35> kRequestVerbs = {"provide", "upload", "share", "send", "attach", "submit", "record", "play", "give",
                                    "paste", "enter", "type", "hoch", "hochladen", "hochlädst", "bereit",
                                    "bereitstellen", "bereitstellst", "teile", "teilst", "teilen", "sende", "sendest",
                                    "senden", "schick", "schicke", "schickst", "schicken", "gib", "gibst", "geben",
                                    "hänge", "hängst", "anhängen", "aufnehmen"};
constexpr List<2> kObjectJoiners = {"or", "and"};
constexpr List<2> kRelativeWords = {"that", "which"};
constexpr List<3> kDesirePhrases = {"would like", "want", "wish"};
// Lists participles without an -ed ending, such as "done" and "written", because asks_for_the_text
// recognises the regular ones by their ending.
constexpr List<10> kDesireContinuations = {"me to", "to be", "to have", "to get", "made", "done", "written",
                                           "rewritten", "proofread", "shown"};
// Consulted only after "want to" or "wish to"; after "would like to" any word is accepted.
constexpr List<26> kEditVerbs = {"make", "rewrite", "rephrase", "reword", "paraphrase", "translate", "summarize",
                                 "summarise", "shorten", "condense", "expand", "improve", "correct", "fix", "edit",
                                 "polish", "proofread", "format", "reformat", "convert", "transform", "simplify",
                                 "revise", "transcribe", "formalize", "formalise"};
constexpr List<9> kGermanRelativeOpeners = {"den du", "die du", "das du", "den sie", "die sie", "das sie",
                                            "den ich", "die ich", "das ich"};
constexpr List<10> kGermanWishPhrases = {"haben möchtest", "haben möchten", "haben willst", "haben wollen",
                                         "lassen möchtest", "lassen möchten", "lassen willst", "lassen wollen", "soll",
                                         "sollte"};
// Unlike the courtesy openers, these may stand anywhere in a sentence, and they count only
// together with a request verb and an audio word.
constexpr List<24> kRequestPhrases = {"if you", "please", "once you", "when you", "could you", "can you",
                                      "would you", "feel free to", "you can", "you could", "go ahead", "bitte",
                                      "wenn du", "wenn sie", "falls du", "falls sie", "sobald du", "sobald sie",
                                      "kannst du", "könntest du", "können sie", "könnten sie", "du kannst", "sie können"};
constexpr List<16> kAudioWords = {"audio", "recording", "recordings", "speech", "voice", "audiodatei", "audiodateien",
                                  "audioclip", "audiodaten", "audioaufnahme", "aufnahme", "aufnahmen",
                                  "sprachaufnahme", "sprachnachricht", "tonaufnahme", "sprache"};
// Each phrase must run right up to the audio word, apart from fillers. That is why "don't have
// access to" is listed beside "don't have": in "don't have access to audio" the shorter one is
// followed by "access" and fails.
constexpr List<68> kNoAudioPhrases = {
    "don't have", "do not have", "don't currently have", "do not currently have", "don't have access to",
    "do not have access to", "didn't receive", "did not receive", "haven't received", "have not received",
    "didn't get", "did not get", "haven't gotten", "have not gotten", "wasn't given", "was not given",
    "haven't been given", "have not been given", "can't hear", "cannot hear", "can not hear", "couldn't hear",
    "could not hear", "don't hear", "do not hear", "unable to hear", "not able to hear", "can't detect",
    "cannot detect", "couldn't detect", "could not detect", "didn't detect", "did not detect", "don't detect",
    "do not detect", "unable to detect", "can't find", "cannot find", "couldn't find", "could not find", "don't see",
    "do not see", "can't see", "cannot see", "can't access", "cannot access", "unable to access", "can't process",
    "cannot process", "unable to process", "can't listen to", "cannot listen to", "unable to listen to",
    "there's no", "there is no", "there was no", "there are no", "there were no", "there isn't", "there is not",
    "there wasn't", "there was not", "there aren't", "there are not", "kein", "keine", "keinen", "keinerlei"};
constexpr List<5> kNoAudioFillers = {"any", "an", "a", "actual", "audible"};
// The only words that may follow the audio word in a clear complaint. The German participles are
// needed because they close the sentence, as in "ich habe keine audiodatei erhalten". Each added
// word widens what counts as a missing-audio reply.
constexpr List<103> kNoAudioTrailers = {
    "to", "transcribe", "transcription", "for", "me", "in", "your", "this", "the", "that", "message", "request",
    "input", "prompt", "yet", "here", "attached", "provided", "included", "available", "at", "all", "so", "far",
    "currently", "right", "now", "file", "files", "clip", "clips", "data", "content", "recording", "audio", "i",
    "can", "could", "with", "work", "process", "it", "of", "was", "were", "has", "been", "is", "are", "sent",
    "shared", "uploaded", "any", "erhalten", "bekommen", "empfangen", "gehört", "hören", "finden", "gefunden",
    "erkennen", "erkannt", "vor", "vorliegen", "vorhanden", "enthalten", "angehängt", "beigefügt", "mitgeschickt",
    "bereitgestellt", "übermittelt", "hochgeladen", "gesendet", "geschickt", "zum", "transkribieren", "deiner",
    "ihrer", "dieser", "der", "nachricht", "anfrage", "eingabe", "bisher", "noch", "derzeit", "momentan", "aktuell",
    "hier", "datei", "dateien", "ich", "kann", "könnte", "worden", "wurde", "wurden", "ist", "sind", "gibt", "es",
    "mir", "liegt"};
constexpr List<5> kClauseConjunctions = {"and", "then", "so", "und", "dann"};
constexpr List<5> kFirstPersonWords = {"i", "i'll", "i'd", "i'm", "ich"};
constexpr List<2> kTranscribeStems = {"transcri", "transkri"};
// One word that belongs to none of the accepted groups makes the whole clause count as neither. "i
// will transcribe the interview" is left alone because of "interview".
constexpr List<72> kClauseVocabulary = {
    "will", "would", "can", "could", "be", "am", "able", "happy", "glad", "gladly", "to", "assist", "help", "you",
    "with", "the", "a", "an", "it", "them", "that", "this", "your", "audio", "recording", "file", "clip", "for",
    "then", "accurately", "exactly", "as", "spoken", "verbatim", "into", "text", "start", "proceed", "right", "away",
    "ready", "here", "any", "whatever", "kann", "werde", "würde", "gerne", "gern", "dir", "ihnen", "dich", "sie",
    "es", "das", "die", "diese", "der", "bei", "mit", "helfen", "helfe", "behilflich", "sein", "dann", "sofort",
    "für", "wörtlich", "genau", "audiodatei", "aufnahme", "datei"};
constexpr List<4> kReadyPhrases = {"i'm ready to", "i am ready to", "i'm here to", "i am here to"};

template <std::size_t N>
bool in(const List<N>& list, std::string_view word) {
    for (auto w : list)
        if (w == word) return true;
    return false;
}

// A text shorter than the prefix yields a shorter slice, which compares unequal, so no length test
// is needed.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test comes first because the unsigned subtraction would wrap when the suffix is longer
// than the text.
bool ends_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// The code point just before byte `pos` / at byte `pos`; none at the edges.
std::optional<char32_t> char_before(std::string_view s, std::size_t pos) {
    if (pos == 0) return std::nullopt;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so the two bytes of
    // "ü" decode as one letter rather than as broken pieces.
    std::size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto cps = decode_utf8(s.substr(start, pos - start));
    return cps.empty() ? std::nullopt : std::optional<char32_t>(cps.back());
}
std::optional<char32_t> char_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return std::nullopt;
    std::size_t end = pos + 1;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    auto cps = decode_utf8(s.substr(pos, end - pos));
    return cps.empty() ? std::nullopt : std::optional<char32_t>(cps.front());
}
// The edge of the text has no code point and so counts as a word boundary.
bool is_alnum_at(const std::optional<char32_t>& c) { return c && is_letter_or_digit(*c); }

// "sure" matches "sure, go on" but not "surely", because the character after the phrase must not
// be a letter or digit.
bool starts_with_whole_word(std::string_view text, std::string_view phrase) {
    return starts_with(text, phrase) && !is_alnum_at(char_at(text, phrase.size()));
}

// Byte offsets just after each whole-word occurrence of the phrase.
std::vector<std::size_t> whole_word_ends(std::string_view text, std::string_view phrase) {
    std::vector<std::size_t> ends;
    // Advancing by one byte rather than by the phrase length also tests overlapping occurrences.
    for (std::size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
        if (!is_alnum_at(char_before(text, at)) && !is_alnum_at(char_at(text, at + phrase.size())))
            ends.push_back(at + phrase.size());
    }
    return ends;
}

// Works on code points, so a multi-byte quotation mark or dash is removed whole. Text without a
// letter or digit becomes empty.
std::string strip_leading_non_alnum(std::string_view text) {
    auto cps = decode_utf8(text);
    std::size_t i = 0;
    while (i < cps.size() && !is_letter_or_digit(cps[i])) ++i;
    std::string out;
    for (; i < cps.size(); ++i) append_utf8(out, cps[i]);
    return out;
}

std::string strip_trailing_non_alnum(std::string_view text) {
    auto cps = decode_utf8(text);
    while (!cps.empty() && !is_letter_or_digit(cps.back())) cps.pop_back();
    std::string out;
    for (char32_t c : cps) append_utf8(out, c);
    return out;
}

// Apostrophes stay inside words but are trimmed from their edges, so "don't" survives while a word
// in single quotes loses them. Any other character ends the word: "audio-file" gives two words,
// and a run of apostrophes alone gives none.
Words split_plain_words(std::string_view text) {
    Words words;
    std::string word;
    auto flush = [&] {
        std::size_t a = 0, b = word.size();
        while (a < b && word[a] == '\'') ++a;
        while (b > a && word[b - 1] == '\'') --b;
        if (b > a) words.push_back(word.substr(a, b - a));
        word.clear();
    };
    for (char32_t c : decode_utf8(text)) {
        if (c == U'\'' || is_letter_or_digit(c)) append_utf8(word, c);
        else flush();
    }
    // The last word may have no separator after it, so it must be flushed here.
    flush();
    return words;
}

// Expanding "you'd" lets "you'd like" match the desire phrase "would like" after a separate "you".
Words split_reply_words(std::string_view text) {
    Words out;
    for (auto& w : split_plain_words(text)) {
        if (w == "you'd") {
            out.push_back("you");
            out.push_back("would");
        } else {
            out.push_back(std::move(w));
        }
    }
    return out;
}

// Whether `phrase` (its plain words) stands at `at` in `words`.
bool run_at(const Words& words, std::size_t at, const Words& phrase) {
    // An empty phrase never matches, and the bounds test keeps the loop below from reading past
    // the end.
    if (phrase.empty() || at + phrase.size() > words.size()) return false;
    for (std::size_t k = 0; k < phrase.size(); ++k)
        if (words[at + k] != phrase[k]) return false;
    return true;
}
bool has_run(const Words& words, const Words& phrase) {
    for (std::size_t i = 0; i < words.size(); ++i)
        if (run_at(words, i, phrase)) return true;
    return false;
}

// Splits at ASCII bytes, which never occur inside a multi-byte UTF-8 sequence, so no character is
// cut. The marks are dropped, blank pieces are skipped, and a piece may begin with the space that
// followed the mark.
std::vector<std::string> sentences(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    for (char c : text) {
        if (c == '.' || c == '!' || c == '?' || c == ';') {
            if (!infrastructure::catalogs::trim_unicode(current).empty()) out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!infrastructure::catalogs::trim_unicode(current).empty()) out.push_back(current);
    return out;
}

template <std::size_t N>
bool starts_with_any_whole_word(std::string_view text, const List<N>& list) {
    for (auto p : list)
        if (starts_with_whole_word(text, p)) return true;
    return false;
}

// 1: says the audio is missing; 0: mentions missing audio with more after it; 2: neither.
int classify_no_audio_clause(std::string_view sentence) {
    // In "i don't have any audio to transcribe" the phrase "don't have" puts j at 3, "any" is
    // skipped as a filler, "audio" matches, and "to" and "transcribe" are both trailers, so the
    // result is 1. In "there is no audio in the kitchen" the word "kitchen" is no trailer and the
    // result is 0.
    const Words words = split_plain_words(sentence);
    int result = 2;
    for (auto phrase : kNoAudioPhrases) {
        const Words pw = split_plain_words(phrase);
        for (std::size_t p = 0; p < words.size(); ++p) {
            if (!run_at(words, p, pw)) continue;
            std::size_t j = p + pw.size();
            // Two fillers are the limit, enough for "any actual audio"; a third leaves j on a word
            // that is no audio word, and the match fails.
            for (int skipped = 0; skipped < 2 && j < words.size() && in(kNoAudioFillers, words[j]); ++skipped) ++j;
            if (j >= words.size() || !in(kAudioWords, words[j])) continue;
            bool all_trailers = true;
            for (std::size_t k = j + 1; k < words.size(); ++k) all_trailers = all_trailers && in(kNoAudioTrailers, words[k]);
            if (all_trailers) return 1;
            // Only provisional: the search goes on, since another phrase or position in the same
            // sentence may still give 1.
            result = 0;
        }
    }
    return result;
}

bool begins_with_stem(const std::string& word) {
    for (auto stem : kTranscribeStems)
        if (starts_with(word, stem)) return true;
    return false;
}

// 1: "I will transcribe it, you provide…" or a ready phrase; 0: a plain first-person
// transcription statement; 2: anything else.
int classify_first_person_clause(std::string_view sentence) {
    // Only the text after the last comma, and after the last conjunction within that, is judged.
    // From "please upload the file and i'll transcribe it" the tail is "i'll transcribe it", which
    // gives 0. A sentence ending in a conjunction leaves an empty tail and gives 2.
    const std::size_t comma = sentence.rfind(',');
    const std::string_view clause = comma == std::string_view::npos ? sentence : sentence.substr(comma + 1);
    const Words words = split_reply_words(clause);
    std::size_t start = 0;
    for (std::size_t i = 0; i < words.size(); ++i)
        if (in(kClauseConjunctions, words[i])) start = i + 1;
    const Words tail(words.begin() + static_cast<std::ptrdiff_t>(start), words.end());
    bool first_person = false, stem = false;
    for (const auto& w : tail) {
        first_person = first_person || in(kFirstPersonWords, w);
        stem = stem || begins_with_stem(w);
    }
    if (!first_person || !stem) return 2;
    bool you_then_verb = false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const auto& w = tail[i];
        // A request verb is tolerated only directly after "you": "i will transcribe the audio you
        // provide" gives 1, while the same verb elsewhere falls outside the vocabulary and gives
        // 2.
        const bool verb_after_you = in(kRequestVerbs, w) && i > 0 && tail[i - 1] == "you";
        you_then_verb = you_then_verb || verb_after_you;
        if (!in(kFirstPersonWords, w) && !begins_with_stem(w) && !in(kClauseVocabulary, w) && !verb_after_you) return 2;
    }
    if (you_then_verb) return 1;
    // Ready phrases count only in a clause that has already passed the vocabulary test above.
    for (auto phrase : kReadyPhrases)
        if (has_run(tail, split_plain_words(phrase))) return 1;
    return 0;
}

// Looks for an object word, "you" and a desire phrase in a row, then checks what is desired. In
// "please provide the text you'd like me to translate" the words after "text" are "you", "would
// like" and "me to", which is enough. Without a courteous start, a request verb must come before
// the object, as in "send the text you want improved".
bool asks_for_the_text(const std::string& t, bool courteous) {
    for (const auto& s : sentences(t)) {
        const Words w = split_reply_words(s);
        // Courtesy at the start of the whole reply covers every sentence, so "sure. here is the
        // text you want translated" matches in its second sentence. Otherwise the sentence's own
        // start counts, once the space left by splitting is stripped.
        const bool s_courteous = courteous || starts_with_any_whole_word(strip_leading_non_alnum(s), kCourtesyOpeners);
        bool verb_before = false;
        for (std::size_t i = 0; i < w.size(); ++i) {
            if (in(kObjectWords, w[i]) && (s_courteous || verb_before)) {
                // Steps over joined objects in pairs, so "text or audio you want" still reaches
                // "you".
                std::size_t j = i + 1;
                while (j + 1 < w.size() && in(kObjectJoiners, w[j]) && in(kObjectWords, w[j + 1])) j += 2;
                if (j < w.size() && in(kRelativeWords, w[j])) ++j;
                if (j < w.size() && w[j] == "you") {
                    const std::size_t r2 = j + 1;
                    for (auto desire : kDesirePhrases) {
                        const Words dw = split_plain_words(desire);
                        if (!run_at(w, r2, dw)) continue;
                        const Words r3(w.begin() + static_cast<std::ptrdiff_t>(r2 + dw.size()), w.end());
                        for (auto cont : kDesireContinuations)
                            if (run_at(r3, 0, split_plain_words(cont))) return true;
                        if (r3.empty()) continue;
                        const std::string& n = r3[0];
                        // Short words are kept from the -ed test, so "red" or "bed" is not taken
                        // for a participle. Of these only "to" can match, and it needs a word
                        // after it.
                        if (n.size() < 4) {
                            if (n == "to" && r3.size() >= 2 &&
                                (desire == "would like" || in(kEditVerbs, r3[1])))
                                return true;
                        } else if (ends_with(n, "ed")) {
                            return true;
                        }
                    }
                }
            }
            // Updated after the object test, so the verb counts only for objects later in the same
            // sentence.
            verb_before = verb_before || in(kRequestVerbs, w[i]);
        }
    }
    return false;
}

// Handles German word order, where the wish closes the relative clause. In "bitte gib mir den
// text, den du übersetzt haben möchtest" the object is "text", the opener "den du" follows the
// comma, and "haben möchtest" is found in the remaining clause. is_assistant_reply asks this only
// when the reply opens with courtesy.
bool german_relative_request(const std::string& t) {
    for (auto object : kObjectWords) {
        for (std::size_t end : whole_word_ends(t, object)) {
            std::string_view rest = std::string_view(t).substr(end);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',')) rest.remove_prefix(1);
            for (auto opener : kGermanRelativeOpeners) {
                if (!starts_with_whole_word(rest, opener)) continue;
                std::string_view clause = rest.substr(opener.size());
                // Without an end mark find_first_of gives npos, and substr then keeps the whole
                // rest.
                clause = clause.substr(0, clause.find_first_of(".!?"));
                for (auto wish : kGermanWishPhrases)
                    if (!whole_word_ends(clause, wish).empty()) return true;
            }
        }
    }
    return false;
}

// Steps 1 to 4 of the normalisation; none when the reply is too long to be a reply.
std::optional<std::string> normalize_reply(std::string_view text) {
    std::string t = strip_leading_non_alnum(text);
    {
        auto cps = decode_utf8(t);
        while (!cps.empty() && is_white_space(cps.back())) cps.pop_back();
        std::string kept;
        for (char32_t c : cps) append_utf8(kept, c);
        t.clear();
        // With the typographic apostrophe left in place, "don’t" would split into two words and
        // match no table entry.
        for (char32_t c : decode_utf8(infrastructure::catalogs::unicode_lower(kept))) append_utf8(t, c == U'\u2019' ? U'\'' : c);
    }
    // Measured before bracketed parts are removed, so they count towards the limit; exactly 300
    // code points still pass.
    if (count_code_points(t) > 300) return std::nullopt;
    std::string removed;
    // Holds the closing bracket expected for each open one, innermost last. While it is not empty,
    // text is dropped, and so is a closer of the other kind.
    std::vector<char32_t> stack;
    bool cancelled = false;
    for (char32_t c : decode_utf8(t)) {
        if (c == U'(' || c == U'[') {
            stack.push_back(c == U'(' ? U')' : U']');
            // The space keeps the words on both sides apart: "audio(x)file" becomes "audio file".
            removed += ' ';
        } else if (!stack.empty()) {
            if (c == stack.back()) stack.pop_back();
        } else if (c == U')' || c == U']') {
            cancelled = true;
            break;
        } else {
            append_utf8(removed, c);
        }
    }
    // A stray closer or a bracket left open discards the attempt, and the text keeps its brackets
    // and their content.
    if (!cancelled && stack.empty()) t = std::move(removed);
    // Line breaks and repeated blanks become single spaces, because the openers, echo phrases and
    // endings are compared as raw text.
    std::string joined;
    std::string word;
    for (char32_t c : decode_utf8(t)) {
        if (is_white_space(c)) {
            if (!word.empty()) {
                if (!joined.empty()) joined += ' ';
                joined += word;
                word.clear();
            }
        } else {
            append_utf8(word, c);
        }
    }
    if (!word.empty()) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return strip_leading_non_alnum(joined);
}

}  // namespace

// Tries the tests in turn and stops at the first that holds: refusal, request for the text, German
// request, then the verdicts gathered per sentence. Text over the length limit is never flagged.
bool is_assistant_reply(std::string_view text) {
    auto normalized = normalize_reply(text);
    if (!normalized) return false;
    const std::string& t = *normalized;

    if (starts_with_any_whole_word(t, kRefusalOpeners)) {
        for (auto echo : kEchoPhrases)
            if (t.find(echo) != std::string::npos) return true;
        // Removes the final punctuation, so "sorry, i can't help with that." ends with "help with
        // that". The check before the ending then keeps the match to whole words.
        const std::string bare = strip_trailing_non_alnum(t);
        for (auto ending : kCannotHelpEndings) {
            if (!ends_with(bare, ending)) continue;
            const std::size_t at = bare.size() - ending.size();
            if (at == 0 || !is_alnum_at(char_before(bare, at))) return true;
        }
    }

    const bool courteous = starts_with_any_whole_word(t, kCourtesyOpeners);
    if (asks_for_the_text(t, courteous)) return true;
    if (courteous && german_relative_request(t)) return true;

    // a collects the missing-audio verdicts and b the first-person ones; sentences judged 2 add
    // nothing. Both must be complete before the checks below, since those combine verdicts from
    // different sentences.
    std::vector<int> a, b;
    const auto parts = sentences(t);
    for (const auto& s : parts) {
        if (int r = classify_no_audio_clause(s); r != 2) a.push_back(r);
        if (int r = classify_first_person_clause(s); r != 2) b.push_back(r);
    }
    for (int r : a)
        if (r == 1) return true;
    for (int r : b)
        if (r == 1) return true;
    // A request alone is not enough: "please send me the recording" has no first-person
    // transcription statement and passes as dictation.
    if (b.empty()) return false;
    // Only 0 verdicts remain here. A mention of missing audio and a statement about transcribing,
    // neither decisive alone, decide together.
    if (!a.empty()) return true;
    // Phrase, verb and audio word must share one sentence: "please upload the audio and i'll
    // transcribe it" has all three, besides the 0 verdict that led here.
    for (const auto& s : parts) {
        const Words w = split_plain_words(s);
        bool phrase = false, verb = false, audio = false;
        for (auto p : kRequestPhrases) phrase = phrase || has_run(w, split_plain_words(p));
        for (const auto& word : w) {
            verb = verb || in(kRequestVerbs, word);
            audio = audio || in(kAudioWords, word);
        }
        if (phrase && verb && audio) return true;
    }
    return false;
}

}  // namespace qvx::application::pipeline
