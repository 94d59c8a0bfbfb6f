#pragma once
// Background transcription on the speech-to-text road of the audio pipeline: the
// transcriber that sends each segment through the run's prepared request, and the
// pipeline's source of the background transcript when a dictation stops.
#include <memory>
#include <string>

#include "application/speech/background_transcription.hpp"
#include "application/pipeline/pipeline_context.hpp"
#include "application/speech/stt_prepare.hpp"

namespace qvx::application::speech {

// Prepares the speech-to-text request once (prepare_stt_request), then transcribes each
// segment with transcribe_with_retries. The budget is read afresh for every segment;
// `exempt` connections are not held to the daily limit.
std::shared_ptr<SegmentTranscriber> make_pipeline_segment_transcriber(pipeline::PipelineContext context, SttRequestFields fields,
                                                                      std::string request_id, bool exempt);

// The audio pipeline's source of background transcripts over this slot: the run's target
// is resolved for the recording's rate and compared with the session's, then the session
// is finished (or falls back to the whole recording).
void install_background_transcript_source(BackgroundSlotPtr slot);

}  // namespace qvx::application::speech
