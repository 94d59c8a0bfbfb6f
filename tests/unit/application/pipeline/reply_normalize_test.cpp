/*
 * Pins how a model's reply or a transcript is cleaned before use, and which texts are thrown out
 * as empty of meaning. Replies go through normalize_provider_response, which unwraps fences and
 * JSON and removes think blocks, marker lines, strip phrases and unwanted CJK characters. The
 * transcript checks are separate predicates for no-speech markers, sound annotations and a model
 * that answers instead of transcribing. Many rows come in pairs that differ in one detail, which
 * shows where each rule stops.
 */
#include <gtest/gtest.h>

#include "application/pipeline/reply_normalize.hpp"
#include "application/pipeline/transcript_filters.hpp"

namespace qvx::application::pipeline {
namespace {

// One row of the table; the name is printed when the row fails. The language is not part of it, as
// the loop passes nullopt for every row.
struct Case {
    const char* name;
    std::string reply;
    bool parse_json;
    std::vector<std::string> strip;
    std::string expected;
};

TEST(NormalizeProviderResponse, Table) {
    // Some rows need a trace. With two unknown strings of equal length, "a" wins over "b" although
    // it is written later. Removing "ab" from "aabb" leaves "ab", which is removed again until
    // nothing remains. Phrases also match inside words, so "drum" loses "um". A lower-case marker
    // line goes when an exact marker is present as well, but stays when it is alone. A think block
    // is dropped only when it is closed and leads the reply.
    const std::vector<Case> cases = {
        {"json fence, parsing on", "```json\n{\"text\": \"hi there\"}\n```", true, {}, "hi there"},
        {"json fence, parsing off", "```json\n{\"text\": \"hi\"}\n```", false, {}, "{\"text\": \"hi\"}"},
        {"fence without tag line", "```inline```", false, {}, "inline"},
        {"fence holding a fence stays", "```a ``` b```", false, {}, "```a ``` b```"},
        {"tag with a space is text", "```not a tag\nbody```", false, {}, "not a tag\nbody"},
        {"table order wins", "{\"response\": \"r\", \"text\": \"t\"}", true, {}, "t"},
        {"longest unknown string", "{\"b\": \"xx\", \"a\": \"yy\", \"c\": 1}", true, {}, "yy"},
        {"braces around plain words", "{just words}", true, {}, "just words"},
        {"braces and quotes", "{\"word\"}", true, {}, "word"},
        {"json string literal", "\"a\\nb\"", true, {}, "a\nb"},
        {"strip phrase repeats", "aabb", false, {"ab"}, ""},
        {"strip phrase inside words", "drum", false, {"um"}, "dr"},
        {"empty strip phrase ignored", "text", false, {"", "zz"}, "text"},
        {"marker lines removed", "---BEGIN USER TEXT---\r\nanswer\n---end user text---\n", false, {}, "answer"},
        {"lower-case marker alone stays", "---end user text---\nanswer", false, {}, "---end user text---\nanswer"},
        {"leading think block removed", "<think>I should say hi</think>\n\nHello", false, {}, "Hello"},
        {"later think is kept", "Hello <think>x</think> there", false, {}, "Hello <think>x</think> there"},
        {"unclosed think is kept", "<think>no end", false, {}, "<think>no end"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_provider_response(c.reply, c.parse_json, c.strip, std::nullopt).text, c.expected)
            << c.name;
}

TEST(NormalizeProviderResponse, CjkFilterByLanguage) {
    // The two CJK characters are dropped for a German reply, and the blank left in front of them
    // is trimmed as well.
    EXPECT_EQ(normalize_provider_response("word \xE6\xBC\xA2\xE5\xAD\x97", false, {}, "de-DE").text, "word");
    // The language tag is compared without regard to case, and its subtag does not matter.
    EXPECT_EQ(normalize_provider_response("\xE6\xBC\xA2", false, {}, "ZH-Hant").text, "\xE6\xBC\xA2");
    EXPECT_EQ(normalize_provider_response("\xE6\xBC\xA2", false, {}, "yue").text, "\xE6\xBC\xA2");
    // When the filter leaves nothing, the reply is also flagged as not meaningful, so callers need
    // not test the text themselves.
    auto only_cjk = normalize_provider_response("\xE6\xBC\xA2", false, {}, "en");
    EXPECT_EQ(only_cjk.text, "");
    EXPECT_FALSE(only_cjk.is_meaningful);
}

TEST(StripMarkerAndPhraseLines, UntouchedTextKeepsItsShape) {
    // Without a hit even the outer blanks and the CRLF survive: the lines are not trimmed or
    // rejoined differently.
    EXPECT_EQ(strip_marker_and_phrase_lines("  a\r\nb  ", {"zz"}), "  a\r\nb  ");
}

TEST(TranscriptFilters, MeaningAndMarkers) {
    EXPECT_FALSE(is_meaningful_transcript("nospeech.", true));
    EXPECT_FALSE(is_meaningful_transcript("Transcribe", true));
    EXPECT_FALSE(is_meaningful_transcript("Thanks for watching!", true));
    // The same phrase makes a short transcript meaningless, but here it ends a text of 121
    // characters and no longer counts against it.
    EXPECT_TRUE(is_meaningful_transcript(std::string(101, 'a') + " thanks for watching", true));
    // Case, blanks and closing punctuation are ignored, but brackets or a space inside the word
    // make it something else.
    EXPECT_TRUE(is_nospeech_marker("NoSpeech !…"));
    EXPECT_FALSE(is_nospeech_marker("[NOSPEECH]"));
    EXPECT_FALSE(is_nospeech_marker("NO SPEECH"));
    // These results must be the same in both modes. An annotation needs a complete bracket pair or
    // music notes: plain dots, an empty text and an unopened bracket do not qualify, nor does a
    // whole sentence in parentheses.
    for (bool lenient : {false, true}) {
        EXPECT_TRUE(is_annotation_only("[BLANK_AUDIO]", lenient));
        EXPECT_TRUE(is_annotation_only("(music)", lenient));
        EXPECT_TRUE(is_annotation_only("\xE2\x99\xAA \xE2\x99\xAA", lenient));
        EXPECT_TRUE(is_annotation_only("[music] (applause).", lenient));
        EXPECT_FALSE(is_annotation_only("[music] hello", lenient));
        EXPECT_FALSE(is_annotation_only("", lenient));
        EXPECT_FALSE(is_annotation_only("...", lenient));
        EXPECT_FALSE(is_annotation_only("music)", lenient));
        EXPECT_FALSE(is_annotation_only("(He said hi.)", lenient));
    }
    // Lenient mode also accepts bracketed words that strict mode takes for speech.
    EXPECT_TRUE(is_annotation_only("[speaker 1]", true));
    EXPECT_FALSE(is_annotation_only("[speaker 1]", false));
    EXPECT_TRUE(is_annotation_only("(word word)", true));
    EXPECT_FALSE(is_annotation_only("(word word)", false));
}

TEST(AppendParagraph, BlankSecondKeepsFirst) {
    EXPECT_EQ(append_paragraph("a", "b"), "a\n\nb");
    // A blank second part adds no separator either, so the first does not end in empty lines.
    EXPECT_EQ(append_paragraph("a", "  "), "a");
}

}  // namespace
}  // namespace qvx::application::pipeline

namespace qvx::application::pipeline {
namespace {

TEST(IsAssistantReply, RecognisesTheModelTalking) {
    // Matching ignores case, accepts the typographic apostrophe and is not broken by a remark in
    // parentheses. The upload request counts only together with the promise to transcribe; on its
    // own it is in the list below.
    const std::vector<std::string> replies = {
        "I'm sorry, but I can't help with that.",
        "Sorry, I can only transcribe audio.",
        "I don't have any audio to transcribe.",
        "I'm ready to transcribe.",
        "Bitte gib mir den Text, den du übersetzt haben möchtest.",
        "Please provide the text you would like me to translate.",
        "Please upload the audio recording. I will transcribe the audio you provide.",
        "I\xE2\x80\x99M SORRY, but I can't help with that.",
        "I'm sorry (really), but I can't help with that.",
    };
    for (const auto& r : replies) EXPECT_TRUE(is_assistant_reply(r)) << r;
    // Near misses that must be kept as speech. An opening "(Sighs)" or 300 further characters are
    // enough to turn a refusal phrase back into a transcript.
    const std::vector<std::string> transcripts = {
        "Please upload the audio recording.",
        "Sorry I am late, the train was delayed again this morning.",
        "(Sighs) I'm sorry, but I can't help with that.",
        "I'm sorry, but I can't help with that. " + std::string(300, 'x'),
        "We went to the market and bought apples.",
    };
    for (const auto& t : transcripts) EXPECT_FALSE(is_assistant_reply(t)) << t;
}

}  // namespace
}  // namespace qvx::application::pipeline
