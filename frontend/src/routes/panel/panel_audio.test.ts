import { afterEach, beforeEach, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Panel from './Panel.svelte';
import { installFakeNative } from '../../lib/testing/fake_native';
import { settle } from '../../lib/page_test_support';

const ACTIONS = [
  {
    id: 'robot', name: 'Robot voice', kind: 'user', mode: 'audio_generation', enabled: true, hidden: false, sequence: 1,
    capability_requirements: [{ capability: 'sts', min_sequence: 0 }], audio_gen_config: { generation_type: 'voice_changer' },
  },
  {
    id: 'dictate', name: 'Dictate German', kind: 'user', mode: 'ai_transform', enabled: true, hidden: false, sequence: 2,
    capability_requirements: [{ capability: 'stt', min_sequence: 0 }],
    stt_config: { selected_input_language: 'de', stt_output_language: 'en' },
  },
];

let posted: any[];
let page: ReturnType<typeof mount> | undefined;

beforeEach(() => {
  let n = 0;
  const replies: Record<string, unknown> = {
    get_actions: ACTIONS,
    get_connections: [],
    get_quick_prompts: [],
    execute_action: { result: '/home/u/robot_take_1.mp3' },
    execute_sts_with_audio: { result: '/home/u/robot_take_2.mp3' },
    transcribe_audio: { result: 'Guten Morgen' },
  };
  posted = installFakeNative((cmd) => {
    if (cmd === 'recording_start') return { ok: true, value: { recording_id: `rec-${++n}` } };
    return { ok: true, value: Object.hasOwn(replies, cmd) ? replies[cmd] : null };
  });
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  document.body.innerHTML = '';
});

const click = async (id: string) => {
  const e = document.getElementById(id) as HTMLButtonElement | null;
  expect(e, id).not.toBeNull();
  e!.click();
  await settle();
};
const calls = () => posted.filter((m) => m.kind === 'invoke' && /^(recording_|execute_|transcribe_)/.test(m.cmd)).map((m) => [m.cmd, m.args]);

it('a voice changer takes the clipboard file, a chosen file or a recording made in the panel', async () => {
  page = mount(Panel, { target: document.body, props: { onopensettings: () => {} } });
  await settle();
  await click('panel-category-stt');
  await click('panel-action-robot');
  expect(Array.from(document.querySelectorAll('#panel-audio-source button')).map((b) => b.id)).toEqual([
    'panel-audio-source-record', 'panel-audio-source-file_picker', 'panel-audio-source-clipboard',
  ]);
  await click('panel-audio-source-clipboard');
  await click('execute-clipboard');
  await click('panel-audio-source-file_picker');
  await click('execute-paste');
  await click('panel-audio-source-record');
  await click('execute-paste');
  expect(document.getElementById('panel-recording')).not.toBeNull();
  await click('panel-recording-stop');
  expect(document.getElementById('panel-recording')).toBeNull();
  expect(calls()).toEqual([
    ['execute_action', { actionId: 'robot', request: { execution_mode: 'clipboard', audio_input_source: 'clipboard' } }],
    ['execute_action', { actionId: 'robot', request: { execution_mode: 'paste', audio_input_source: 'file_picker' } }],
    ['recording_start', { scope: 'promptbar', actionId: 'robot', overlay: false }],
    ['recording_stop', { recordingId: 'rec-1' }],
    ['execute_sts_with_audio', { actionId: 'robot', recordingId: 'rec-1' }],
  ]);
  expect(document.getElementById('panel')!.dataset.lastResult).toBe('/home/u/robot_take_2.mp3');
});

it('a dictation records with the prompt bar\'s audio settings and transcribes in its languages for the chosen delivery; cancel sends nothing', async () => {
  page = mount(Panel, { target: document.body, props: { onopensettings: () => {} } });
  await settle();
  await click('panel-category-stt');
  await click('panel-action-dictate');
  // Recording is its only source: no chooser.
  expect(document.getElementById('panel-audio-source')).toBeNull();
  await click('execute-paste_clipboard');
  await click('panel-recording-cancel');
  await click('execute-clipboard');
  await click('panel-recording-stop');
  expect(calls()).toEqual([
    ['recording_start', { scope: 'promptbar', actionId: 'dictate', overlay: false }],
    ['recording_cancel', { recordingId: 'rec-1' }],
    ['recording_start', { scope: 'promptbar', actionId: 'dictate', overlay: false }],
    ['recording_stop', { recordingId: 'rec-2' }],
    ['transcribe_audio', {
      recordingId: 'rec-2', target: 'clipboard', language: 'de', outputLanguage: 'en', actionId: 'dictate', fromHotkey: false, isPromptbar: true,
    }],
  ]);
  expect(document.getElementById('panel')!.dataset.lastResult).toBe('Guten Morgen');
});

it('a recording in the panel pauses and resumes before it is stopped and transcribed', async () => {
  page = mount(Panel, { target: document.body, props: { onopensettings: () => {} } });
  await settle();
  await click('panel-category-stt');
  await click('panel-action-dictate');
  await click('execute-clipboard');
  const state = () => document.getElementById('panel-recording-state')!;
  expect(state().dataset.paused).toBe('false');
  await click('panel-recording-pause');
  expect(state().dataset.paused).toBe('true');
  expect(state().textContent).toBe('label.paused');
  expect(document.getElementById('panel-recording-pause')!.textContent).toBe('overlay.btn.resume');
  await click('panel-recording-pause');
  expect(state().dataset.paused).toBe('false');
  await click('panel-recording-stop');
  expect(calls().map(([cmd, args]) => [cmd, args.recordingId])).toEqual([
    ['recording_start', undefined],
    ['recording_pause', 'rec-1'],
    ['recording_resume', 'rec-1'],
    ['recording_stop', 'rec-1'],
    ['transcribe_audio', 'rec-1'],
  ]);
});

it('a recording whose take stops growing (limit reached, microphone gone) is stopped and transcribed; another id is ignored', async () => {
  page = mount(Panel, { target: document.body, props: { onopensettings: () => {} } });
  await settle();
  await click('panel-category-stt');
  await click('panel-action-dictate');
  await click('execute-clipboard');
  window.__qvxNative!({ kind: 'event', event: 'recording-limit-reached', payload: { recording_id: 'rec-other' } });
  await settle();
  expect(document.getElementById('panel-recording')).not.toBeNull();
  window.__qvxNative!({ kind: 'event', event: 'recording-limit-reached', payload: { recording_id: 'rec-1' } });
  await settle();
  expect(document.getElementById('panel-recording')).toBeNull();
  expect(calls().map(([cmd, args]) => [cmd, args.recordingId])).toEqual([
    ['recording_start', undefined],
    ['recording_stop', 'rec-1'],
    ['transcribe_audio', 'rec-1'],
  ]);
  expect(document.getElementById('panel')!.dataset.lastResult).toBe('Guten Morgen');
});
