// The chat's and the prompt bar's own capture settings. Each of the four keys the capture reads for
// the feature ("chat_sample_rate", …) falls back to the global audio setting while it is absent, so
// "use the global settings" is all four absent, and leaving it starts from the global values.

import type { Settings, SettingsPatch } from '../../../lib/settings_patch';

export type AudioScope = 'chat' | 'promptbar';

export interface CaptureValues {
  microphone: string | null;
  sample_rate: number;
  noise_suppression: boolean;
  auto_gain_control: boolean;
}

const present = (value: unknown) => value !== undefined && value !== null;

function keys(scope: AudioScope) {
  return {
    microphone: `${scope}_preferred_microphone_id`,
    sample_rate: `${scope}_sample_rate`,
    noise_suppression: `${scope}_noise_suppression`,
    auto_gain_control: `${scope}_auto_gain_control`,
  } as const;
}

/** The capture settings of every recording that has none of its own. */
export function globalCapture(settings: Settings | null): CaptureValues {
  const audio = settings?.audio ?? {};
  const mic = settings?.preferred_microphone_id;
  return {
    microphone: typeof mic === 'string' && mic !== '' ? mic : null,
    sample_rate: Number.isFinite(audio.sample_rate) ? Number(audio.sample_rate) : 16000,
    noise_suppression: audio.noise_suppression === true,
    auto_gain_control: audio.auto_gain_control !== false,
  };
}

/** Whether the feature records with the global settings (none of its own keys set). */
export function usesGlobalCapture(settings: Settings | null, scope: AudioScope): boolean {
  return Object.values(keys(scope)).every((key) => !present(settings?.[key]));
}

/** What the feature records with: each own value where set, else the global one (as the capture resolves it). */
export function effectiveCapture(settings: Settings | null, scope: AudioScope): CaptureValues {
  const k = keys(scope);
  const global = globalCapture(settings);
  const own = (key: string): any => (present(settings?.[key]) ? settings![key] : undefined);
  const mic = own(k.microphone);
  return {
    microphone: typeof mic === 'string' && mic !== '' ? mic : global.microphone,
    sample_rate: own(k.sample_rate) ?? global.sample_rate,
    noise_suppression: own(k.noise_suppression) ?? global.noise_suppression,
    auto_gain_control: own(k.auto_gain_control) ?? global.auto_gain_control,
  };
}

/**
 * The patch for the "use global settings" switch: on clears the feature's four keys; off writes the
 * global values as the feature's own, so the recording is unchanged until the user changes one.
 */
export function useGlobalPatch(settings: Settings | null, scope: AudioScope, useGlobal: boolean): SettingsPatch {
  const k = keys(scope);
  if (useGlobal) return { [k.microphone]: null, [k.sample_rate]: null, [k.noise_suppression]: null, [k.auto_gain_control]: null };
  const g = globalCapture(settings);
  return {
    [k.microphone]: g.microphone,
    [k.sample_rate]: g.sample_rate,
    [k.noise_suppression]: g.noise_suppression,
    [k.auto_gain_control]: g.auto_gain_control,
  };
}

/** The patch for one of the feature's own values. */
export function capturePatch(scope: AudioScope, field: keyof CaptureValues, value: CaptureValues[typeof field]): SettingsPatch {
  const key = keys(scope)[field];
  return { [key]: field === 'microphone' && value === '' ? null : value };
}

/** The overlay's waveform gain as the native side keeps it (1 to 6), or null for a value that is no number. */
export function waveformGain(text: string): number | null {
  const value = Number(text);
  if (text.trim() === '' || !Number.isFinite(value)) return null;
  return Math.min(6, Math.max(1, value));
}
