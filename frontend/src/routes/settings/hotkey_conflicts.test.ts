import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import HotkeysPage from './HotkeysPage.svelte';
import { setTexts } from '../../lib/i18n.svelte';
import { setSettings } from '../../lib/settings.svelte';
import { setCapabilities } from '../../lib/capabilities.svelte';
import { conflictLines, type OsHotkeyReport } from '../../lib/hotkey_conflicts';
import { lookupText } from '../../lib/text_lookup';
import { installFakeNative, type FakeReply } from '../../lib/testing/fake_native';
import { MountedPages, settle } from '../../lib/page_test_support';

const TEXTS: Record<string, string> = {
  'label.os_hotkey_no_conflicts': 'No hotkey conflicts found',
  'label.os_hotkey_conflict_found_one': '{count} hotkey conflict found',
  'label.os_hotkey_conflicts_found': '{count} hotkey conflicts found',
  'label.os_hotkey_status_taken': 'Taken',
  'label.os_hotkey_status_reserved': 'Reserved',
  'label.os_hotkey_status_standard_shortcut': 'Standard Shortcut',
  'label.os_hotkey_ignore': 'Ignore',
  'label.os_hotkey_ignored': 'Ignored',
  'label.os_hotkey_other_program': 'another program',
  'label.os_hotkey_probe_unavailable': 'Probe unavailable',
  'platform.wayland_hotkeys_unavailable': 'No hotkey service',
  'warn.os_hotkey_taken_by_likely': 'Taken by: {name} (likely)',
  'warn.os_hotkey_taken_by': 'Taken by: {name}',
  'warn.os_hotkey_taken_unknown': 'Taken by another program.',
  'warn.os_hotkey_taken_candidates': 'Taken by another program — possibly {names}.',
  'warn.os_hotkey_possibly_taken': '{name} is running and uses this combination by default.',
  'warn.os_hotkey_reserved': 'Reserved by {name} ({label}).',
  'warn.os_hotkey_standard': 'Standard shortcut in many programs ({label}).',
  'warn.os_hotkey_altgr': 'On your keyboard, this combination types the character {name}.',
  'warn.os_hotkey_consequence_both': 'Both programs react.',
  'warn.os_hotkey_consequence_exclusive': 'Only Quorvalentix reacts — {name} no longer does.',
  'warn.os_hotkey_consequence_reserved': '{name} takes priority.',
  'warn.os_hotkey_consequence_altgr_both': 'Typing {name} also triggers the action.',
  'warn.os_hotkey_consequence_altgr_exclusive': 'You can no longer type {name}.',
  'warn.os_hotkey_consequence_standard_both': 'The program in the foreground reacts as well.',
  'warn.os_hotkey_consequence_standard_exclusive': 'This function stops working in all programs.',
  'os_fn.lock': 'Lock PC',
  'os_fn.copy': 'Copy',
};

function report(over: Partial<OsHotkeyReport>): OsHotkeyReport {
  return { hotkey: '', status: 'free', owner: null, is_conflict: false, ignored: false, alternatives: [], ...over };
}
const owner = (kind: string, name: string | null, extra: object = {}) =>
  ({ kind, name, label_key: null, confidence: 'exact', candidates: [], ...extra }) as OsHotkeyReport['owner'];

