// The speech settings' small rules: the formats offered, a voice's label and the field update that drops
// an emptied optional value.

export interface VoiceEntry {
  voice_id: string;
  name: string;
  category?: string;
}

export const OUTPUT_FORMATS = ['mp3_44100_128', 'mp3_44100_192', 'mp3_22050_32', 'pcm_16000', 'pcm_22050', 'pcm_24000', 'pcm_44100'];

/** "Name (category)", or the name alone. */
export function voiceLabel(voice: VoiceEntry): string {
  return voice.category ? `${voice.name} (${voice.category})` : voice.name;
}

const OPTIONAL_KEYS = new Set(['voice_id', 'language_code', 'filename_custom_text']);

/** The config with one field set; an emptied optional text is removed rather than stored empty. */
export function withAudioField(config: Record<string, unknown>, key: string, value: unknown): Record<string, unknown> {
  const next = { ...config };
  if (OPTIONAL_KEYS.has(key) && (value === '' || value === null || value === undefined)) delete next[key];
  else next[key] = value;
  return next;
}

/** Where the file-name fields of an action live: the speech settings' own fields for audio actions. */
export function fileNameFieldsOf(mode: string, saveConfig: Record<string, unknown>, audio: Record<string, unknown> | undefined) {
  return mode === 'audio_generation' ? (audio ?? {}) : saveConfig;
}
