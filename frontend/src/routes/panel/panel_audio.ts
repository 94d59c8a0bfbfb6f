// Where a run from the panel takes its audio: a dictation records; the voice changer and audio isolation record,
// or take a file the user picks, or the audio file copied to the clipboard.

import type { ActionRecord, ExecutionMode } from '../actions/action_model';
import { actionLanguages } from '../../lib/dictation';

export type AudioSource = 'record' | 'file_picker' | 'clipboard';

export const AUDIO_SOURCE_LABEL_KEYS: Record<AudioSource, string> = {
  record: 'label.audio_input_record',
  file_picker: 'label.audio_input_file',
  clipboard: 'label.audio_input_clipboard',
};

/** Whether the action turns a recording into other audio (voice changer, audio isolation). */
export function isSpeechToSpeech(action: Pick<ActionRecord, 'mode' | 'audio_gen_config'>): boolean {
  const type = action.audio_gen_config?.generation_type;
  return action.mode === 'audio_generation' && (type === 'voice_changer' || type === 'audio_isolation');
}

/** The audio sources the action can take from the panel, in menu order; empty when it takes text. */
export function audioSources(action: ActionRecord | null): AudioSource[] {
  if (!action) return [];
  if (isSpeechToSpeech(action)) return ['record', 'file_picker', 'clipboard'];
  if (action.capability_requirements?.some((r) => r.capability === 'stt')) return ['record'];
  return [];
}

/** The source preselected for an action: its own audio input setting, else recording. */
export function defaultAudioSource(action: ActionRecord | null): AudioSource {
  const mode = action?.audio_gen_config?.audio_input_mode;
  return mode === 'file_picker' && isSpeechToSpeech(action!) ? 'file_picker' : 'record';
}

/** execute_action's request for a file or clipboard source. */
export function audioFileRequest(source: 'file_picker' | 'clipboard', executionMode: ExecutionMode) {
  return { execution_mode: executionMode, audio_input_source: source };
}

/**
 * What a finished panel recording is handed to: speech-to-speech, or a transcription delivered by the mode.
 * The panel is the prompt bar: its recordings take the prompt bar's audio settings.
 */
export function finishedRecordingCall(action: ActionRecord, recordingId: string, executionMode: ExecutionMode) {
  if (isSpeechToSpeech(action)) return { cmd: 'execute_sts_with_audio', args: { actionId: action.id, recordingId } };
  const { language, outputLanguage } = actionLanguages(action);
  return {
    cmd: 'transcribe_audio',
    args: {
      recordingId,
      target: executionMode,
      language,
      outputLanguage,
      actionId: action.id,
      fromHotkey: false,
      isPromptbar: true,
    },
  };
}
