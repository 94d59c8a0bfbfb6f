import { afterEach, beforeEach, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Main from './Main.svelte';
import { installFakeNative } from '../lib/testing/fake_native';
import { settle } from '../lib/page_test_support';
import { dismissToast, toasts } from '../lib/toasts.svelte';

let posted: any[];
let page: ReturnType<typeof mount> | undefined;
let replies: Record<string, unknown>;

const texts = {
  'toast.prompt_injection_warning': 'Verdächtige Muster',
  'label.settings': 'Einstellungen', 'label.subtab_general': 'Allgemein', 'label.theme_preset_ocean': 'Ozean' };
const settings = {
  app: { language: 'de', window_mode: 'usually_tray', close_on_x: false, ui_scale: 1, ui_theme_preset: 'classic' },
  logging: { enabled: true, max_lines: 2000, debug: false },
};

beforeEach(() => {
  replies = { get_health: { status: 'ok', version: '1.0.5' }, get_ui_text: texts, get_settings: settings };
  // Every command is answered from `replies` (null for the rest).
  posted = installFakeNative((cmd) => ({ ok: true, value: Object.hasOwn(replies, cmd) ? replies[cmd] : null }));
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  document.body.innerHTML = '';
});

// The settings view is loaded on first use: wait until it is there.
async function settleUntil(selector: string) {
  for (let i = 0; i < 1500 && !document.querySelector(selector); i++) {
    await new Promise((resolve) => setTimeout(resolve, 10));
    flushSync();
  }
}

it('shows the texts of get_ui_text and opens the settings with the wider minimum width', async () => {
  page = mount(Main, { target: document.body });
  await settle();
  expect(document.querySelector('.window')!.getAttribute('data-ready')).toBe('true');
  const open = document.getElementById('open-settings')!;
  expect(open.textContent!.trim()).toBe('Einstellungen');
  open.click();
  await settleUntil('#nav-general');
  expect(document.getElementById('nav-general')!.textContent!.trim()).toBe('Allgemein');
  // A key without a text shows as the key.
  expect(document.getElementById('nav-logging')!.textContent!.trim()).toBe('label.subtab_logging');
  const widths = posted.filter((m) => m.cmd === 'set_main_window_min_width').map((m) => m.args);
  expect(widths).toEqual([
    { uiScale: 1, view: 'panel', fit: 'initial_sizing' },
    { uiScale: 1, view: 'settings', fit: 'widen' },
  ]);
}, 30_000);

it('starts a window drag from the title bar on a primary-button press only', () => {
  page = mount(Main, { target: document.body });
  flushSync();
  const drag = document.getElementById('titlebar-drag')!;
  drag.dispatchEvent(new MouseEvent('mousedown', { button: 2, bubbles: true }));
  drag.dispatchEvent(new MouseEvent('mousedown', { button: 0, bubbles: true }));
  document.getElementById('titlebar-minimize')!.click();
  document.getElementById('titlebar-close')!.click();
  expect(posted.filter((m) => m.kind === 'window').map((m) => m.op)).toEqual(['start_drag', 'minimize', 'close']);
});

it('warns in a toast when a run saw instructions in the clipboard text', async () => {
  page = mount(Main, { target: document.body });
  await settle();
  window.__qvxNative!({ kind: 'event', event: 'prompt-injection-warning', payload: '' });
  await settle();
  const toast = [...document.querySelectorAll('.toast .message')].map((e) => e.textContent?.trim());
  expect(toast).toContain('Verdächtige Muster');
});

it('opens the prompts in the settings when the prompt-library overlay could not be shown', async () => {
  page = mount(Main, { target: document.body });
  await settle();
  // The view is module state: an earlier test may have left the settings open on another page.
  expect(document.getElementById('settings-page')?.getAttribute('data-page')).not.toBe('quick_prompts');
  window.__qvxNative!({ kind: 'event', event: 'prompt-library-open', payload: '' });
  await settleUntil('#settings-page[data-page="quick_prompts"]');
  expect(document.querySelector('.window')!.getAttribute('data-view')).toBe('settings');
  expect(document.getElementById('nav-quick_prompts')!.getAttribute('aria-current')).toBe('page');
}, 30_000);

it('keeps one notice of a local speech server that stopped, and drops it once the server runs again', async () => {
  page = mount(Main, { target: document.body });
  await settle();
  const send = (event: string, payload: unknown) => window.__qvxNative!({ kind: 'event', event, payload });
  const restartButtons = () => document.querySelectorAll('#whisper-restart').length;
  send('whisper-server-exited', { exit_code: 137 });
  send('whisper-server-exited', { exit_code: 137 });
  await settle();
  expect(restartButtons()).toBe(1);
  // A status that says stopped changes nothing; one that says running (a start from anywhere) ends it.
  send('whisper-status', { server_running: false });
  await settle();
  expect(restartButtons()).toBe(1);
  send('whisper-status', { server_running: true, server_port: 8178 });
  await settle();
  expect(restartButtons()).toBe(0);
  expect(document.querySelector('.toasts')?.textContent ?? '').not.toContain('whisper.server_exited');
});

it('keeps the notice that changes are not kept until a later save succeeds', async () => {
  for (const toast of [...toasts()]) dismissToast(toast.id);  // the notices of earlier tests
  page = mount(Main, { target: document.body });
  await settle();
  const shown = () => [...document.querySelectorAll('.toast .message')].map((e) => e.textContent?.trim());
  const notice = (message: string, level: string) =>
    window.__qvxNative!({ kind: 'event', event: 'action-error', payload: { message, level, category: 'save', action_id: '' } });
  notice('The data folder /home/u/.quorvalentix cannot be written (Read-only file system (os error 30)).', 'error');
  notice('Actions: write error: Read-only file system (os error 30)', 'warning');
  window.__qvxNative!({ kind: 'event', event: 'prompt-injection-warning', payload: '' });
  await settle();
  expect(shown()).toEqual(['Actions: write error: Read-only file system (os error 30)', 'Verdächtige Muster']);

  window.__qvxNative!({ kind: 'event', event: 'save-recovered', payload: {} });
  await settle();
  expect(shown()).toEqual(['Verdächtige Muster']);
});
