import { afterEach, beforeEach, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import HistoryPage from './HistoryPage.svelte';
import { installFakeNative } from '../../lib/testing/fake_native';
import { settle } from '../../lib/page_test_support';

const ENTRIES = [
  // A dictation whose transcription failed keeps its recording: it can be tried again.
  { id: 'dict', action_id: 'stt_paste', action_name: 'Microphone to Text', timestamp: 1, duration: 1, input_preview: '', output_preview: 'Server error', status: 'error', audio_base64: 'UklGRg==', audio_mode: 'transcribe' },
  { id: 'text', action_id: 'fix', action_name: 'Fix', timestamp: 2, duration: 1, input_preview: 'a', output_preview: 'b', status: 'success' },
];

let posted: any[];
let page: ReturnType<typeof mount> | undefined;

beforeEach(() => {
  posted = installFakeNative((cmd) => {
    if (cmd === 'get_history') return { ok: true, value: ENTRIES };
    if (cmd === 'rerun_audio_from_history') return { ok: true, value: { result: 'hello there' } };
    return undefined;
  });
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  document.body.innerHTML = '';
});

it('reruns an entry that kept its recording, in its own mode or the one chosen', async () => {
  page = mount(HistoryPage, { target: document.body });
  await settle();
  expect(document.getElementById('history-rerun-dict')).not.toBeNull();
  expect(document.getElementById('history-rerun-text')).toBeNull();

  (document.getElementById('history-rerun-dict') as HTMLButtonElement).click();
  await settle();
  const mode = document.getElementById('history-rerun-mode-dict') as HTMLSelectElement;
  mode.value = 'instruct';
  mode.dispatchEvent(new Event('change', { bubbles: true }));
  await settle();
  (document.getElementById('history-rerun-dict') as HTMLButtonElement).click();
  await settle();
  expect(posted.filter((m) => m.kind === 'invoke' && m.cmd === 'rerun_audio_from_history').map((m) => m.args)).toEqual([
    { entryId: 'dict' },
    { entryId: 'dict', audioMode: 'instruct' },
  ]);
});
