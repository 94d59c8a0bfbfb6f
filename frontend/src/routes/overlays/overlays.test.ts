import { afterEach, beforeEach, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ResultOverlay from './ResultOverlay.svelte';
import RecordingOverlay from './RecordingOverlay.svelte';
import PasteTriggerOverlay from './PasteTriggerOverlay.svelte';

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

const send = (event: string, payload: unknown) => window.__qvxNative!({ kind: 'event', event, payload });
const readies = () => posted.filter((m) => m.kind === 'emit' && m.event === 'overlay-ready');

async function settle() {
  flushSync();
  for (let i = 0; i < 5; ++i) await Promise.resolve();
  flushSync();
}

it('the result page answers overlay-ready with its label once it shows the text', async () => {
  page = mount(ResultOverlay, { target: document.body });
  await settle();
  send('result-overlay-show', { text: 'short', full_text: 'the whole text', bg_color: '#000' });
  await settle();
  expect(document.querySelector('[data-testid="result-text"]')?.textContent).toBe('the whole text');
  expect(readies()).toEqual([{ kind: 'emit', event: 'overlay-ready', payload: { label: 'result-overlay' } }]);
  send('result-overlay-notice', { text: 'a notice', duration_secs: 5 });
  await settle();
  expect(document.querySelector('[data-testid="result-notice"]')?.textContent).toBe('a notice');
});

it('the recording and paste-trigger pages answer for their own windows', async () => {
  page = mount(RecordingOverlay, { target: document.body });
  await settle();
  send('overlay-state', { state: 'processing' });
  await settle();
  expect(document.querySelector('[data-testid="recording-overlay"]')?.getAttribute('data-state')).toBe('processing');
  unmount(page);
  page = mount(PasteTriggerOverlay, { target: document.body });
  await settle();
  send('paste-trigger-show', { message: 'Press Enter to paste', countdown: 30 });
  send('paste-trigger-countdown', { remaining: 29 });
  await settle();
  expect(document.querySelector('[data-testid="paste-trigger-remaining"]')?.textContent).toBe('29');
  expect(readies().map((m) => m.payload.label)).toEqual(['recording-overlay', 'paste-trigger-overlay']);
});