describe('the lines of a conflict', () => {
  const t = (key: string, params?: Record<string, string | number>) => lookupText(TEXTS, key, params);
  it.each([
    ['taken by a shortcut file', report({ status: 'taken', is_conflict: true, owner: owner('shortcut', 'Notes') }), 'passive',
      'Taken by: Notes', 'Both programs react.'],
    ['taken, likely by a known program', report({ status: 'taken', is_conflict: true, owner: owner('known_app', 'Ditto') }), 'consume_native',
      'Taken by: Ditto (likely)', 'Only Quorvalentix reacts — Ditto no longer does.'],
    ['taken by an unnamed program', report({ status: 'taken', is_conflict: true, owner: owner('unknown', null) }), 'consume_grab',
      'Taken by another program.', 'Only Quorvalentix reacts — another program no longer does.'],
    ['taken by one of several', report({ status: 'taken', is_conflict: true, owner: owner('unknown', null, { candidates: ['A', 'B'] }) }), 'passive',
      'Taken by another program — possibly A, B.', 'Both programs react.'],
    ['possibly taken', report({ status: 'possibly_taken', is_conflict: true, owner: owner('known_app', '1Password') }), 'passive',
      '1Password is running and uses this combination by default.', 'Both programs react.'],
    ['reserved by the system', report({ status: 'reserved', is_conflict: true, owner: owner('system', 'Linux', { label_key: 'os_fn.lock' }) }), 'passive',
      'Reserved by Linux (Lock PC).', 'Linux takes priority.'],
    ['a character of the layout', report({ status: 'altgr_character', is_conflict: true, owner: owner('keyboard', '€') }), 'consume_native',
      'On your keyboard, this combination types the character €.', 'You can no longer type €.'],
    ['a standard shortcut', report({ status: 'standard_shortcut', is_conflict: true, owner: owner('standard', null, { label_key: 'os_fn.copy' }) }), 'passive',
      'Standard shortcut in many programs (Copy).', 'The program in the foreground reacts as well.'],
    ['no conflict', report({ status: 'not_checkable' }), 'passive', '', ''],
  ])('%s', (_name, r, mode, ownerLine, consequence) => {
    expect(conflictLines(t, r, mode)).toEqual({ owner: ownerLine, consequence });
  });
});

const pages = new MountedPages();
let posted: any[];
let replies: Record<string, (args: any) => FakeReply>;
let currentSettings: any;

const SCAN_WITH_CONFLICTS = {
  entries: [
    { slot: { kind: 'main_trigger' }, report: report({ hotkey: '<ctrl>+<alt>+<space>', status: 'free' }) },
    {
      slot: { kind: 'prompt_library' },
      report: report({
        hotkey: '<ctrl>+<alt>+y', status: 'taken', is_conflict: true, owner: owner('unknown', null),
        alternatives: ['<ctrl>+<alt>+<shift>+b', '<ctrl>+<alt>+<shift>+f'],
      }),
    },
    {
      slot: { kind: 'action', id: 'act-1', name: 'Fix' },
      report: report({ hotkey: '<ctrl>+c', status: 'standard_shortcut', is_conflict: true, ignored: true, owner: owner('standard', null) }),
    },
  ],
  conflict_count: 1,
};

beforeEach(() => {
  currentSettings = {
    actions: { main_trigger: { hotkey: '<ctrl>+<alt>+<space>', double_tap: false } },
    prompt_library_hotkey: '<ctrl>+<alt>+y',
    prompt_library_hotkey_double_tap: true,
    hotkey_mode: 'passive',
    hotkey_conflict_ignored: ['<ctrl>+c'],
  };
  replies = {
    scan_os_hotkey_conflicts: () => ({ ok: true, value: SCAN_WITH_CONFLICTS }),
    get_actions: () => ({ ok: true, value: [{ id: 'act-1', name: 'Fix', enabled: true, mode: 'ai_transform', direct_hotkey: '<ctrl>+c' }] }),
    patch_settings: ({ patch }) => {
      currentSettings = { ...currentSettings, ...patch };
      return { ok: true, value: currentSettings };
    },
  };
  posted = installFakeNative((cmd, args) => replies[cmd]?.(args));
  setTexts(TEXTS, 'en');
  setCapabilities({ os_hotkey_probe_available: true });
  setSettings(currentSettings);
});

afterEach(() => pages.clear());

const calls = (cmd: string) => posted.filter((m) => m.cmd === cmd).map((m) => m.args);
const text = (selector: string) => document.querySelector(selector)?.textContent?.trim();
const rows = () => [...document.querySelectorAll('#hotkey-table .line')].map((e) => e.id);

