import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { MountedPages, recordPostedMessages } from '../page_test_support';
import HotkeyEditor from './HotkeyEditor.svelte';

let posted: any[];
const pages = new MountedPages();

beforeEach(() => {
  posted = recordPostedMessages();
});

afterEach(() => pages.clear());

const press = (code: string, mods: KeyboardEventInit = {}) =>
  window.dispatchEvent(new KeyboardEvent('keydown', { code, bubbles: true, ...mods }));

it('records a chord while the global hotkeys are suspended and refuses a lone modifier', () => {
  const saved: (string | null)[] = [];
  pages.mount(HotkeyEditor, { target: document.body, props: { id: 'hk', value: null, onchange: (v: string | null) => saved.push(v) } });
  flushSync();
  (document.getElementById('hk') as HTMLButtonElement).click();
  flushSync();
  const suspended = () => posted.filter((m) => m.cmd === 'set_hotkeys_suspended').map((m) => m.args.suspended);
  expect(suspended()).toEqual([true]);

  press('ControlLeft', { key: 'Control', ctrlKey: true });
  flushSync();
  expect(document.getElementById('hk-message')?.textContent).toBe('hint.hotkey_needs_key');
  expect((document.getElementById('hk-save') as HTMLButtonElement).disabled).toBe(true);

  press('KeyJ', { key: 'j', ctrlKey: true, altKey: true });
  flushSync();
  // The recorder shows the chord as the user reads it, not its stored text.
  expect(document.getElementById('hk-chord')?.textContent).toBe('Ctrl+Alt+J');
  expect(document.getElementById('hk-dialog')?.textContent).not.toContain('<ctrl>');
  (document.getElementById('hk-save') as HTMLButtonElement).click();
  flushSync();
  expect(saved).toEqual(['<ctrl>+<alt>+j']);
  expect(suspended()).toEqual([true, false]);
});

it('says the chord is taken when another program takes the key away while the modifiers are held', () => {
  pages.mount(HotkeyEditor, { target: document.body, props: { id: 'hk', value: null, onchange: () => {} } });
  flushSync();
  (document.getElementById('hk') as HTMLButtonElement).click();
  flushSync();
  const message = () => document.getElementById('hk-message')?.textContent;
  // Losing the focus with nothing held is no sign of anything.
  window.dispatchEvent(new Event('blur'));
  flushSync();
  expect(message()).toBeUndefined();

  press('ControlLeft', { key: 'Control', ctrlKey: true });
  press('AltLeft', { key: 'Alt', ctrlKey: true, altKey: true });
  flushSync();
  expect(message()).toBe('hint.hotkey_needs_key');
  // The other program's grab moves the keyboard focus away from the window: the key never arrives.
  window.dispatchEvent(new Event('blur'));
  flushSync();
  expect(message()).toBe('hint.hotkey_chord_taken');
  window.dispatchEvent(new KeyboardEvent('keyup', { code: 'AltLeft', key: 'Alt', bubbles: true }));
  flushSync();
  expect(message()).toBe('hint.hotkey_chord_taken');
  // A new attempt starts over, and a chord that arrives is recorded.
  press('ControlLeft', { key: 'Control', ctrlKey: true });
  flushSync();
  expect(message()).toBe('hint.hotkey_needs_key');
  press('KeyK', { key: 'k', ctrlKey: true, shiftKey: true });
  flushSync();
  expect(document.getElementById('hk-chord')?.textContent).toBe('Ctrl+Shift+K');
  expect(message()).toBeUndefined();

  // The focus can be gone before the held modifiers reach the page.
  (document.getElementById('hk-rerecord') as HTMLButtonElement).click();
  flushSync();
  const focus = vi.spyOn(document, 'hasFocus').mockReturnValue(false);
  press('AltLeft', { key: 'Alt', altKey: true });
  flushSync();
  focus.mockRestore();
  expect(message()).toBe('hint.hotkey_chord_taken');
});

