import { afterEach, beforeEach, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Dialog from './Dialog.svelte';

let posted: any[];

beforeEach(() => {
  posted = [];
  window.webkit = { messageHandlers: { ipc: { postMessage: (text: string) => posted.push(JSON.parse(text)) } } };
});

afterEach(() => {
  document.body.innerHTML = '';
});

it('closes only the innermost dialog on Escape and owns Escape until the last one closes', () => {
  const closed: string[] = [];
  const outer = mount(Dialog, { target: document.body, props: { open: true, title: 'outer', onclose: () => closed.push('outer') } });
  const inner = mount(Dialog, { target: document.body, props: { open: true, title: 'inner', onclose: () => closed.push('inner') } });
  flushSync();
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
  expect(closed).toEqual(['inner']);

  const owned = () => posted.filter((m) => m.cmd === 'set_window_owns_escape').map((m) => m.args.owned);
  expect(owned()).toEqual([true]);
  unmount(inner);
  flushSync();
  expect(owned()).toEqual([true]);
  unmount(outer);
  flushSync();
  expect(owned()).toEqual([true, false]);
});
