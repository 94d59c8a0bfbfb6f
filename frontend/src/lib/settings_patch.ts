// Building settings patches: each control sends only what it changed.
//
// A patch holds top-level keys of the settings. Section objects (app, logging, …) are merged one level deep
// by the native side, so a section key is sent as {section: {key: value}}; an object nested inside a section
// (actions.main_trigger) replaces the stored one as a whole, so it is sent complete.

export type Settings = Record<string, any>;
export type SettingsPatch = Record<string, unknown>;

/** Top-level keys the native side refuses in a patch; they have their own commands. */
export const PROTECTED_KEYS: readonly string[] = ['schema_version', 'curated_stt_languages', 'prompt_library', 'routing_defaults'];

/** Keys of the app section that only the native side writes. */
export const NATIVE_APP_KEYS: readonly string[] = ['window_x', 'window_y', 'last_update_check'];

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function clone<T>(value: T): T {
  return value === undefined ? value : JSON.parse(JSON.stringify(value));
}

/**
 * The patch that sets `path` ("ui_scale" under "app" is "app.ui_scale", a nested record "actions.main_trigger.hotkey")
 * to `value`, given the current settings. Returns null for a key that must never be sent.
 */
export function buildPatch(current: Settings, path: string, value: unknown): SettingsPatch | null {
  const parts = path.split('.');
  const top = parts[0];
  if (PROTECTED_KEYS.includes(top)) return null;
  if (parts.length === 1) return { [top]: clone(value) };
  const key = parts[1];
  if (top === 'app' && NATIVE_APP_KEYS.includes(key)) return null;
  if (parts.length === 2) return { [top]: { [key]: clone(value) } };
  // Deeper: the nested object travels whole, with the one member changed.
  const section = isPlainObject(current?.[top]) ? current[top] : {};
  const nested: Record<string, unknown> = isPlainObject(section[key]) ? clone(section[key]) : {};
  let cursor = nested;
  for (let i = 2; i < parts.length - 1; i++) {
    if (!isPlainObject(cursor[parts[i]])) cursor[parts[i]] = {};
    cursor = cursor[parts[i]] as Record<string, unknown>;
  }
  cursor[parts[parts.length - 1]] = clone(value);
  return { [top]: { [key]: nested } };
}

/** Several changes of one section (a theme preset's values) as one patch of that section. */
export function buildSectionPatch(section: string, values: Record<string, unknown>): SettingsPatch | null {
  if (PROTECTED_KEYS.includes(section)) return null;
  const entries = Object.entries(values).filter(([key]) => !(section === 'app' && NATIVE_APP_KEYS.includes(key)));
  if (entries.length === 0) return null;
  return { [section]: Object.fromEntries(entries.map(([k, v]) => [k, clone(v)])) };
}

/** A local copy of the settings with a patch laid over it the way the native side merges it. */
export function applyPatchLocally(current: Settings, patch: SettingsPatch): Settings {
  const next: Settings = { ...current };
  for (const [key, value] of Object.entries(patch)) {
    if (isPlainObject(value) && isPlainObject(next[key])) next[key] = { ...next[key], ...clone(value) };
    else next[key] = clone(value);
  }
  return next;
}
