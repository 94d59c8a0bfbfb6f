#pragma once
// Recognisers of replies that are not a transcript: the NOSPEECH marker and texts made
// only of bracketed annotations (a noise or music label) or music signs. Pure functions.
#include <string>
#include <string_view>

namespace qvx::application::pipeline {

// "NOSPEECH" in any letter case, with only punctuation, white space or "…" after it.
bool is_nospeech_marker(std::string_view text);

// Only annotations: bracket pairs naming a no-speech event (strict) or short bracketed
// labels (lenient), and "♪"/"♫", with punctuation and white space between them.
bool is_annotation_only(std::string_view text, bool lenient);

// The reply is the model talking to the user (a refusal, a request for the audio or the
// text, an announcement that it will transcribe) rather than a transcript. Replies over
// 300 characters never are.
bool is_assistant_reply(std::string_view text);

// Lower-cased, "_" as a space, the runs of letters and digits joined by single spaces.
std::string normalize_annotation_words(std::string_view text);
// The inner text names one of the no-speech events as whole words.
bool names_no_speech_event(std::string_view inner);
// At most 80 characters, no nested bracket, no line feed unless allowed.
bool is_short_annotation(std::string_view inner, bool allow_line_breaks);
// Reads as speech: ends with a sentence mark or has more than 6 words (one word repeated
// is never speech).
bool looks_like_spoken_sentence(std::string_view inner);

}  // namespace qvx::application::pipeline
