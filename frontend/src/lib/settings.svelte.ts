// The settings as the native side holds them, and the patches that change them.
import { invoke } from './ipc';
import { normaliseError, normaliseReply } from './reply';
import { buildPatch, buildSectionPatch, type Settings, type SettingsPatch } from './settings_patch';
import { showToast } from './toasts.svelte';

const store = $state<{ current: Settings | null }>({ current: null });

/** The current settings (null until loaded). Reactive. */
export function settings(): Settings | null {
  return store.current;
}

export function setSettings(value: Settings | null): void {
  store.current = value;
}

export async function loadSettings(): Promise<Settings> {
  const reply = normaliseReply<Settings>(await invoke('get_settings'));
  store.current = reply;
  return reply;
}

/** Sends a patch; the reply (the settings after the change) replaces the local copy. Failures show as a toast. */
export async function sendPatch(patch: SettingsPatch | null): Promise<boolean> {
  if (!patch) return false;
  try {
    store.current = normaliseReply<Settings>(await invoke('patch_settings', { patch }));
    return true;
  } catch (error) {
    showToast(normaliseError(error).message, 'error');
    return false;
  }
}

/** Sets one value ("app.ui_scale", "logging.enabled", "actions.main_trigger.hotkey"). */
export function setSetting(path: string, value: unknown): Promise<boolean> {
  return sendPatch(buildPatch(store.current ?? {}, path, value));
}

/** Sets several values of one section at once. */
export function setSectionValues(section: string, values: Record<string, unknown>): Promise<boolean> {
  return sendPatch(buildSectionPatch(section, values));
}