describe('Hotkeys page conflict scan', () => {
  it('notes a Wayland desktop without a hotkey service', async () => {
    setCapabilities({ os_hotkey_probe_available: true, wayland_session: true, wayland_global_shortcuts_available: false });
    pages.mount(HotkeysPage, { target: document.body });
    await settle(40);
    expect(text('#hotkey-wayland-unavailable')).toBe('No hotkey service');
  });

  it('shows the count, each conflict with its caption and lines, and can list the conflicts only', async () => {
    pages.mount(HotkeysPage, { target: document.body });
    await settle(40);
    expect(calls('scan_os_hotkey_conflicts')).toEqual([{ forceRefresh: false }]);
    expect(text('#hotkey-conflict-count')).toBe('1 hotkey conflict found');
    expect(text('#hotkey-row-pl .flag')).toBe('Taken');
    expect(text('#hotkey-row-main .flag')).toBeUndefined();
    expect(text('#hotkey-conflict-pl .owner')).toBe('Taken by another program.');
    expect(text('#hotkey-conflict-pl .consequence')).toBe('Both programs react.');
    // An ignored conflict says so and proposes nothing.
    expect(text('#hotkey-row-action-act-1 .flag')).toBe('Ignored');
    expect(document.querySelector('#hotkey-conflict-action-act-1 .owner')).toBeNull();
    expect(document.getElementById('hotkey-probe-unavailable')).toBeNull();

    expect(rows()).toContain('hotkey-row-main');
    (document.querySelector('#hotkey-only-conflicts') as HTMLElement).click();
    flushSync();
    expect(rows()).toEqual(['hotkey-row-pl', 'hotkey-row-action-act-1']);
  });

  it('applies a proposal with one click, keeping the double tap, and scans again', async () => {
    pages.mount(HotkeysPage, { target: document.body });
    await settle(40);
    const proposals = [...document.querySelectorAll('#hotkey-conflict-pl .proposal')];
    expect(proposals.map((b) => b.textContent?.trim())).toEqual(['Ctrl+Alt+Shift+B', 'Ctrl+Alt+Shift+F']);
    (proposals[1] as HTMLElement).click();
    await settle(40);
    expect(calls('patch_settings')).toEqual([
      { patch: { prompt_library_hotkey: '<ctrl>+<alt>+<shift>+f' } },
      { patch: { prompt_library_hotkey_double_tap: true } },
    ]);
    expect(calls('scan_os_hotkey_conflicts')).toHaveLength(2);
  });

  it('ignores a conflict and takes it back, in the settings', async () => {
    pages.mount(HotkeysPage, { target: document.body });
    await settle(40);
    (document.getElementById('hotkey-ignore-pl') as HTMLElement).click();
    await settle(40);
    (document.getElementById('hotkey-ignore-action-act-1') as HTMLElement).click();
    await settle(40);
    expect(calls('patch_settings')).toEqual([
      { patch: { hotkey_conflict_ignored: ['<ctrl>+c', '<ctrl>+<alt>+y'] } },
      { patch: { hotkey_conflict_ignored: ['<ctrl>+<alt>+y'] } },
    ]);
    expect(calls('scan_os_hotkey_conflicts')).toHaveLength(3);
  });

  it('rescans with a fresh look and notes a session that cannot probe', async () => {
    setCapabilities({ os_hotkey_probe_available: false });
    pages.mount(HotkeysPage, { target: document.body });
    await settle(40);
    expect(text('#hotkey-probe-unavailable')).toBe('Probe unavailable');
    expect(document.getElementById('hotkey-wayland-unavailable')).toBeNull();
    replies.scan_os_hotkey_conflicts = () => ({ ok: true, value: { entries: [], conflict_count: 0 } });
    (document.getElementById('hotkey-rescan') as HTMLElement).click();
    await settle(40);
    expect(calls('scan_os_hotkey_conflicts').at(-1)).toEqual({ forceRefresh: true });
    expect(text('#hotkey-conflict-count')).toBe('No hotkey conflicts found');
  });
});
