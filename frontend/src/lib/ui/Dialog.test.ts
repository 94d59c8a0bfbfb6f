import { afterEach, beforeEach, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import { MountedPages, recordPostedMessages } from '../page_test_support';
import Dialog from './Dialog.svelte';

let posted: any[];
const pages = new MountedPages();

beforeEach(() => {
  posted = recordPostedMessages();
});

afterEach(() => pages.clear());

it('closes only the innermost dialog on Escape and owns Escape until the last one closes', () => {
  const closed: string[] = [];
  const outer = pages.mount(Dialog, { target: document.body, props: { open: true, title: 'outer', onclose: () => closed.push('outer') } });
  const inner = pages.mount(Dialog, { target: document.body, props: { open: true, title: 'inner', onclose: () => closed.push('inner') } });
  flushSync();
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
  expect(closed).toEqual(['inner']);

  const owned = () => posted.filter((m) => m.cmd === 'set_window_owns_escape').map((m) => m.args.owned);
  expect(owned()).toEqual([true]);
  pages.unmount(inner);
  flushSync();
  expect(owned()).toEqual([true]);
  pages.unmount(outer);
  flushSync();
  expect(owned()).toEqual([true, false]);
});
