// The speech-to-text settings of a dictation action as the editors show them: the spoken and the translation
// language, the microphone and the two capture switches (each may follow the global audio settings), and the
// recording type.

export interface SttLanguage {
  code: string;
  name: string;
}

export interface MicrophoneInfo {
  id: string;
  name: string;
  is_default: boolean;
}

export type AudioMode = 'transcribe' | 'instruct';

/** The languages an action offers when its record has none of its own (the record's built-in list). */
export const DEFAULT_STT_LANGUAGES: readonly SttLanguage[] = [
  { code: 'en', name: 'English' },
  { code: 'es', name: 'Spanish' },
  { code: 'fr', name: 'French' },
  { code: 'de', name: 'German' },
  { code: 'pl', name: 'Polish' },
  { code: 'all', name: 'All Languages' },
];

/** The select value that stands for "no value of the action's own: the global setting applies". */
export const GLOBAL = '__global__';

/** The action's language list: its own when the record has the key (an empty list included), else the default. */
export function sttLanguages(config: Record<string, unknown> | undefined): SttLanguage[] {
  const list = config?.stt_languages;
  if (!Array.isArray(list)) return DEFAULT_STT_LANGUAGES.map((l) => ({ ...l }));
  return list.filter((l): l is SttLanguage => typeof l?.code === 'string' && typeof l?.name === 'string');
}

/** The languages a transcription can be translated into: every listed one but "all". */
export function translationTargets(languages: readonly SttLanguage[]): SttLanguage[] {
  return languages.filter((l) => l.code !== 'all');
}

/**
 * The config with one per-action override changed. The select value GLOBAL removes the override, so the global
 * audio setting applies again; false and "" are values of their own and are kept.
 */
export function withSttOverride(
  config: Record<string, unknown> | undefined,
  key: 'preferred_microphone_id' | 'noise_suppression' | 'auto_gain_control',
  value: string | boolean,
): Record<string, unknown> {
  const next: Record<string, unknown> = { ...(config ?? {}) };
  if (value === GLOBAL) delete next[key];
  else next[key] = value;
  return next;
}

/** The config with one of its two language texts set; the empty text means none. */
export function withSttLanguage(
  config: Record<string, unknown> | undefined,
  key: 'selected_input_language' | 'stt_output_language',
  code: string,
): Record<string, unknown> {
  return { ...(config ?? {}), [key]: code };
}

/** The select value of a switch override: GLOBAL when absent, else "on" or "off". */
export function switchChoice(value: unknown): string {
  return value === true ? 'on' : value === false ? 'off' : GLOBAL;
}

/** The value a switch choice stores. */
export function switchValue(choice: string): boolean | string {
  return choice === 'on' ? true : choice === 'off' ? false : GLOBAL;
}

/** The select value of the microphone override: GLOBAL when absent, else the stored id ("" is the OS default). */
export function microphoneChoice(config: Record<string, unknown> | undefined): string {
  const id = config?.preferred_microphone_id;
  return typeof id === 'string' ? id : GLOBAL;
}

/**
 * The microphones to offer: the listed ones, and a stored id that is not connected now (so the choice is
 * shown, not silently replaced).
 */
export function microphoneOptions(
  microphones: readonly MicrophoneInfo[],
  stored: string | null | undefined,
  missingLabel: (id: string) => string,
): { value: string; label: string }[] {
  const options = microphones.map((m) => ({ value: m.id, label: m.name || m.id }));
  if (stored && !microphones.some((m) => m.id === stored)) options.push({ value: stored, label: missingLabel(stored) });
  return options;
}

/** Whether an action records speech: one of its capability requirements names stt. */
export function isDictation(action: { capability_requirements?: { capability: string }[] }): boolean {
  return action.capability_requirements?.some((r) => r.capability === 'stt') ?? false;
}
