import { afterEach, beforeEach, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Main from './Main.svelte';

let posted: any[];
let page: ReturnType<typeof mount> | undefined;

beforeEach(() => {
  posted = [];
  window.webkit = { messageHandlers: { ipc: { postMessage: (text: string) => posted.push(JSON.parse(text)) } } };
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  document.body.innerHTML = '';
});

async function showWith(reply: { ok: boolean; value: unknown }) {
  page = mount(Main, { target: document.body });
  flushSync();
  const call = posted.find((m) => m.kind === 'invoke' && m.cmd === 'get_health');
  expect(call).toBeDefined();
  window.__qvxNative!({ kind: 'reply', id: call.id, ...reply });
  await Promise.resolve();
  await Promise.resolve();
  flushSync();
  return document.getElementById('app-status')!;
}

it('shows the version from get_health', async () => {
  const status = await showWith({ ok: true, value: { status: 'ok', version: '1.0.5' } });
  expect(status.dataset.state).toBe('ok');
  expect(status.textContent!.replace(/\s+/g, ' ').trim()).toBe('running, version 1.0.5');
  expect(document.getElementById('app-version')!.textContent).toBe('1.0.5');
});

it('shows the error text when get_health fails', async () => {
  const status = await showWith({ ok: false, value: { message: 'state lock poisoned', kind: 'internal' } });
  expect(status.dataset.state).toBe('error');
  expect(status.textContent!.trim()).toBe('state lock poisoned');
  expect(document.getElementById('app-version')).toBeNull();
});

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
