import { expect, it } from 'vitest';
import { applyPatchLocally, buildPatch, buildSectionPatch, PROTECTED_KEYS } from './settings_patch';

const current = {
  schema_version: 1,
  app: { language: 'en', ui_scale: 1.4, window_x: 10 },
  actions: { main_trigger: { hotkey: '<ctrl>+v', double_tap: false, second_v_timeout_ms: 500 } },
  logging: { enabled: true, max_lines: 2000, debug: false },
  routing_defaults: { default_llm_connection_id: 'c1' },
  hotkey_mode: 'passive',
};

it('sends a section key inside its section only', () => {
  expect(buildPatch(current, 'app.ui_scale', 2)).toEqual({ app: { ui_scale: 2 } });
  expect(buildPatch(current, 'logging.enabled', false)).toEqual({ logging: { enabled: false } });
});

it('sends a top-level key alone', () => {
  expect(buildPatch(current, 'hotkey_mode', 'consume_native')).toEqual({ hotkey_mode: 'consume_native' });
});

it('sends a nested record whole, with the one member changed', () => {
  const patch = buildPatch(current, 'actions.main_trigger.hotkey', '<alt>+q');
  expect(patch).toEqual({ actions: { main_trigger: { hotkey: '<alt>+q', double_tap: false, second_v_timeout_ms: 500 } } });
  // The current settings are not changed by building a patch.
  expect(current.actions.main_trigger.hotkey).toBe('<ctrl>+v');
});

it.each([...PROTECTED_KEYS.map((key) => [key]), ['routing_defaults.default_llm_connection_id']])(
  'never sends the protected key %s',
  (path) => {
    expect(buildPatch(current, path, 'x')).toBeNull();
  },
);

it('never sends the window position or the update check time', () => {
  expect(buildPatch(current, 'app.window_x', 5)).toBeNull();
  expect(buildSectionPatch('app', { window_y: 1, last_update_check: 'x', ui_color: '#000000' })).toEqual({
    app: { ui_color: '#000000' },
  });
  expect(buildSectionPatch('routing_defaults', { default_llm_connection_id: 'c2' })).toBeNull();
});

it('a section patch carries copies of the values', () => {
  const values = { ui_card_color: null, ui_button_radius: 999 };
  const patch = buildSectionPatch('app', values)!;
  expect(patch).toEqual({ app: { ui_card_color: null, ui_button_radius: 999 } });
  expect(patch.app).not.toBe(values);
});

it('merges locally one level deep, replacing nested records whole', () => {
  const next = applyPatchLocally(current, { app: { ui_scale: 2 }, actions: { main_trigger: { hotkey: 'x' } } });
  expect(next.app).toEqual({ language: 'en', ui_scale: 2, window_x: 10 });
  expect(next.actions).toEqual({ main_trigger: { hotkey: 'x' } });
});
