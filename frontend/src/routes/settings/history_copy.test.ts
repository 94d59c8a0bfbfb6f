import { afterEach, beforeEach, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import HistoryPage from './HistoryPage.svelte';
import Toasts from '../../lib/ui/Toasts.svelte';
import { setTexts } from '../../lib/i18n.svelte';
import { dismissToast, toasts } from '../../lib/toasts.svelte';
import { installFakeNative } from '../../lib/testing/fake_native';
import { MountedPages, settle } from '../../lib/page_test_support';

const ENTRIES = [
  // A long result the History kept only in part.
  { id: 'long', action_id: 'fix', action_name: 'Fix', timestamp: 1, duration: 1, input_preview: '', output_preview: 'aaa',
    output_full: 'a'.repeat(50), output_cut_at: 50, status: 'success' },
  { id: 'short', action_id: 'fix', action_name: 'Fix', timestamp: 2, duration: 1, input_preview: '', output_preview: 'b',
    output_full: 'b', status: 'success' },
  // A picture the clipboard monitor captured: a thumbnail here, the full size kept natively.
  { id: 'pic', action_id: '', action_name: 'Clipboard', timestamp: 3, duration: 0, input_preview: '', output_preview: '',
    entry_type: 'clipboard', image_base64: 'iVBORw0KGgo=', status: 'success' },
];

const pages = new MountedPages();
let posted: any[];

beforeEach(() => {
  setTexts({
    'label.clipboard_copied': 'Copied',
    'label.history_copied_shortened': 'Copied — shortened to the first {count} characters',
    'label.clipboard_image': 'Image',
  }, 'en');
  posted = installFakeNative((cmd, args) => {
    if (cmd === 'get_history') return { ok: true, value: ENTRIES };
    // The commands are there: called without arguments, they refuse them.
    if (Object.keys(args ?? {}).length === 0 && cmd !== 'get_history') return { ok: false, value: 'missing argument' };
    return undefined;
  });
});

afterEach(() => {
  pages.clear();
  for (const toast of [...toasts()]) dismissToast(toast.id);
});

const lastToast = () => [...document.querySelectorAll('.toast .message')].map((e) => e.textContent?.trim()).at(-1);
const click = async (id: string) => {
  (document.getElementById(id) as HTMLButtonElement).click();
  await settle();
};

it('says how much of a cut text the copy holds, and just "Copied" for a whole one', async () => {
  pages.mount(HistoryPage, { target: document.body });
  pages.mount(Toasts, { target: document.body });
  await settle();
  await click('history-copy-long');
  expect(lastToast()).toBe('Copied — shortened to the first 50 characters');
  await click('history-copy-short');
  expect(lastToast()).toBe('Copied');
  expect(posted.filter((m) => m.cmd === 'write_clipboard' && m.args.text).map((m) => m.args.text)).toEqual(['a'.repeat(50), 'b']);
});

it('copies a picture back by its entry, with the thumbnail to fall back on', async () => {
  pages.mount(HistoryPage, { target: document.body });
  pages.mount(Toasts, { target: document.body });
  await settle();
  expect(document.getElementById('history-image-pic')?.getAttribute('src')).toBe('data:image/png;base64,iVBORw0KGgo=');
  expect(document.getElementById('history-copy-pic')).toBeNull();
  await click('history-copy-image-pic');
  expect(posted.filter((m) => m.cmd === 'write_clipboard_image' && m.args.entryId).map((m) => m.args)).toEqual([
    { imageBase64: 'iVBORw0KGgo=', entryId: 'pic' },
  ]);
  expect(lastToast()).toBe('Copied');
});

it('repastes the last result from beside the session history, and says when there is none', async () => {
  setTexts({ 'label.repaste_last_result': 'Repaste Last Result', 'label.repaste_no_result': 'No result to repaste' }, 'en');
  let answer: { ok: boolean; value: unknown } = { ok: true, value: false };
  posted = installFakeNative((cmd) => {
    if (cmd === 'get_history') return { ok: true, value: ENTRIES };
    if (cmd === 'repaste_last_result') return answer;
    return undefined;
  });
  pages.mount(HistoryPage, { target: document.body });
  pages.mount(Toasts, { target: document.body });
  await settle();
  expect(document.getElementById('history-repaste-last')!.textContent?.trim()).toBe('Repaste Last Result');
  await click('history-repaste-last');
  expect(lastToast()).toBe('No result to repaste');
  for (const toast of [...toasts()]) dismissToast(toast.id);
  answer = { ok: true, value: true };
  await click('history-repaste-last');
  expect(toasts()).toEqual([]);
  answer = { ok: false, value: 'History lock poisoned: boom' };
  await click('history-repaste-last');
  expect(lastToast()).toBe('History lock poisoned: boom');
  expect(posted.filter((m) => m.cmd === 'repaste_last_result')).toHaveLength(3);
});