it('takes a mouse button with a modifier and refuses a bare left and a right click', () => {
  const saved: (string | null)[] = [];
  pages.mount(HotkeyEditor, { target: document.body, props: { id: 'ms', kind: 'mouse', onchange: (v: string | null) => saved.push(v) } });
  flushSync();
  (document.getElementById('ms') as HTMLButtonElement).click();
  flushSync();
  const capture = () => document.getElementById('ms-capture')!;
  for (const init of [{ button: 0 }, { button: 2, shiftKey: true }]) {
    capture().dispatchEvent(new MouseEvent('mousedown', { bubbles: true, ...init }));
    flushSync();
    expect(document.getElementById('ms-message')).not.toBeNull();
    expect(capture().dataset.recorded).toBe('');
  }
  capture().dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, ctrlKey: true }));
  flushSync();
  expect(capture().dataset.recorded).toBe('ctrl+left');
  (document.getElementById('ms-save') as HTMLButtonElement).click();
  expect(saved).toEqual(['ctrl+left']);
  // Mouse triggers do not need the keyboard hook suspended.
  expect(posted.filter((m) => m.cmd === 'set_hotkeys_suspended')).toEqual([]);
});

it('checks a recorded chord, applies a free proposal with one click, and names keys as the layout types them', async () => {
  const saved: [string | null, boolean][] = [];
  let answerCheck: (report: unknown) => void = () => {};
  const checks: any[] = [];
  // The check's answer is held back so that an outdated one can come late.
  posted = [];
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage: (text: string) => {
          const message = JSON.parse(text);
          posted.push(message);
          if (message.kind !== 'invoke') return;
          const reply = (ok: boolean, value: unknown) => window.__qvxNative!({ kind: 'reply', id: message.id, ok, value });
          if (message.cmd === 'check_os_hotkey_conflict') {
            checks.push(message);
            answerCheck = (report) => reply(true, report);
          } else if (message.cmd === 'get_hotkey_key_table') {
            // A layout whose "y" key types z.
            queueMicrotask(() => reply(true, [{ vk: 89, token: 'y', label: 'z' }, { vk: 13, token: 'enter', label: '' }]));
          } else {
            queueMicrotask(() => reply(true, null));
          }
        },
      },
    },
  };
  const settle = async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
    flushSync();
  };
  pages.mount(HotkeyEditor, {
    target: document.body,
    props: { id: 'hk', value: '<ctrl>+<alt>+u', doubleTap: true, onchange: (v: string | null, tap: boolean) => saved.push([v, tap]) },
  });
  flushSync();
  (document.getElementById('hk') as HTMLButtonElement).click();
  await settle();

  press('KeyA', { ctrlKey: true });
  flushSync();
  const stale = answerCheck;
  press('KeyY', { ctrlKey: true, altKey: true });
  await settle();
  // The layout's character names the key; the stored text keeps the key's own name.
  expect(document.getElementById('hk-chord')?.textContent).toBe('Ctrl+Alt+Z');
  expect(checks.map((m) => m.args)).toEqual([
    { hotkey: '<ctrl>+a', currentValue: '<ctrl>+<alt>+u' },
    { hotkey: '<ctrl>+<alt>+y', currentValue: '<ctrl>+<alt>+u' },
  ]);
  answerCheck({
    hotkey: '<ctrl>+<alt>+y', status: 'taken', owner: { kind: 'unknown', name: null, label_key: null, confidence: 'exact', candidates: [] },
    is_conflict: true, ignored: false, alternatives: ['<ctrl>+<alt>+<shift>+b', '<ctrl>+<alt>+<shift>+y'],
  });
  // The answer for the chord before comes late and changes nothing.
  stale({ hotkey: '<ctrl>+a', status: 'standard_shortcut', owner: null, is_conflict: true, ignored: false, alternatives: ['<alt>+q'] });
  await settle();
  expect(document.getElementById('hk-check')?.dataset.status).toBe('taken');
  const proposals = [...document.querySelectorAll('#hk-proposals button')];
  expect(proposals.map((b) => b.textContent?.trim())).toEqual(['Ctrl+Alt+Shift+B', 'Ctrl+Alt+Shift+Z']);
  (proposals[0] as HTMLButtonElement).click();
  flushSync();
  expect(saved).toEqual([['<ctrl>+<alt>+<shift>+b', true]]);
  expect(document.getElementById('hk-dialog')).toBeNull();
});
